// Diagram files: good and bad files with what each gets, settings by name
// through the setup form's commit, and the state file's round trip. The
// plug-ins are the real ones of this build tree.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/block/number_text.h"
#include "host/diagram.h"
#include "host/runner.h"
#include "host/view.h"

namespace tamrix::host {
namespace {

const std::string kPlugins = std::string("plugins = \"") + TAMRIX_PLUGIN_DIR + "\"\n";

struct FileCase {
  const char* name;
  const char* text;
  const char* error;  // "" for a good file; else a part of the message
};

// Files the parser alone judges.
const FileCase kParseCases[] = {
    {"minimal", "[blocks.a]\nplugin = \"Zolder\"\n", ""},
    {"every key",
     "[database]\nhost = \"127.0.0.1\"\nport = 3306\nuser = \"u\"\npassword = \"p\"\nname = \"d\"\n"
     "[blocks.a]\nplugin = \"Zolder\"\ninstance = 3\nperiod = \"1.5s\"\nenable = false\n"
     "table = \"PV\"\nsensor = 1\ninterval = \"15\"\nlocation = \"Roof\"\n"
     "database.name = \"other\"\ntexts.\"$Loc\" = \"x\"\nsettings.Port = 8899\n"
     "settings.SQL = true\nuser.55 = 3000\ninputs.1 = 5\n",
     ""},
    {"syntax", "[blocks.a\nplugin = \"Zolder\"\n", "t.toml:1:"},
    {"unknown top key", "colour = 1\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:1: colour: unknown key"},
    {"no blocks", "plugins = \"x\"\n", "no blocks"},
    {"no plugin", "[blocks.a]\nperiod = \"1s\"\n", "t.toml:1: blocks.a: no plugin"},
    {"unknown block key", "[blocks.a]\nplugin = \"Zolder\"\nspeed = 3\n",
     "t.toml:3: blocks.a.speed: unknown key"},
    {"bad period", "[blocks.a]\nplugin = \"Zolder\"\nperiod = \"fast\"\n",
     "t.toml:3: blocks.a.period: expected a duration"},
    {"period above a day", "[blocks.a]\nplugin = \"Zolder\"\nperiod = \"25h\"\n",
     "blocks.a.period: expected a duration"},
    {"negative period", "[blocks.a]\nplugin = \"Zolder\"\nperiod = -5\n",
     "blocks.a.period: expected a duration"},
    {"enable not boolean", "[blocks.a]\nplugin = \"Zolder\"\nenable = \"yes\"\n",
     "t.toml:3: blocks.a.enable: expected true or false"},
    {"negative instance", "[blocks.a]\nplugin = \"Zolder\"\ninstance = -1\n",
     "blocks.a.instance: expected a whole number"},
    {"user element 101", "[blocks.a]\nplugin = \"Zolder\"\n[blocks.a.user]\n101 = 1\n",
     "t.toml:4: blocks.a.user.101: expected a user element from 0 to 100"},
    {"user value no number", "[blocks.a]\nplugin = \"Zolder\"\nuser.5 = \"abc\"\n",
     "blocks.a.user.5: expected a number"},
    {"text pin without $", "[blocks.a]\nplugin = \"Zolder\"\ntexts.Loc = \"x\"\n",
     "blocks.a.texts.Loc: expected a text input's name"},
    {"unknown database key", "[database]\ncolour = \"red\"\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:2: database.colour: unknown key"},
    {"text as float", "[blocks.a]\nplugin = \"Zolder\"\nlocation = 1.5\n",
     "blocks.a.location: expected a text"},
    {"settings not a table", "[blocks.a]\nplugin = \"Zolder\"\nsettings = 5\n",
     "blocks.a.settings: expected a table"},
    {"duplicate key", "[blocks.a]\nplugin = \"Zolder\"\nplugin = \"Loods\"\n", "t.toml:3:"},
};

std::string CaseName(const ::testing::TestParamInfo<FileCase>& param) {
  std::string n = param.param.name;
  for (char& ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

class ParseCase : public ::testing::TestWithParam<FileCase> {};

TEST_P(ParseCase, GetsItsError) {
  const FileCase& c = GetParam();
  if (*c.error == '\0') {
    EXPECT_NO_THROW(ParseDiagram(c.text, "t.toml"));
    return;
  }
  try {
    ParseDiagram(c.text, "t.toml");
    FAIL() << "no error, expected " << c.error;
  } catch (const DiagramError& e) {
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ParseCase, ::testing::ValuesIn(kParseCases), CaseName);

TEST(Diagram, KeepsFileOrderAndValues) {
  const Diagram d = ParseDiagram(
      "[database]\nhost = \"10.0.0.2\"\nname = \"house\"\n"
      "[blocks.zz]\nplugin = \"Zolder\"\nperiod = \"500ms\"\nsensor = 7\n"
      "[blocks.aa]\nplugin = \"Tesmora\"\nperiod = 2\ndatabase.name = \"meter\"\n",
      "dir/house.toml");
  ASSERT_EQ(d.blocks.size(), 2u);
  EXPECT_EQ(d.blocks[0].name, "zz");
  EXPECT_EQ(d.blocks[0].period_ms, 500);
  EXPECT_EQ(d.blocks[1].period_ms, 2000);
  EXPECT_EQ(d.state_path, "dir/house.state.toml");
  // The block's own database name replaces the shared one; the host stays shared.
  std::vector<std::string> meter;
  for (const TextSpec& t : d.blocks[1].texts) meter.push_back(t.pins.front() + "=" + t.text);
  EXPECT_EQ(meter, (std::vector<std::string>{"$Ip=10.0.0.2", "$Serv=meter"}));
}

TEST(Diagram, Durations) {
  EXPECT_EQ(ParseDurationMs("60s"), 60000);
  EXPECT_EQ(ParseDurationMs("500ms"), 500);
  EXPECT_EQ(ParseDurationMs("2m"), 120000);
  EXPECT_EQ(ParseDurationMs("1h"), 3600000);
  EXPECT_EQ(ParseDurationMs("1.5"), 1500);
  EXPECT_EQ(ParseDurationMs("0"), 0);
  for (const char* bad : {"", "abc", "5x", "-1s", "1e3", "s", "25h", "1,5s"}) {
    EXPECT_FALSE(ParseDurationMs(bad)) << bad;
  }
  EXPECT_EQ(ParseInteger("42", 0, 100), 42);
  for (const char* bad : {"", "abc", "4 2", "+4", "101", "-1", "1.0"}) {
    EXPECT_FALSE(ParseInteger(bad, 0, 100)) << bad;
  }
}

// A runner with the real plug-ins, its view going nowhere visible.
struct Bound {
  std::FILE* sink = std::tmpfile();
  View view{ViewMode::kLog, sink, "test"};
  Runner runner{view};
  Diagram diagram;
  ~Bound() {
    if (sink != nullptr) std::fclose(sink);
  }
  void Add(const std::string& text) {
    diagram = ParseDiagram(kPlugins + text, "t.toml");
    for (const BlockSpec& b : diagram.blocks) {
      runner.Add(b, ResolvePlugin(b.plugin, diagram.plugin_dir, diagram.path, b.origin), nullptr);
    }
  }
};

const FileCase kBindCases[] = {
    {"unknown setting", "[blocks.a]\nplugin = \"Zolder\"\nsettings.Colour = 1\n",
     "t.toml:4: blocks.a.settings.Colour: Zolder has no setting \"Colour\""},
    {"setting no whole number", "[blocks.a]\nplugin = \"Zolder\"\nsettings.Port = \"12a\"\n",
     "blocks.a.settings.Port: expected a whole number"},
    {"setting above the range", "[blocks.a]\nplugin = \"Zolder\"\nsettings.Port = 2147483648\n",
     "blocks.a.settings.Port: expected a whole number"},
    {"short address", "[blocks.a]\nplugin = \"Zolder\"\nsettings.address = \"1.2.3\"\n",
     "blocks.a.settings.address: expected an IPv4 address"},
    {"address octet above 255",
     "[blocks.a]\nplugin = \"Tesmora\"\nsettings.address = \"1.2.3.256\"\n",
     "expected an IPv4 address"},
    {"check box as number", "[blocks.a]\nplugin = \"Zolder\"\nsettings.SQL = 1\n",
     "blocks.a.settings.SQL: expected true or false"},
    {"location on the meter", "[blocks.a]\nplugin = \"Tesmora\"\nlocation = \"x\"\n",
     "t.toml:4: blocks.a.location: Tesmora has no text input $Loc"},
    {"enable on the meter", "[blocks.a]\nplugin = \"Tesmora\"\nenable = false\n",
     "blocks.a.enable: Tesmora has no enable input"},
    {"clock as raw input", "[blocks.a]\nplugin = \"Zolder\"\ninputs.0 = 5\n",
     "blocks.a.inputs.0: Zolder has no numeric input"},
    {"plug-in not found", "[blocks.a]\nplugin = \"NoSuchPlugin\"\n",
     "t.toml:2: blocks.a: plug-in \"NoSuchPlugin\" not found"},
    {"meter setting on the inverter", "[blocks.a]\nplugin = \"Zolder\"\nsettings.ReadTimeOut = 1\n",
     "Zolder has no setting \"ReadTimeOut\""},
    {"good inverter", "[blocks.a]\nplugin = \"Loods\"\nsettings.address = \"127.0.0.1\"\n", ""},
    {"good meter", "[blocks.a]\nplugin = \"Tesmora\"\nsettings.ReadTimeOut = 2000\n", ""},
};

class BindCase : public ::testing::TestWithParam<FileCase> {};

TEST_P(BindCase, GetsItsError) {
  const FileCase& c = GetParam();
  Bound b;
  if (*c.error == '\0') {
    EXPECT_NO_THROW(b.Add(c.text));
    return;
  }
  try {
    b.Add(c.text);
    FAIL() << "no error, expected " << c.error;
  } catch (const DiagramError& e) {
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BindCase, ::testing::ValuesIn(kBindCases), CaseName);

std::string Value(const DiagramState& s, const std::string& block, std::size_t element) {
  return std::string(block::NumberText(s.at(block).at(element), '.').view());
}

TEST(Settings, ByNameGiveTheDialogsElementsAndTheRequestFrame) {
  Bound b;
  b.Add(
      "[blocks.roof]\nplugin = \"Zolder\"\ninstance = 7\n"
      "[blocks.roof.settings]\nInverter = 602574901\naddress = \"192.168.1.20\"\nPort = 8899\n"
      "ConnTimeOut = 3000\nFreezeTimeOut = 2500\nSQL = true\n"
      "[blocks.meter]\nplugin = \"Tesmora\"\n"
      "[blocks.meter.settings]\nIPadres1 = 10\naddress = \"10.0.0.9\"\nPort = 2000\n"
      "readtimeout = 4000\nConnTimeOut = 5000\n"
      "[blocks.meter.user]\n51 = 1\n");
  const DiagramState s = b.runner.State();
  const std::vector<std::pair<std::size_t, const char*>> roof = {
      {28, "192"},       {29, "168"}, {30, "1"},    {31, "20"},   {32, "8899"},
      {34, "602574901"}, {53, "1"},   {54, "3000"}, {55, "2500"}, {100, "7"}};
  for (const auto& [e, v] : roof) EXPECT_EQ(Value(s, "roof", e), v) << "element " << e;
  // The request the dialog's OK stores for serial 602574901 (0x23EA9035):
  // 68 02 40 30, the serial LSB first twice, 01 00, check byte, 16.
  const int frame[16] = {104, 2, 64, 48, 53, 144, 234, 35, 53, 144, 234, 35, 1, 0, 23, 22};
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(Value(s, "roof", 35 + i), std::to_string(frame[i])) << "element " << 35 + i;
  }
  const std::vector<std::pair<std::size_t, const char*>> meter = {
      {42, "10"},   {44, "0"},    {46, "0"}, {48, "9"}, {50, "2000"},
      {39, "4000"}, {40, "5000"}, {51, "1"}, {100, "2"}};
  for (const auto& [e, v] : meter) EXPECT_EQ(Value(s, "meter", e), v) << "element " << e;
}

TEST(Settings, UselessOnesGetWarnings) {
  struct Case {
    const char* block;
    const char* warning;  // "" when none is expected
  };
  const Case cases[] = {
      {"plugin = \"Zolder\"\nenable = false\nsettings.address = \"1.1.1.1\"\nsettings.Port = 1\n"
       "settings.FreezeTimeOut = 300\n",
       "the enable input 1 \"Time\" is low"},
      {"plugin = \"Zolder\"\nsettings.FreezeTimeOut = 300\nsettings.Port = 1\n",
       "no device address or port"},
      {"plugin = \"Tesmora\"\nsettings.address = \"1.1.1.1\"\n", "no device address or port"},
      {"plugin = \"Loods\"\nsettings.address = \"1.1.1.1\"\nsettings.Port = 1\n"
       "settings.FreezeTimeOut = 249\n",
       "FreezeTimeOut is below 250 ms"},
      {"plugin = \"Tesmora\"\nsettings.address = \"1.1.1.1\"\nsettings.Port = 1\n"
       "settings.SQL = true\n",
       "SQL is on but the database host or name is empty"},
      {"plugin = \"Zolder\"\nsettings.address = \"1.1.1.1\"\nsettings.Port = 1\n"
       "settings.FreezeTimeOut = 250\n",
       ""},
  };
  for (const Case& c : cases) {
    Bound b;
    b.Add(std::string("[blocks.x]\n") + c.block);
    std::string all;
    for (const std::string& w : b.runner.Warnings()) all += w + "\n";
    if (*c.warning == '\0') {
      EXPECT_EQ(all, "") << c.block;
    } else {
      EXPECT_NE(all.find(c.warning), std::string::npos) << c.block << "\ngot: " << all;
    }
  }
}

TEST(State, RoundTrip) {
  const std::string path = ::testing::TempDir() + "/state_round_trip.state.toml";
  DiagramState s;
  s["roof"] = {{28, 192}, {55, 0.25L}, {60, -3}, {61, 1e20L}, {100, 1}};
  s["a block \"quoted\""] = {{0, 7}};
  std::string error;
  ASSERT_TRUE(SaveState(path, s, error)) << error;
  const DiagramState back = LoadState(path);
  ASSERT_EQ(back.size(), 2u);
  for (const auto& [block, values] : s) {
    for (const auto& [e, v] : values) {
      EXPECT_EQ(Value(back, block, e), std::string(block::NumberText(v, '.').view()));
    }
  }
  std::ofstream(path) << "[roof.user]\n101 = \"1\"\n";
  EXPECT_THROW(LoadState(path), DiagramError);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tamrix::host
