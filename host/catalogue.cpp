/*
 * Builds the host's fixed table of plug-ins at compile time from each block's own value tables,
 * pins and policies, and answers lookups on it. Each value list is copied into a constexpr array
 * with its published title attached, and a static_assert stops any build in which a published
 * value lacks a title. Each description bundles the block's form, probe and timing hooks. Lookups
 * go by module name regardless of letter case, by pin within one plug-in, or, for a renamed
 * module, by the output pins it shows, with Strictest choosing among several fits.
 */
#include "host/catalogue.h"

#include <array>
#include <cctype>
#include <utility>

#include "inverter/build_policy.h"
#include "inverter/form.h"
#include "inverter/layout.h"
#include "inverter/pins.h"
#include "inverter/probe.h"
#include "inverter/values.h"
#include "meter/description.h"
#include "meter/form.h"
#include "meter/layout.h"
#include "meter/pins.h"
#include "meter/probe.h"

namespace tamrix::host {

namespace {

// Each published value's name as Home Assistant shows it, beside its device's name.
constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
    {"temperature", "Temperature"},
    {"energy_today", "Energy today"},
    {"power_ac", "Power"},
    {"voltage_ac", "Voltage AC"},
    {"current_ac", "Current AC"},
    {"voltage_pv", "Voltage PV"},
    {"current_pv", "Current PV"},
    {"energy_total", "Energy total"},
    {"hours_total", "Running hours"},
    {"serial_number", "Serial number"},
    {"energy_delivered_tariff1", "Energy delivered tariff 1"},
    {"energy_delivered_tariff2", "Energy delivered tariff 2"},
    {"energy_returned_tariff1", "Energy returned tariff 1"},
    {"energy_returned_tariff2", "Energy returned tariff 2"},
    {"power_delivered", "Power delivered"},
    {"power_returned", "Power returned"},
    {"voltage_l1", "Voltage L1"},
    {"voltage_l2", "Voltage L2"},
    {"voltage_l3", "Voltage L3"},
    {"current_l1", "Current L1"},
    {"current_l2", "Current L2"},
    {"current_l3", "Current L3"},
    {"power_delivered_l1", "Power delivered L1"},
    {"power_delivered_l2", "Power delivered L2"},
    {"power_delivered_l3", "Power delivered L3"},
    {"power_returned_l1", "Power returned L1"},
    {"power_returned_l2", "Power returned L2"},
    {"power_returned_l3", "Power returned L3"},
    {"electricity_tariff", "Tariff"},
    {"gas_delivered", "Gas delivered"},
};

// Linear search of kTitles. An unpublished value has an empty topic, which matches no entry and so
// gets an empty title, as the header requires.
constexpr std::string_view TitleOf(std::string_view topic) {
  for (const auto& [t, title] : kTitles) {
    if (t == topic) return title;
  }
  return {};
}

// One slot per inverter value plus one for the serial number. The serial number is not among
// kInverterValues and is appended last as a text with no unit and no plausible range.
constexpr auto kInverterCatalogue = [] {
  std::array<CatalogueValue, inverter::kInverterValueCount + 1> values{};
  std::size_t i = 0;
  for (const inverter::InverterValue& v : inverter::kInverterValues) {
    values[i++] = {v.name,           v.pin,       v.unit,          v.quantity, v.topic,
                   TitleOf(v.topic), v.plausible, v.restarts_daily};
  }
  values[i] = {inverter::kSerialName, inverter::kSerialPin,   {},
               Quantity::kText,       inverter::kSerialTopic, TitleOf(inverter::kSerialTopic)};
  return values;
}();

// Unlike the inverter's table, the meter's unit and quantity are derived from each value by
// meter::ShownUnit and meter::QuantityOf. restarts_daily stays false for every meter value.
constexpr auto kMeterCatalogue = [] {
  std::array<CatalogueValue, meter::kValueSlotCount> values{};
  std::size_t i = 0;
  for (const meter::MeterValue& v : meter::kMeterValues) {
    values[i++] = {v.name,           v.pin,      meter::ShownUnit(v), meter::QuantityOf(v), v.topic,
                   TitleOf(v.topic), v.plausible};
  }
  return values;
}();

// Every published value has a name to show.
constexpr bool AllTitled(std::span<const CatalogueValue> values) {
  for (const CatalogueValue& v : values) {
    if (!v.topic.empty() && v.title.empty()) return false;
  }
  return true;
}
// Checked on both catalogues while compiling, so adding a published topic without a kTitles entry
// stops the build.
static_assert(AllTitled(kInverterCatalogue) && AllTitled(kMeterCatalogue));

constexpr std::string_view kInverterStatus = inverter::kOutputPins[inverter::kOutErr];
constexpr std::string_view kMeterStatus = meter::kOutputPins[meter::kOutError];

// Only the "written" text depends on the build: "--" where the policy writes dashes at a low
// clock, otherwise empty, meaning that build shows nothing of its own after a written row.
constexpr LogStatusTexts InverterLogStatus(const inverter::InverterPolicy& build) {
  return {inverter::kOutputPins[inverter::kSlotText],
          build.low_clock_writes_dashes ? std::string_view("--") : std::string_view(),
          inverter::kMsgNoDatabase, inverter::kMsgNoSetup};
}
constexpr LogStatusTexts kMeterLogStatus = {meter::kOutputPins[meter::kSlotError],
                                            meter::kMsgConnected, meter::kMsgNotOnline,
                                            meter::kMsgNoLoginData};

// Said after "N blocks of X share its status, kept in the plug-in: ".
constexpr std::string_view kLoodsShared =
    "one inverter's \"*** Connection Failed ***\" shows on the others too. For several "
    "inverters use Zolder (each block keeps its own status)";
// Ties the quoted status text in kLoodsShared to the block's own message, so the explanation
// cannot drift from what the block really shows.
static_assert(inverter::kMsgFailed == "*** Connection Failed ***");
constexpr std::string_view kMeterShared =
    "one meter's \"**** SQL dataBase Not Online **** \" shows on the others too, also on a block "
    "that does not log";
static_assert(meter::kMsgNotOnline == "**** SQL dataBase Not Online **** ");

// Zolder and Loods are one block built twice.
constexpr PluginDescription InverterPlugin(const inverter::InverterPolicy& build) {
  // shared_status is empty for a build that keeps its status in its user values. Only the other
  // build reports sharing, and Strictest prefers it for exactly that reason.
  return {build.name,
          kInverterCatalogue,
          kInverterStatus,
          InverterLogStatus(build),
          build.status_in_user_values ? std::string_view() : kLoodsShared,
          &inverter::Form,
          Device::kInverterLogger,
          &inverter::ProbeLogger,
          &inverter::LongestPollMs,
          build.log_connect_timeout_ms,
          inverter::kLogLayout.config_table};
}

// Order matters. Strictest falls back to the first fit, and DescribeByOutputs returns its fits in
// this order, so both inverter builds come before the meter.
const PluginDescription kPlugins[] = {
    InverterPlugin(inverter::kZolderPolicy),
    InverterPlugin(inverter::kLoodsPolicy),
    {"Tesmora", kMeterCatalogue, kMeterStatus, kMeterLogStatus, kMeterShared, &meter::Form,
     Device::kP1Bridge, &meter::ProbeBridge, &meter::LongestReadingMs, meter::kLogConnectTimeoutMs,
     meter::kLogLayout.config_table},
};

// Compares byte by byte through tolower after checking the lengths. The casts to unsigned char
// keep bytes above 127 from reaching tolower as negative values, which it does not accept.
bool SameName(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// Counters (energy, gas, running hours) get total_increasing and momentary readings get
// measurement. A text gets all three fields empty, which tells the publisher to send no class.
SensorClass SensorClassOf(const CatalogueValue& value) noexcept {
  switch (value.quantity) {
    case Quantity::kEnergy:
      return {value.unit, "energy", "total_increasing"};
    case Quantity::kGas:
      // The pin shows "m3"; Home Assistant takes gas only in its own spelling.
      return {"m³", "gas", "total_increasing"};
    case Quantity::kDuration:
      return {value.unit, "duration", "total_increasing"};
    case Quantity::kPower:
      return {value.unit, "power", "measurement"};
    case Quantity::kVoltage:
      return {value.unit, "voltage", "measurement"};
    case Quantity::kCurrent:
      return {value.unit, "current", "measurement"};
    case Quantity::kTemperature:
      return {value.unit, "temperature", "measurement"};
    case Quantity::kText:
      break;
  }
  return {};
}

// The first value whose pin equals `pin` exactly; unlike Describe, letter case counts here.
const CatalogueValue* PluginDescription::Find(std::string_view pin) const noexcept {
  for (const CatalogueValue& v : values) {
    if (v.pin == pin) return &v;
  }
  return nullptr;
}

std::span<const PluginDescription> Catalogue() noexcept {
  return kPlugins;
}

const PluginDescription* Describe(std::string_view name) noexcept {
  for (const PluginDescription& p : kPlugins) {
    if (SameName(p.name, name)) return &p;
  }
  return nullptr;
}

// A plug-in fits only if every one of its pins is among output_pins. Extra pins on the module do
// not matter, and a plug-in with no values never fits. The inner loop keeps scanning after a
// match, so the cost is values times pins.
std::vector<const PluginDescription*> DescribeByOutputs(std::span<const std::string> output_pins) {
  std::vector<const PluginDescription*> fits;
  for (const PluginDescription& p : kPlugins) {
    bool all = !p.values.empty();
    for (const CatalogueValue& v : p.values) {
      bool shown = false;
      for (const std::string& pin : output_pins) shown = shown || pin == v.pin;
      all = all && shown;
    }
    if (all) fits.push_back(&p);
  }
  return fits;
}

// Returns the first fit whose blocks share one status, otherwise the first fit, and nullptr for an
// empty list.
const PluginDescription* Strictest(std::span<const PluginDescription* const> fits) noexcept {
  for (const PluginDescription* p : fits) {
    if (!p->shared_status.empty()) return p;
  }
  return fits.empty() ? nullptr : fits.front();
}

}  // namespace tamrix::host
