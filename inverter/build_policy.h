// The two builds of the inverter block differ in four points and the log's
// connect time-out; everything else is shared code.
#pragma once

#include <string_view>

namespace tamrix::inverter {

struct InverterPolicy {
  bool status_in_user_values;    ///< PollStatus and SettingsPhase in elements 56 and 57
  bool sim_start_lowers_err;     ///< SimStart sets "Err" to 0.0
  bool low_clock_writes_dashes;  ///< a low clock writes "--" into "$Txt"
  bool status3_raises_err;       ///< the poll itself raises "Err" for status 3
  int log_connect_timeout_ms;
  /// The plug-in's name: it starts its diagnostic lines and names its spool.
  std::string_view name;
};

inline constexpr InverterPolicy kZolderPolicy{true, true, true, false, 15000, "Zolder"};
inline constexpr InverterPolicy kLoodsPolicy{false, false, false, true, 3000, "Loods"};

#if defined(TAMRIX_BUILD_LOODS)
inline constexpr const InverterPolicy& kPolicy = kLoodsPolicy;
#else
inline constexpr const InverterPolicy& kPolicy = kZolderPolicy;
#endif

}  // namespace tamrix::inverter
