#include "host/catalogue.h"

#include <array>
#include <cctype>

#include "inverter/build_policy.h"
#include "inverter/form.h"
#include "inverter/layout.h"
#include "inverter/values.h"
#include "meter/description.h"
#include "meter/form.h"
#include "meter/layout.h"

namespace tamrix::host {

namespace {

constexpr auto kInverterCatalogue = [] {
  std::array<CatalogueValue, inverter::kInverterValueCount + 1> values{};
  std::size_t i = 0;
  for (const inverter::InverterValue& v : inverter::kInverterValues) {
    values[i++] = {v.name, v.pin, v.unit, v.quantity};
  }
  values[i] = {inverter::kSerialName, inverter::kSerialPin, {}, Quantity::kText};
  return values;
}();

constexpr auto kMeterCatalogue = [] {
  std::array<CatalogueValue, meter::kValueSlotCount> values{};
  std::size_t i = 0;
  for (const meter::MeterValue& v : meter::kMeterValues) {
    values[i++] = {v.name, v.pin, meter::ShownUnit(v), meter::QuantityOf(v)};
  }
  return values;
}();

// Zolder and Loods are one block built twice.
const PluginDescription kPlugins[] = {
    {"Zolder", kInverterCatalogue, &inverter::Form, Device::kInverterLogger,
     inverter::kZolderPolicy.log_connect_timeout_ms, inverter::kLogLayout.config_table},
    {"Loods", kInverterCatalogue, &inverter::Form, Device::kInverterLogger,
     inverter::kLoodsPolicy.log_connect_timeout_ms, inverter::kLogLayout.config_table},
    {"Tesmora", kMeterCatalogue, &meter::Form, Device::kP1Bridge, meter::kLogConnectTimeoutMs,
     meter::kLogLayout.config_table},
};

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

const PluginDescription* DescribeByOutputs(std::span<const std::string> output_pins) noexcept {
  for (const PluginDescription& p : kPlugins) {
    bool all = !p.values.empty();
    for (const CatalogueValue& v : p.values) {
      bool shown = false;
      for (const std::string& pin : output_pins) shown = shown || pin == v.pin;
      all = all && shown;
    }
    if (all) return &p;
  }
  return nullptr;
}

}  // namespace tamrix::host
