// The host's catalogue of the plug-ins' values against the real plug-ins of
// this build tree, and the JSON lines a program reads.
#include <gtest/gtest.h>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "core/block/pins.h"
#include "host/catalogue.h"
#include "host/outputs/mqtt.h"
#include "host/plugin/plugin.h"
#include "host/run/runner.h"
#include "host/run/view.h"
#include "host/system.h"
#include "tests/support/plugins.h"

namespace tamrix::host {
namespace {

// Each catalogue entry is checked against the outputs the loaded module itself exports, so the
// catalogue and the plug-in are two independent sources that must agree. For every described
// value, its pin must appear exactly once among those outputs and be a text pin, its key must not
// repeat within the plug-in, it has a unit exactly when it is not a text, and Find must lead back
// to it.
TEST(Catalogue, EveryValueIsATextOutputOfItsPlugin) {
  // The catalogue holds exactly three descriptions. The published-value arithmetic in the Home
  // Assistant test below rests on the same three, so adding a plug-in changes both.
  ASSERT_EQ(Catalogue().size(), 3u);
  for (const PluginDescription& d : Catalogue()) {
    SCOPED_TRACE(std::string(d.name));
    const Plugin& plugin = test::LoadedPlugin(std::string(d.name));
    // A multiset rather than a set, so an output name the module exports twice counts 2 and fails
    // the exactly-once check below instead of passing silently.
    std::multiset<std::string> outputs;
    // Every output index from 0 to num_outputs - 1 contributes its pin name.
    for (unsigned o = 0; o < plugin.exports().num_outputs(); ++o)
      outputs.insert(plugin.OutputPinName(static_cast<std::uint8_t>(o)));
    std::set<std::string_view> keys;
    ASSERT_FALSE(d.values.empty());
    for (const CatalogueValue& v : d.values) {
      SCOPED_TRACE(std::string(v.pin));
      EXPECT_EQ(outputs.count(std::string(v.pin)), 1u);
      EXPECT_TRUE(block::IsTextPin(v.pin));
      // insert's second member is false when the key is already present, and the message then
      // names the repeated key.
      EXPECT_TRUE(keys.insert(v.key).second) << "key twice: " << v.key;
      // A number has a unit, a text has none.
      EXPECT_EQ(v.unit.empty(), v.quantity == Quantity::kText);
      // Find must return the address of this very element, not of an equal copy elsewhere, so a
      // pointer it returns points into d.values.
      EXPECT_EQ(d.Find(v.pin), &v);
    }
    // Every description carries a form; a null one fails here rather than later when a setup form
    // is needed.
    EXPECT_NE(d.form, nullptr);
  }
}

TEST(Catalogue, UnitsAndQuantitiesAsThePinsShowThem) {
  const struct {
    const char* plugin;
    const char* pin;
    const char* unit;
    Quantity quantity;
  } cases[] = {
      {"Zolder", "$Tmp", "°C", Quantity::kTemperature},
      {"Zolder", "$Etdy", "kWh", Quantity::kEnergy},
      {"Loods", "$PAC", "W", Quantity::kPower},
      {"Loods", "$IPV", "A", Quantity::kCurrent},
      {"Zolder", "$VAC", "V", Quantity::kVoltage},
      {"Zolder", "$UpT", "h", Quantity::kDuration},
      {"Zolder", "$S/N", "", Quantity::kText},
      {"Tesmora", "$181", "kWh", Quantity::kEnergy},
      {"Tesmora", "$170", "W", Quantity::kPower},     // kW on the wire
      {"Tesmora", "$6270", "W", Quantity::kPower},    // kW on the wire
      {"Tesmora", "$7270", "V", Quantity::kVoltage},  //
      {"Tesmora", "$3170", "A", Quantity::kCurrent},
      {"Tesmora", "$Gas", "m3", Quantity::kGas},
      {"Tesmora", "$Tar", "", Quantity::kText},
      {"Tesmora", "$LstM", "", Quantity::kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + c.pin);
    // The ASSERT ends this case on an unknown plug-in name, so the dereference on the next line
    // never runs on null.
    const PluginDescription* d = Describe(c.plugin);
    ASSERT_NE(d, nullptr);
    const CatalogueValue* v = d->Find(c.pin);
    // A pin missing from the catalogue stops the case before its unit and quantity are read.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->unit, c.unit);
    EXPECT_EQ(v->quantity, c.quantity);
  }
  // Status pins are no values.
  for (const char* pin : {"$Id", "$Txt", "$Loc", "Err"})
    EXPECT_EQ(Describe("Zolder")->Find(pin), nullptr);
  // Tesmora's status output is likewise kept out of its values, just as Zolder's status pins are
  // in the loop above.
  EXPECT_EQ(Describe("Tesmora")->Find("$Error"), nullptr);
}

// The names, units and classes Home Assistant's energy dashboard takes as they are.
TEST(Catalogue, PublishedUnderHomeAssistantsNamesAndClasses) {
  // An empty topic marks a value that is kept but never published ($LstM). Empty device and state
  // classes mark published texts, such as $Tar and $S/N, for which no class applies.
  const struct {
    const char* plugin;
    const char* pin;
    const char* topic;
    const char* unit;
    const char* device_class;
    const char* state_class;
  } cases[] = {
      {"Tesmora", "$181", "energy_delivered_tariff1", "kWh", "energy", "total_increasing"},
      {"Tesmora", "$182", "energy_delivered_tariff2", "kWh", "energy", "total_increasing"},
      {"Tesmora", "$281", "energy_returned_tariff1", "kWh", "energy", "total_increasing"},
      {"Tesmora", "$282", "energy_returned_tariff2", "kWh", "energy", "total_increasing"},
      {"Tesmora", "$170", "power_delivered", "W", "power", "measurement"},
      {"Tesmora", "$270", "power_returned", "W", "power", "measurement"},
      {"Tesmora", "$3270", "voltage_l1", "V", "voltage", "measurement"},
      {"Tesmora", "$5270", "voltage_l2", "V", "voltage", "measurement"},
      {"Tesmora", "$7270", "voltage_l3", "V", "voltage", "measurement"},
      {"Tesmora", "$3170", "current_l1", "A", "current", "measurement"},
      {"Tesmora", "$5170", "current_l2", "A", "current", "measurement"},
      {"Tesmora", "$7170", "current_l3", "A", "current", "measurement"},
      {"Tesmora", "$2170", "power_delivered_l1", "W", "power", "measurement"},
      {"Tesmora", "$4170", "power_delivered_l2", "W", "power", "measurement"},
      {"Tesmora", "$6170", "power_delivered_l3", "W", "power", "measurement"},
      {"Tesmora", "$2270", "power_returned_l1", "W", "power", "measurement"},
      {"Tesmora", "$4270", "power_returned_l2", "W", "power", "measurement"},
      {"Tesmora", "$6270", "power_returned_l3", "W", "power", "measurement"},
      {"Tesmora", "$Gas", "gas_delivered", "m³", "gas", "total_increasing"},
      {"Tesmora", "$Tar", "electricity_tariff", "", "", ""},
      {"Tesmora", "$LstM", "", "", "", ""},
      {"Zolder", "$Tmp", "temperature", "°C", "temperature", "measurement"},
      {"Zolder", "$Etdy", "energy_today", "kWh", "energy", "total_increasing"},
      {"Zolder", "$PAC", "power_ac", "W", "power", "measurement"},
      {"Zolder", "$VAC", "voltage_ac", "V", "voltage", "measurement"},
      {"Zolder", "$VPV", "voltage_pv", "V", "voltage", "measurement"},
      {"Zolder", "$IAC", "current_ac", "A", "current", "measurement"},
      {"Zolder", "$IPV", "current_pv", "A", "current", "measurement"},
      {"Loods", "$Etot", "energy_total", "kWh", "energy", "total_increasing"},
      {"Loods", "$UpT", "hours_total", "h", "duration", "total_increasing"},
      {"Loods", "$S/N", "serial_number", "", "", ""},
  };
  // Counts the table's rows with a topic, to be compared with the catalogue's own count below.
  std::size_t published = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + c.pin);
    const CatalogueValue* v = Describe(c.plugin)->Find(c.pin);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->topic, c.topic);
    // SensorClassOf derives the unit it publishes from the value. For $Gas, the catalogue's unit
    // "m3", as checked in the test above, comes out as "m³".
    const SensorClass sensor = SensorClassOf(*v);
    EXPECT_EQ(sensor.unit, c.unit);
    EXPECT_EQ(sensor.device_class, c.device_class);
    EXPECT_EQ(sensor.state_class, c.state_class);
    // *c.topic is the first character of the C string, so an empty topic counts 0.
    published += *c.topic != '\0' ? 1u : 0u;
  }
  // Every published value of the three plug-ins is in the table above.
  std::size_t all = 0;
  for (const PluginDescription& d : Catalogue()) {
    // Counts every catalogue value, across all three plug-ins, that has a topic.
    for (const CatalogueValue& v : d.values) all += v.topic.empty() ? 0u : 1u;
  }
  // Worked count: the table's Tesmora rows give 20 topics ($LstM has none), and its Zolder and
  // Loods rows together give 7 + 3 = 10, so published is 30. Since the two inverters describe the
  // same ten values, the catalogue holds 20 + 10 + 10 = 40.
  EXPECT_EQ(all, published + 10);  // Zolder's ten again as Loods' and the other way round
  // The status pin is stored apart from the values; for Tesmora it is "Error", while its output
  // pin is "$Error".
  EXPECT_EQ(Describe("Zolder")->status_pin, "Err");
  EXPECT_EQ(Describe("Tesmora")->status_pin, "Error");
}

// Covers how a reading becomes an MQTT payload, how names become topic levels, and the discovery
// messages built from one device's catalogue values.
TEST(Mqtt, ValuesAsPlainNumbersAndTopicsOfOneLevel) {
  const CatalogueValue& energy = *Describe("Tesmora")->Find("$181");
  const CatalogueValue& tariff = *Describe("Tesmora")->Find("$Tar");
  const CatalogueValue& serial = *Describe("Zolder")->Find("$S/N");
  // Leading integer zeros are dropped and the comma becomes a point, while the fraction keeps all
  // its digits: "00004,426" gives "4.426".
  EXPECT_EQ(PublishedValue(energy, "00004,426"), "4.426");
  EXPECT_EQ(PublishedValue(energy, "0,000"), "0.000");
  EXPECT_EQ(PublishedValue(energy, "-0,5"), "-0.5");
  EXPECT_EQ(PublishedValue(energy, ""), "");     // a slot the telegram left empty
  EXPECT_EQ(PublishedValue(energy, "abc"), "");  // no reading of a number
  // The tariff is a text value, yet its all-digit reading "0002" is published as "2". The serial,
  // whose digits sit among letters, passes through unchanged.
  EXPECT_EQ(PublishedValue(tariff, "0002"), "2");
  EXPECT_EQ(PublishedValue(serial, "NLDN202013212035"), "NLDN202013212035");
  EXPECT_EQ(TopicId("roof"), "roof");
  // Each space, '/', '#' and '+' becomes '_', so a name can never add a topic level or a wildcard:
  // "roof top/#1+" gives "roof_top__1_".
  EXPECT_EQ(TopicId("roof top/#1+"), "roof_top__1_");
  MqttSpec spec;
  spec.topic_prefix = "house/solar";
  // The topic is the prefix, TopicId of the device name and the value's topic, joined by '/'.
  EXPECT_EQ(ValueTopic(spec, "shed 2", "power_ac"), "house/solar/shed_2/power_ac");
  EXPECT_EQ(StatusTopic(spec), "house/solar/status");
  // The device's availability topic sits beside its values, while the status topic sits directly
  // under the prefix.
  EXPECT_EQ(AvailabilityTopic(spec, "shed 2"), "house/solar/shed_2/availability");

  // One Loods device under the name "shed 2", with Loods' catalogue values.
  const MqttDevice devices[] = {{"shed 2", "Loods", Describe("Loods")->values}};
  const auto messages = DiscoveryMessages(spec, devices);
  // One message per published Loods value; these are the ten counted in the test above.
  ASSERT_EQ(messages.size(), 10u);
  // The discovery topic is the default discovery prefix, "sensor", "tamrix_" plus TopicId of the
  // device name, the value's topic, and "config". The temperature comes first.
  EXPECT_EQ(messages[0].topic, "homeassistant/sensor/tamrix_shed_2/temperature/config");
  // The messages are sent retained.
  EXPECT_TRUE(messages[0].retain);
  // The payload lists both the host's status topic and the device's availability topic, with
  // availability_mode "all". Home Assistant then shows the sensor as available only while both
  // report online. sw_version is taken from SoftwareVersion at run time.
  EXPECT_EQ(messages[0].payload,
            "{\"name\":\"Temperature\",\"unique_id\":\"tamrix_shed_2_temperature\","
            "\"state_topic\":\"house/solar/shed_2/temperature\",\"unit_of_measurement\":\"°C\","
            "\"device_class\":\"temperature\",\"state_class\":\"measurement\","
            "\"availability\":[{\"topic\":\"house/solar/status\"},{\"topic\":"
            "\"house/solar/shed_2/availability\"}],\"availability_mode\":\"all\","
            "\"device\":{\"identifiers\":[\"tamrix_shed_2\"],\"name\":\"shed 2\","
            "\"manufacturer\":\"tamrix\",\"model\":\"Loods\",\"sw_version\":\"" +
                std::string(SoftwareVersion()) + "\"}}");
  EXPECT_FALSE(SoftwareVersion().empty());
  // The readable names, and the unique ids as they always were.
  const std::pair<const char*, const char*> named[] = {
      {"power_ac", "\"name\":\"Power\",\"unique_id\":\"tamrix_shed_2_power_ac\""},
      {"voltage_ac", "\"name\":\"Voltage AC\",\"unique_id\":\"tamrix_shed_2_voltage_ac\""},
      {"energy_today", "\"name\":\"Energy today\",\"unique_id\":\"tamrix_shed_2_energy_today\""},
  };
  // For each of the three topics, the matching config message must exist (found) and its payload
  // must contain the expected readable name next to the unchanged unique id.
  for (const auto& [topic, want] : named) {
    bool found = false;
    for (const MqttMessage& m : messages) {
      if (m.topic != "homeassistant/sensor/tamrix_shed_2/" + std::string(topic) + "/config")
        continue;
      found = true;
      EXPECT_NE(m.payload.find(want), std::string::npos) << m.payload;
    }
    EXPECT_TRUE(found) << topic;
  }
  const MqttDevice meter[] = {{"meter", "Tesmora", Describe("Tesmora")->values}};
  std::set<std::string> names;
  for (const MqttMessage& m : DiscoveryMessages(spec, meter)) {
    // The pattern "\"name\":\"" is 8 characters long, so at points just past the opening quote of
    // the name, and the substring runs up to the next quote.
    const auto at = m.payload.find("\"name\":\"") + 8;
    names.insert(m.payload.substr(at, m.payload.find('"', at) - at));
  }
  // Each readable name must occur exactly once among the meter's messages; "electricity_tariff",
  // for example, is expected as "Tariff".
  for (const char* want : {"Energy delivered tariff 1", "Power delivered", "Voltage L1",
                           "Power returned L3", "Gas delivered", "Tariff"}) {
    EXPECT_EQ(names.count(want), 1u) << want;
  }
  // An empty discovery prefix turns discovery off, and no message is built at all.
  spec.discovery_prefix = "";
  EXPECT_TRUE(DiscoveryMessages(spec, devices).empty());
}

// Names are matched against the whole module name with case ignored. A file suffix, a shortened
// name, a module the catalogue does not hold, and an empty name all give null.
TEST(Catalogue, APluginIsKnownByItsModulesNameInAnyCase) {
  ASSERT_NE(Describe("zolder"), nullptr);
  EXPECT_EQ(Describe("zolder")->name, "Zolder");
  EXPECT_EQ(Describe("TESMORA")->name, "Tesmora");
  EXPECT_EQ(Describe("Zolder.so"), nullptr);
  EXPECT_EQ(Describe("Zolde"), nullptr);
  EXPECT_EQ(Describe("TraceProbe"), nullptr);
  EXPECT_EQ(Describe(""), nullptr);
}

// A module that bears a known plug-in's name but not its pins (another build,
// or another program) is run, with a warning for each value it lacks.
TEST(Catalogue, AModuleWithoutTheValuesOfItsNameGetsWarnings) {
  namespace fs = std::filesystem;
  // A random number in the directory name keeps concurrent runs from sharing, or removing, each
  // other's files.
  const fs::path dir =
      fs::temp_directory_path() / ("tamrix-catalogue-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path impostor = dir / (std::string("Zolder") + TAMRIX_PLUGIN_SUFFIX);
  // The trace probe module copied under Zolder's file name gives a module that bears Zolder's name
  // but none of Zolder's outputs.
  fs::copy_file(TAMRIX_TRACE_PROBE, impostor, fs::copy_options::overwrite_existing);
  std::string all;
  {
    // The view writes to a temporary file, which keeps its lines out of the test's output.
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    {
      // The view and runner live only inside these braces, so they are gone before the file is
      // closed and the directory removed.
      View view(ViewMode::kLog, sink, "");
      Runner runner(view);
      BlockSpec spec;
      spec.name = "x";
      // The runner takes the module by its path and finds the description by the file's name.
      runner.Add(spec, impostor.string(), nullptr);
      for (const std::string& w : runner.Warnings()) all += w + "\n";
    }
    std::fclose(sink);
  }
  fs::remove_all(dir);
  // Every Zolder value must get its own warning, for example x: the plug-in has no output "$Tmp"
  // for its value followed by that value's key, where x is the block's name.
  for (const CatalogueValue& v : Describe("Zolder")->values) {
    EXPECT_NE(all.find("x: the plug-in has no output \"" + std::string(v.pin) +
                       "\" for its value " + std::string(v.key)),
              std::string::npos)
        << all;
  }
  // The real one gets none of them.
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  {
    View view(ViewMode::kLog, sink, "");
    Runner runner(view);
    BlockSpec spec;
    spec.name = "y";
    // The genuine Zolder module from the build tree, for comparison.
    runner.Add(spec, std::string(TAMRIX_PLUGIN_DIR) + "/Zolder" + TAMRIX_PLUGIN_SUFFIX, nullptr);
    for (const std::string& w : runner.Warnings())
      EXPECT_EQ(w.find("has no output"), std::string::npos) << w;
  }
  std::fclose(sink);
}

// A plug-in copied under another file name (Zolder.dll as Zolder2.dll, so that a
// second inverter gets a module of its own) is known by the values it shows,
// and still takes its settings by the dialog's names.
TEST(Catalogue, ACopyUnderAnotherNameIsKnownByItsValues) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("tamrix-catalogue-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  struct Case {
    const char* plugin;
    const char* setting;
  };
  // For each plug-in, a copy is made whose name has "2" appended. The setting is one of that
  // plug-in's own, which must still be accepted by name once the file name no longer matches.
  for (const Case& c : {Case{"Zolder", "FreezeTimeOut"}, Case{"Tesmora", "ReadTimeOut"}}) {
    const fs::path copy = dir / (std::string(c.plugin) + "2" + TAMRIX_PLUGIN_SUFFIX);
    fs::copy_file(std::string(TAMRIX_PLUGIN_DIR) + "/" + c.plugin + TAMRIX_PLUGIN_SUFFIX, copy,
                  fs::copy_options::overwrite_existing);
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    {
      View view(ViewMode::kLog, sink, "");
      Runner runner(view);
      BlockSpec spec;
      spec.name = "copy";
      // Origin{} carries no file position for the setting.
      spec.settings.push_back(SettingSpec{c.setting, std::string("3000"), Origin{}});
      EXPECT_NO_THROW(runner.Add(spec, copy.string(), nullptr)) << c.plugin;
      // The copy is recognised by its outputs, so no value is reported as missing.
      for (const std::string& w : runner.Warnings())
        EXPECT_EQ(w.find("has no output"), std::string::npos) << w;
    }
    std::fclose(sink);
  }
  fs::remove_all(dir);
  const std::string meter_pins[] = {"$181", "$182", "$Gas"};
  // Only the complete set of a plug-in's outputs identifies it; three of the meter's pins match
  // nothing.
  EXPECT_TRUE(DescribeByOutputs(meter_pins).empty());  // a few of its values are not all of them
}

// Zolder and Loods show the same outputs: a copy of Loods under another name
// cannot be told from a copy of Zolder. The host says so, and assumes the
// stricter one: its blocks share a status. Under their own names each keeps
// its own description.
TEST(Catalogue, ACopyThatFitsTwoPluginsIsSaidToAndTreatedAsTheStricter) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("tamrix-shed-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path shed = dir / (std::string("Shed") + TAMRIX_PLUGIN_SUFFIX);
  // The copy is made without an overwrite option, which the freshly made directory allows.
  fs::copy_file(std::string(TAMRIX_PLUGIN_DIR) + "/Loods" + TAMRIX_PLUGIN_SUFFIX, shed);
  // Adds two blocks, east and west, of the module at path to one runner, each with Port 502. The
  // warnings are copied out while the runner still exists.
  const auto warnings = [](const std::string& path) {
    std::FILE* sink = std::tmpfile();
    std::vector<std::string> w;
    {
      View view(ViewMode::kLog, sink, "");
      Runner runner(view);
      for (const char* name : {"east", "west"}) {
        BlockSpec spec;
        spec.name = name;
        spec.settings.push_back(SettingSpec{"Port", std::string("502"), Origin{}});
        runner.Add(spec, path, nullptr);
      }
      w = runner.Warnings();
    }
    std::fclose(sink);
    return w;
  };
  const auto has = [](const std::vector<std::string>& w, const std::string& text) {
    return std::find(w.begin(), w.end(), text) != w.end();
  };
  const std::vector<std::string> copy = warnings(shed.string());
  EXPECT_TRUE(has(copy,
                  "Shed: outputs as Zolder and Loods; treated as sharing one status "
                  "between its blocks"))
      << testing::PrintToString(copy);
  // starts_with because the shared-status warning goes on past this prefix.
  EXPECT_TRUE(std::any_of(copy.begin(), copy.end(), [](const std::string& w) {
    return w.starts_with("east, west: 2 blocks of Shed share its status");
  })) << testing::PrintToString(copy);

  // Under its own name Zolder is not ambiguous, and its blocks keep separate statuses, so neither
  // warning may appear.
  const std::vector<std::string> zolder =
      warnings(std::string(TAMRIX_PLUGIN_DIR) + "/Zolder" + TAMRIX_PLUGIN_SUFFIX);
  for (const std::string& w : zolder) {
    EXPECT_EQ(w.find("outputs as"), std::string::npos) << w;
    EXPECT_EQ(w.find("share its status"), std::string::npos) << w;
  }
  fs::remove_all(dir);
}

// A number is an optional '-', digits, and at most one decimal comma or point with digits on both
// sides. Everything else gives "". Leading integer zeros collapse to a single "0", fraction digits
// are kept as given, and the comma becomes a point: "-0012,50" gives "-12.50". The sign of "-0" is
// kept.
TEST(Json, ABlocksNumberTextAsAJsonNumber) {
  const struct {
    const char* text;
    const char* json;  // "" when the text is no number
  } cases[] = {
      {"001234,573", "1234.573"},
      {"1234.573", "1234.573"},
      {"0,5", "0.5"},
      {"000000,000", "0.000"},
      {"00000", "0"},
      {"2615", "2615"},
      {"-0012,50", "-12.50"},
      {"-0", "-0"},
      {"230.0", "230.0"},
      {"", ""},
      {"--", ""},
      {"-", ""},
      {"12,", ""},
      {",5", ""},
      {"1.2.3", ""},
      {"1E5", ""},
      {" 12", ""},
      {"12 ", ""},
      {"0002x", ""},
      {"inf", ""},
      {"nan", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonNumber(c.text), c.json) << '"' << c.text << '"';
}

// The lines a View writes to a file, read back.
std::string Written(void (*write)(View&)) {
  // The view writes to a real temporary file, which is then read back whole.
  std::FILE* f = std::tmpfile();
  // Without a temporary file the text is empty, and the caller's find checks fail.
  if (f == nullptr) return {};
  {
    // The view ends at the closing brace, so everything it does on ending is done before the file
    // is rewound and read.
    View view(ViewMode::kJson, f, "");
    write(view);
  }
  std::rewind(f);
  std::string text;
  char buffer[4096];
  // Reads in 4096-byte chunks until fread returns 0 at end of file.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// Entries whose first flag is false (Conn, Err) come out as a number, or as null when JsonNumber
// refuses them, like "inf". Of the others, those with the second flag set become a number if
// JsonNumber reads them, null if empty, and the raw string otherwise ("garbled"). Those with it
// clear stay strings, so $Tar keeps "0002".
TEST(Json, AStepsValuesAreNumbersTextsStringsUnitsApart) {
  const std::string line = Written([](View& view) {
    StepView s;
    s.block = "meter";
    s.plugin = "Tesmora";
    s.step = 3;
    s.poll_ms = 12;
    s.outputs = {
        {"Conn", "5", false, false, {}},
        {"Err", "inf", false, false, {}},
        {"$181", "001234,573", true, true, "kWh"},
        {"$Gas", "", true, true, "m3"},
        {"$3170", "garbled", true, true, "A"},
        {"$Tar", "0002", true, false, {}},
        {"$Error", "--- Connected with P1-Port ---", true, false, {}},
    };
    view.Step(s);
  });
  EXPECT_NE(line.find("\"block\":\"meter\",\"plugin\":\"Tesmora\",\"step\":3,\"poll_ms\":12,"),
            std::string::npos)
      << line;
  // The outputs object keeps the order of the outputs as they were given.
  EXPECT_NE(line.find("\"outputs\":{\"Conn\":5,\"Err\":null,\"$181\":1234.573,\"$Gas\":null,"
                      "\"$3170\":\"garbled\",\"$Tar\":\"0002\","
                      "\"$Error\":\"--- Connected with P1-Port ---\"}"),
            std::string::npos)
      << line;
  // Only entries that carry a unit appear under "units", and this object closes the line.
  EXPECT_NE(line.find("\"units\":{\"$181\":\"kWh\",\"$Gas\":\"m3\",\"$3170\":\"A\"}}\n"),
            std::string::npos)
      << line;
}

TEST(Json, TimeIsIso8601WithTheLocalOffset) {
  // Groups: the local date and time, the offset's sign, its hours and its minutes.
  const std::regex iso(R"re("time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)([+-])(\d\d):(\d\d)")re");
  const std::string line = Written([](View& view) { view.Note(NoteKind::kInfo, "", "x"); });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, iso)) << line;
  // Turns the offset into signed minutes: "+02:00" gives 120, and "-05:30" gives -330.
  const int minutes = (m[2] == "-" ? -1 : 1) * (std::stoi(m[3]) * 60 + std::stoi(m[4]));
  EXPECT_EQ(minutes, UtcOffsetMinutes());
  // Only the date, the first 10 characters, is compared with TimeStamp, since the seconds may
  // differ between the two calls.
  EXPECT_EQ(m[1].str().substr(0, 10), TimeStamp().substr(0, 10));
  // The offset is the one that local time has to UTC now (a minute's turn aside).
  const std::time_t now = std::time(nullptr);
  // gmtime gives the UTC fields. Read back as local time by mktime, with tm_isdst -1 so the
  // library settles daylight saving, they name an instant shifted by the offset. At UTC+2, the
  // fields 10:00 read as local time are 08:00 UTC, and now minus that is 7200 s, or 120 minutes
  // east.
  std::tm utc = *std::gmtime(&now);
  utc.tm_isdst = -1;
  const double east = std::difftime(now, std::mktime(&utc));
  // One minute's tolerance, for a minute that turns between the two readings.
  EXPECT_NEAR(east / 60, UtcOffsetMinutes(), 1.0);
}

}  // namespace
}  // namespace tamrix::host
