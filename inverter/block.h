// The inverter block: pins, user elements, module state and the step.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "core/block/cycle.h"
#include "core/block/number_text.h"
#include "core/block/text.h"
#include "core/block/values.h"
#include "core/log/log.h"
#include "inverter/build_policy.h"
#include "inverter/link.h"
#include "inverter/pins.h"
#include "inverter/poll.h"
#include "inverter/request.h"
#include "inverter/values.h"

namespace tamrix::inverter {

using block::SettingsPhase;

/// UserValues elements of the block.
enum Element : std::size_t {
  kElemIp1 = 28,
  kElemIp2 = 29,
  kElemIp3 = 30,
  kElemIp4 = 31,
  kElemPort = 32,
  kElemInverter = 34,
  kElemFrameFirst = kRequestFirstElement,
  kElemFrameLast = kRequestFirstElement + kRequestBytes - 1,
  kElemLastClock = 51,
  kElemLogSwitch = 53,
  kElemConnectTimeout = 54,
  kElemFreezeTimeout = 55,
  kElemPollStatus = 56,
  kElemSettingsPhase = 57,
};

/// The status a block shows; the numbers are what element 56 holds.
enum class PollStatus : int {
  kDone = 0,
  kNoDatabase = 1,  ///< the log could not write the row
  kNoSetup = 2,     ///< the log's connection texts are incomplete
  kNoAddress = 3,
  kTimeout = 4,
  kFailed = 7,
};

/// Zolder keeps its poll status and settings phase in elements 56 and 57 of
/// the block's user values.
class UserValuesStatus {
 public:
  PollStatus poll_status(const block::ValueArray& user) const noexcept;
  void set_poll_status(block::ValueArray& user, PollStatus status) noexcept;
  SettingsPhase settings_phase(const block::ValueArray& user) const noexcept;
  void set_settings_phase(block::ValueArray& user, SettingsPhase phase) noexcept;
};

/// Loods keeps both in the plug-in, shared by all of its blocks.
class ModuleStatus {
 public:
  PollStatus poll_status(const block::ValueArray&) const noexcept { return poll_status_; }
  void set_poll_status(block::ValueArray&, PollStatus status) noexcept { poll_status_ = status; }
  SettingsPhase settings_phase(const block::ValueArray&) const noexcept { return phase_; }
  void set_settings_phase(block::ValueArray&, SettingsPhase phase) noexcept { phase_ = phase; }

 private:
  PollStatus poll_status_ = PollStatus::kDone;
  SettingsPhase phase_ = SettingsPhase::kRead;
};

using StatusStore =
    std::conditional_t<kPolicy.status_in_user_values, UserValuesStatus, ModuleStatus>;

/// What one loaded plug-in keeps, shared by all of its blocks.
struct InverterModule {
  StatusStore status;
  RequestFrame request_frame{};
  std::int32_t ConnectTimeoutMs = 0;
  std::int32_t FreezeTimeoutMs = 0;
  log::LogSettings settings;
  // The "$Id" text of the last inverter number seen, so an idle step need not format it again.
  block::ExtendedBytes id_raw{};
  block::FixedText id_text;
  bool id_valid = false;
  // The raw elements 35 to 50 that gave `request_frame`; unchanged bytes need no new rounding.
  std::array<std::uint8_t, 16 * block::kExtendedSize> frame_raw{};
  bool frame_valid = false;
};

InverterModule& Module() noexcept;

/// The logger's address as the poll takes it: elements 28 to 31 joined by "."
/// and the port (element 32), each number written with `separator`. For the
/// block's step and its probe alike.
inline void SetPollAddress(const block::ValueArray& user, char separator,
                           PollSettings& s) noexcept {
  s.host.Assign(block::NumberText(user.Get(kElemIp1), separator).view());
  for (std::size_t e = kElemIp1 + 1; e < kElemIp1 + 4; ++e) {
    s.host.Append(".");
    s.host.Append(block::NumberText(user.Get(e), separator).view());
  }
  s.port.Assign(block::NumberText(user.Get(kElemPort), separator).view());
}

void SimStart(block::ValueArray outputs, block::ValueArray user) noexcept;
/// One step: settings when due, "$Id", "Com", "$Txt", and a poll on a falling
/// clock edge with the enable high.
void CalculateEx(block::ValueArray inputs, block::ValueArray outputs, block::ValueArray user,
                 block::TextSlots slots);

}  // namespace tamrix::inverter
