// What the host knows of each plug-in, taken from the blocks' own value
// tables and forms: the values it shows (key, pin, unit, what it measures)
// and its setup form. A plug-in is known by its module's name ("Zolder").
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/block/probe.h"
#include "core/block/quantity.h"
#include "core/block/values.h"
#include "core/ui/form.h"

namespace tamrix::host {

using block::Quantity;

/// One value a plug-in shows on an output pin.
struct CatalogueValue {
  std::string_view key;   ///< the value's name; the log's column where it is logged
  std::string_view pin;   ///< the output pin
  std::string_view unit;  ///< of the pin's text; empty for a text
  Quantity quantity;
  std::string_view topic;  ///< its name where it is published; empty when it is not
  std::string_view title;  ///< its name as a person reads it ("Voltage L1"); empty when unpublished
  block::Plausible plausible = {};  ///< what a number can be at all, in `unit`
  bool restarts_daily = false;      ///< a counter that starts again each day
};

/// How Home Assistant takes a value: unit, device class and state class, each
/// empty for a text.
struct SensorClass {
  std::string_view unit;
  std::string_view device_class;
  std::string_view state_class;
};
SensorClass SensorClassOf(const CatalogueValue& value) noexcept;

/// What a block that logs shows on its status text after a step: the log
/// wrote the row (empty when the build shows nothing of its own then), could
/// not reach the server, or lacks its login texts. Other texts there (a
/// device fault) mean that the log was not called.
struct LogStatusTexts {
  std::string_view pin;
  std::string_view written, not_online, no_setup;
};

/// The device a plug-in reads.
enum class Device {
  kInverterLogger,  ///< answers the request frame with a data frame
  kP1Bridge,        ///< streams DSMR telegrams (a TCP bridge, or tamrix-host's own for a cable)
};

struct PluginDescription {
  std::string_view name;  ///< the module's name without folder and suffix
  std::span<const CatalogueValue> values;
  std::string_view status_pin;  ///< the numeric output that is 0 after a good reading
  LogStatusTexts log_status;
  /// What blocks of one loaded module see of each other, because the module
  /// keeps that status for all of them; empty when each block keeps its own.
  std::string_view shared_status;
  const ui::FormLayout& (*form)() noexcept;  ///< the setup form (its OK hook included)
  Device device;
  /// The block's probe of its device (check --probe), from its user elements.
  block::ProbeFindings (*probe)(const block::ValueArray& user);
  /// The longest the block's exchange with its device may wait, in ms.
  long long (*longest_exchange_ms)(const block::ValueArray& user) noexcept;
  int log_connect_timeout_ms;     ///< the measurement log's connect time-out of this build
  std::string_view config_table;  ///< where the log writes its interval text

  /// The value shown on `pin`, or nullptr.
  const CatalogueValue* Find(std::string_view pin) const noexcept;
};

/// Every plug-in the host knows.
std::span<const PluginDescription> Catalogue() noexcept;
/// The plug-in named `name` (letter case aside, as file names on Windows), or nullptr.
const PluginDescription* Describe(std::string_view name) noexcept;
/// For a module under another file name (a copy of Loods.dll as Shed.dll, to
/// give a second inverter a module of its own): every plug-in whose values are
/// all among `output_pins`. Zolder and Loods show the same outputs, so a copy
/// of either matches both.
std::vector<const PluginDescription*> DescribeByOutputs(std::span<const std::string> output_pins);
/// Of several descriptions that fit one module, the one the host assumes: the
/// stricter, whose blocks share one status (warnings and time-outs then err on
/// the safe side).
const PluginDescription* Strictest(std::span<const PluginDescription* const> fits) noexcept;

}  // namespace tamrix::host
