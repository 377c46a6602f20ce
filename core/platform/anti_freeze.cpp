#include "core/platform/message_pump.h"

namespace tamrix::platform {
namespace {
// One per loaded plug-in: each plug-in links its own copy of this file.
bool g_anti_freeze_taken = false;
}  // namespace

AntiFreeze::AntiFreeze() noexcept {
  if (!g_anti_freeze_taken) {
    g_anti_freeze_taken = true;
    held_ = true;
  }
}

AntiFreeze::~AntiFreeze() {
  if (held_) g_anti_freeze_taken = false;
}

bool AntiFreeze::Active() noexcept {
  return g_anti_freeze_taken;
}

}  // namespace tamrix::platform
