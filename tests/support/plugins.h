// The plug-ins of this build tree, as a host loads them, for block tests.
// CMake: link `tamrix_test_plugins` and add_dependencies(<test> Zolder Loods Tesmora ...).
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/plugin/plugin.h"

namespace tamrix::test {

/// The plug-in `name` ("Zolder", "Loods", "Tesmora"), loaded once per program
/// and kept loaded, so module state carries over between tests as in a host.
/// Throws (and records a failure) when it cannot be loaded.
inline const host::Plugin& LoadedPlugin(const std::string& name) {
  static std::map<std::string, std::unique_ptr<host::Plugin>> loaded;
  auto& slot = loaded[name];
  if (!slot) {
    std::string error;
    slot = host::Plugin::Load(std::string(TAMRIX_PLUGIN_DIR) + "/" + name + TAMRIX_PLUGIN_SUFFIX,
                              error);
    if (!slot) {
      ADD_FAILURE() << error;
      throw std::runtime_error(error);
    }
  }
  return *slot;
}

/// The year of the computer's local date, as the blocks take it.
inline int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  return std::localtime(&now)->tm_year + 1900;
}

}  // namespace tamrix::test
