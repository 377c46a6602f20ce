// Diagram files: good and bad files with what each gets, settings by name
// through the setup form's commit, and the state file's round trip. The
// plug-ins are the real ones of this build tree.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "core/block/number_text.h"
#include "host/diagram/diagram.h"
#include "host/diagram/settings.h"
#include "host/diagram/state_lock.h"
#include "host/env_file.h"
#include "host/run/runner.h"
#include "host/run/view.h"

namespace tamrix::host {
namespace {

// Prepended by Bound to every diagram. Its extra first line is why errors from bound files name a
// line one higher than in the case's own text: settings.Colour on the third line is reported at
// t.toml:4.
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
     "t.toml:4: blocks.a.user.101: out of range: expected a user element from 0 to 100"},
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
    {"password_env unset",
     "[database]\npassword_env = \"TAMRIX_TEST_UNSET_VARIABLE\"\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:2: database.password_env: environment variable \"TAMRIX_TEST_UNSET_VARIABLE\" is not "
     "set"},
    {"mqtt unknown key", "[mqtt]\nhost = \"h\"\ncolour = 1\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:3: mqtt.colour: unknown key (host, port, user, password_env, topic_prefix, "
     "discovery_prefix, ca_file)"},
    {"mqtt without host", "[mqtt]\nport = 1883\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:1: mqtt: no host"},
    {"mqtt port", "[mqtt]\nhost = \"h\"\nport = 70000\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:3: mqtt.port: expected a port number from 1 to 65535"},
    {"mqtt port as text",
     "[mqtt]\nhost = \"h\"\nport = \"1883\"\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:3: mqtt.port: expected a port number"},
    {"mqtt wildcard prefix",
     "[mqtt]\nhost = \"h\"\ntopic_prefix = \"a/+\"\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:3: mqtt.topic_prefix: expected a topic without + or #"},
    {"mqtt password_env unset",
     "[mqtt]\nhost = \"h\"\npassword_env = \"TAMRIX_TEST_UNSET_VARIABLE\"\n[blocks.a]\nplugin = "
     "\"Zolder\"\n",
     "t.toml:3: mqtt.password_env: environment variable \"TAMRIX_TEST_UNSET_VARIABLE\" is not set"},
    {"mqtt password without user",
     "[mqtt]\nhost = \"h\"\npassword_env = \"PATH\"\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:3: mqtt.password_env: a password needs a user"},
    {"mqtt password in the file",
     "[mqtt]\nhost = \"h\"\npassword = \"p\"\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:3: mqtt.password: unknown key"},
    {"mqtt not a table", "mqtt = \"h\"\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:1: mqtt: expected a table"},
    {"password and password_env",
     "[database]\npassword = \"p\"\npassword_env = \"HOME\"\n[blocks.a]\nplugin = \"Zolder\"\n",
     "t.toml:3: database.password_env: give password or password_env, not both"},
};

// Test parameter names may contain only letters, digits and '_', so every other character becomes
// '_': "user element 101" gives "user_element_101". The names within each table are distinct, as
// these names must be.
std::string CaseName(const ::testing::TestParamInfo<FileCase>& param) {
  std::string n = param.param.name;
  for (char& ch : n) {
    // The cast to unsigned char keeps isalnum defined for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

class ParseCase : public ::testing::TestWithParam<FileCase> {};

// A good file must parse without throwing. A bad one must throw a DiagramError whose message
// contains the case's fragment, wherever in the message it appears.
TEST_P(ParseCase, GetsItsError) {
  const FileCase& c = GetParam();
  if (*c.error == '\0') {
    EXPECT_NO_THROW(ParseDiagram(c.text, "t.toml"));
    return;
  }
  try {
    ParseDiagram(c.text, "t.toml");
    // FAIL returns at once, so a missing error is reported once and nothing after it runs.
    FAIL() << "no error, expected " << c.error;
  } catch (const DiagramError& e) {
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ParseCase, ::testing::ValuesIn(kParseCases), CaseName);

// Builds the long inputs below by repeating part n times; n of 0 gives an empty string.
std::string Repeat(std::string_view part, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += part;
  return s;
}

// Files on either side of the size and nesting bounds. The parser recurses
// per level, so deep ones must be refused before it runs (a 40 KB dotted key
// overflowed the stack); dots and brackets in strings, comments and numbers
// count for nothing.
TEST(Diagram, HostileFilesAreRefusedWithTheirLine) {
  // Every case uses this block, so a file with nothing wrong in its depth or size still parses.
  const std::string block = "[blocks.a]\nplugin = \"Zolder\"\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a part of the message; "" for a good file
  };
  const Case cases[] = {
      {"header of 32 dots parses", block + "[blocks.a.x" + Repeat(".x", 30) + "]\n",
       "t.toml:3: blocks.a.x: unknown key"},
      {"header of 33 dots", block + "[blocks.a.x" + Repeat(".x", 31) + "]\n",
       "t.toml:3: nested deeper than 32 levels"},
      {"array of tables header", block + "[[blocks.a.x" + Repeat(".x", 31) + "]]\n",
       "t.toml:3: nested deeper than 32 levels"},
      {"40 KB dotted key", Repeat("a.", 20000) + "a = 1\n" + block,
       "t.toml:1: nested deeper than 32 levels"},
      {"40 KB header", Repeat("\n", 4) + "[" + Repeat("a.", 20000) + "a]\n",
       "t.toml:5: nested deeper than 32 levels"},
      {"dotted key with blanks", block + Repeat("x . ", 33) + "x = 1\n",
       "t.toml:3: nested deeper than 32 levels"},
      {"table, key and arrays 32 deep parse",  // blocks.a: 1, user.1: 1, 30 brackets
       block + "user.1 = " + Repeat("[", 30) + Repeat("]", 30) + "\n",
       "t.toml:3: blocks.a.user.1: expected a number"},
      {"table, key and arrays 33 deep",
       block + "user.1 = " + Repeat("[", 31) + Repeat("]", 31) + "\n",
       "t.toml:3: nested deeper than 32 levels"},
      {"arrays 20000 deep", block + "user.1 = " + Repeat("[", 20000) + Repeat("]", 20000),
       "t.toml:3: nested deeper than 32 levels"},
      {"inline tables 33 deep", block + "settings = " + Repeat("{a=", 33) + "1" + Repeat("}", 33),
       "t.toml:3: nested deeper than 32 levels"},
      {"dotted key after a comma in an inline table",
       block + "settings = {Port = 1, " + Repeat("b.", 32) + "b = 2}\n",
       "t.toml:3: nested deeper than 32 levels"},
      {"levels over several lines", block + "user.1 = [\n" + Repeat("[\n", 32) + Repeat("]\n", 33),
       "t.toml:33: nested deeper than 32 levels"},
      {"dots and brackets in strings and comments count for nothing",
       block + "location = \"" + Repeat(".[{", 300) + "\"\ntable = '" + Repeat("a.", 300) +
           "'\nsensor = \"\"\"\n" + Repeat("[.\n", 300) + "\"\"\"\ninterval = '''" +
           Repeat("{.", 300) + "'''\n# " + Repeat("[a.", 300) + "\n[blocks.b] # [" +
           Repeat("a.", 300) + "\nplugin = \"Loods\"\n",
       ""},
      {"an escaped quote does not end a string",
       block + "location = \"\\\"" + Repeat("a.", 100) + "\"\n", ""},
      {"floats in an array are values", block + "user.1 = [" + Repeat("1.5, ", 100) + "1.5]\n",
       "t.toml:3: blocks.a.user.1: expected a number"},
      {"over 1 MiB", block + Repeat("# a comment line of forty characters...\n", 27000),
       "t.toml:26216: the file goes on past 1 MiB"},
      {"19-digit user element", block + "user.9999999999999999999 = 1\n",
       "t.toml:3: blocks.a.user.9999999999999999999: out of range"},
      {"20-digit input", block + "inputs.18446744073709551617 = 1\n",
       "t.toml:3: blocks.a.inputs.18446744073709551617: out of range"},
      {"19-digit instance", block + "instance = 9999999999999999999\n", "t.toml:3:"},
      {"19-digit user value", block + "user.5 = 9999999999999999999\n", "t.toml:3:"},
  };
  // Both outcomes use EXPECT, so every case runs and reports by its name even after another has
  // failed.
  for (const Case& c : cases) {
    try {
      ParseDiagram(c.text, "t.toml");
      EXPECT_EQ(c.error, "") << c.name << ": no error";
    } catch (const DiagramError& e) {
      EXPECT_NE(c.error, "") << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(Diagram, KeepsFileOrderAndValues) {
  // Blocks come in file order (zz before aa), not sorted by name. "500ms" gives 500, a bare number
  // counts seconds, so 2 gives 2000, and the state file's name replaces ".toml" with ".state.toml"
  // in the same directory.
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
  // Exactly two texts: the shared host on $Ip and the block's own database name on $Serv.
  EXPECT_EQ(meter, (std::vector<std::string>{"$Ip=10.0.0.2", "$Serv=meter"}));
}

// The password from the environment lands on the block's $Pwd input, for the
// shared database and for a block's own.
TEST(Diagram, PasswordFromTheEnvironment) {
#if defined(_WIN32)
  // Windows has no setenv, so _putenv_s sets the variable there.
  _putenv_s("TAMRIX_TEST_PASSWORD", "from-env");
#else
  setenv("TAMRIX_TEST_PASSWORD", "from-env", 1);
#endif
  const Diagram d = ParseDiagram(
      "[database]\nuser = \"u\"\npassword_env = \"TAMRIX_TEST_PASSWORD\"\n"
      "[blocks.a]\nplugin = \"Zolder\"\n"
      "[blocks.b]\nplugin = \"Zolder\"\ndatabase.password = \"own\"\n",
      "t.toml");
  // Gives the text bound to $Pwd, or "(none)" when the block has none.
  auto pwd = [](const BlockSpec& b) {
    for (const TextSpec& t : b.texts) {
      if (t.pins.front() == "$Pwd") return t.text;
    }
    return std::string("(none)");
  };
  ASSERT_EQ(d.blocks.size(), 2u);
  EXPECT_EQ(pwd(d.blocks[0]), "from-env");
  // The block's own database.password wins over the shared password from the environment.
  EXPECT_EQ(pwd(d.blocks[1]), "own");
}

// [mqtt]: the defaults, TLS's port, the password from the environment; none
// without the table.
// The service's EnvironmentFile as systemd reads it, for --env-file.
TEST(EnvironmentFile, ReadsAsSystemdDoes) {
  // Comment lines begin with '#' or ';'. Blanks around the name and the value are trimmed, double
  // quotes take backslash escapes and may span lines, single quotes are literal, and a backslash
  // at the end of a line joins the next line without adding a blank. A '#' after a value is part
  // of it.
  struct Case {
    const char* text;
    EnvironmentVariables want;
  };
  const Case cases[] = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n; comment\n\n  A = spaced  \n", {{"A", "spaced"}}},
      {"A=\"quoted \\\"x\\\" \\\\ \"\n", {{"A", "quoted \"x\" \\ "}}},
      {"A='single $HOME \\n'\n", {{"A", "single $HOME \\n"}}},
      {"A=first \\\nsecond\nB=2", {{"A", "first second"}, {"B", "2"}}},
      {"A=\"two\nlines\"\n", {{"A", "two\nlines"}}},
      {"A=\n", {{"A", ""}}},
      {"A=x # not a comment\n", {{"A", "x # not a comment"}}},
  };
  for (const Case& c : cases) {
    EnvironmentVariables got;
    std::string error;
    EXPECT_TRUE(ParseEnvironmentFile(c.text, got, error)) << c.text << ": " << error;
    EXPECT_EQ(got, c.want) << c.text;
  }
  // The error gives the line number first. A name must begin with a letter, and an "export" prefix
  // is not accepted.
  const std::pair<const char*, const char*> bad[] = {
      {"A=1\nno assignment\n", "2: expected NAME=VALUE"},
      {"1A=x\n", "1: expected NAME=VALUE"},
      {"A=\"open\n", "1: A: the quote is not closed"},
      {"export A=1\n", "1: expected NAME=VALUE"},
  };
  for (const auto& [text, want] : bad) {
    EnvironmentVariables got;
    std::string error;
    EXPECT_FALSE(ParseEnvironmentFile(text, got, error)) << text;
    EXPECT_EQ(error, want) << text;
  }
}

// Without [mqtt] the diagram has no MQTT settings. With only a host, the port is 1883 and the
// prefixes are "tamrix" and "homeassistant". Giving ca_file without a port moves the default port
// to 8883, while an explicit port is kept.
TEST(Diagram, MqttSettings) {
#if defined(_WIN32)
  _putenv_s("TAMRIX_TEST_MQTT_PASSWORD", "s3cret");
#else
  setenv("TAMRIX_TEST_MQTT_PASSWORD", "s3cret", 1);
#endif
  const std::string blocks = "[blocks.a]\nplugin = \"Zolder\"\n";
  EXPECT_FALSE(ParseDiagram(blocks, "t.toml").mqtt);
  const Diagram plain = ParseDiagram("[mqtt]\nhost = \"192.168.1.10\"\n" + blocks, "t.toml");
  ASSERT_TRUE(plain.mqtt);
  EXPECT_EQ(plain.mqtt->host, "192.168.1.10");
  EXPECT_EQ(plain.mqtt->port, 1883);
  EXPECT_EQ(plain.mqtt->topic_prefix, "tamrix");
  EXPECT_EQ(plain.mqtt->discovery_prefix, "homeassistant");
  EXPECT_EQ(plain.mqtt->user, "");
  EXPECT_EQ(plain.mqtt->password, "");
  EXPECT_EQ(plain.mqtt->ca_file, "");
  const Diagram full = ParseDiagram(
      "[mqtt]\nhost = \"broker\"\nuser = \"house\"\npassword_env = \"TAMRIX_TEST_MQTT_PASSWORD\"\n"
      "topic_prefix = \"house/solar\"\ndiscovery_prefix = \"\"\nca_file = \"/etc/ca.crt\"\n" +
          blocks,
      "t.toml");
  ASSERT_TRUE(full.mqtt);
  EXPECT_EQ(full.mqtt->port, 8883);  // TLS's port when none is given
  EXPECT_EQ(full.mqtt->user, "house");
  EXPECT_EQ(full.mqtt->password, "s3cret");
  EXPECT_EQ(full.mqtt->topic_prefix, "house/solar");
  EXPECT_EQ(full.mqtt->discovery_prefix, "");
  EXPECT_EQ(full.mqtt->ca_file, "/etc/ca.crt");
  const Diagram tls_port = ParseDiagram(
      "[mqtt]\nhost = \"b\"\nport = 1884\nca_file = \"/etc/ca.crt\"\n" + blocks, "t.toml");
  EXPECT_EQ(tls_port.mqtt->port, 1884);
}

// The suffixes are ms, s, m and h, and a bare number counts seconds, so "1.5" gives 1500. Anything
// above a day, a sign, an exponent, a decimal comma, or a unit without a number is refused.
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
  // Only plain digits inside the range pass. "-1" fails on the range 0 to 100, "+4" on its sign,
  // and "1.0" on its point.
  for (const char* bad : {"", "abc", "4 2", "+4", "101", "-1", "1.0", "-", "--1"}) {
    EXPECT_FALSE(ParseInteger(bad, 0, 100)) << bad;
  }
}

// Numbers of 19 and more digits: the whole range of a long long is taken,
// anything past it refused, never wrapped into range.
TEST(Diagram, IntegersNeverWrap) {
  constexpr long long kMin = std::numeric_limits<long long>::min();
  constexpr long long kMax = std::numeric_limits<long long>::max();
  struct Case {
    const char* text;
    long long lo, hi;
    std::optional<long long> want;
  };
  // Leading zeros count toward the digit limit: "0000000000000000042" has 19 digits and gives 42,
  // while one more zero is refused although the value is the same.
  const Case cases[] = {
      {"9223372036854775807", kMin, kMax, kMax},
      {"-9223372036854775808", kMin, kMax, kMin},
      {"9223372036854775808", kMin, kMax, std::nullopt},
      {"-9223372036854775809", kMin, kMax, std::nullopt},
      {"9999999999999999999", kMin, kMax, std::nullopt},
      {"9999999999999999999", 1, 1000000000000LL, std::nullopt},
      {"-9999999999999999999", kMin, 0, std::nullopt},
      {"18446744073709551617", 0, kMax, std::nullopt},  // 1 after wrapping in 64 bits
      {"0000000000000000042", 0, 100, 42},
      {"00000000000000000042", 0, 100, std::nullopt},  // more digits than a long long has
      {"65535", 1, 65535, 65535},
      {"65536", 1, 65535, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInteger(c.text, c.lo, c.hi), c.want) << c.text;
}

// The schedule after a step: the block's own grid, the periods that went by skipped.
TEST(Schedule, LateBlocksKeepTheirGridAndSkipWhatTheyMissed) {
  using std::chrono::milliseconds;
  // The step was due an hour into the clock's range, and every offset below is measured from that
  // point.
  const Clock::time_point due = Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    long long period_ms;
    long long now_ms;  // when the step ended, from when it was due
    long long next_ms;
    long long missed;
  };
  // Worked rule: missed is the number of whole periods from due to now (0 if now is before due),
  // and next is due + (missed + 1) periods. A 15 s step on a 5 s period misses 3 and is next due
  // at 20 s. A period of 0 is due at once, at now.
  const Case cases[] = {
      {1000, 5, 1000, 0},                  // on time
      {1000, 999, 1000, 0},                // just in time for the next
      {1000, 1000, 2000, 1},               // the next point went by as the step ended
      {1000, 1001, 2000, 1},               // a period late: the next point, not at once
      {5000, 15000, 20000, 3},             // a 15 s step, 5 s period: three skipped
      {5000, 15200, 20000, 3},             //
      {5000, 4999, 5000, 0},               //
      {200, 3600000, 3600200, 18000},      // an hour behind
      {1000, -3, 1000, 0},                 // ended before it was due (a clock step)
      {0, 7, 7, 0},                        // as fast as it goes: due at once
      {86400000, 86400001, 172800000, 1},  // the longest period
  };
  for (const Case& c : cases) {
    const NextDue n = Reschedule(due, milliseconds(c.period_ms), due + milliseconds(c.now_ms));
    EXPECT_EQ(n.due - due, milliseconds(c.next_ms)) << c.period_ms << " " << c.now_ms;
    EXPECT_EQ(n.missed, c.missed) << c.period_ms << " " << c.now_ms;
  }
  // Wherever a step ends: due next after it, on the grid, within a period.
  std::mt19937 random(12345);
  for (int i = 0; i < 2000; ++i) {
    // Periods from 1 µs to 5 s, and ends of up to 60 s after due.
    const auto period = std::chrono::microseconds(1 + random() % 5000000);
    const auto now = due + std::chrono::microseconds(random() % 60000000);
    const NextDue n = Reschedule(due, period, now);
    // Next due strictly after now, at most one period ahead, on due's grid, and exactly missed + 1
    // periods from due.
    ASSERT_GT(n.due, now);
    ASSERT_LE(n.due - now, period);
    ASSERT_EQ((n.due - due) % period, Clock::duration::zero());
    ASSERT_EQ((n.due - due) / period, n.missed + 1);
  }
}

// What a long step waited for, from the lines its block wrote in it.
TEST(StepCause, NamesWhatTheStepWaitedFor) {
  struct Case {
    std::vector<std::string> lines;
    std::string instance, database, want;
  };
  // Only lines of the given instance count ("[12]" is not "[2]"). Log lines name the database and
  // poll or reading lines the device. A timeout kind gives "did not answer", and any other kind
  // gives the text after the address. When the log line has no address, as with "no answer from
  // the server", the database argument is used. Causes are joined by ", ", each once, in the order
  // they came.
  const std::vector<Case> cases = {
      {{"Tesmora [2]: log timeout: cannot connect to 127.0.0.1:3306: Connect timed out; the row "
        "is kept "
        "in the spool"},
       "2",
       "127.0.0.1:3306",
       "database 127.0.0.1:3306 did not answer"},
      // Connected, but no greeting: the address comes from the block's texts.
      {{"Loods [1]: log timeout: no answer from the server in time, or the connection was closed"},
       "1",
       "nas.local:3307",
       "database nas.local:3307 did not answer"},
      {{"Zolder [1]: log: ERROR 1045 (28000): Access denied for user 'pv'@'x' (using password: "
        "YES)"},
       "1",
       "10.0.0.5:3306",
       "database 10.0.0.5:3306: ERROR 1045 (28000): Access denied for user 'pv'@'x' (using "
       "password: YES)"},
      {{"Zolder [1]: poll timeout: 192.168.1.30:8899: no reply within 2000 ms"},
       "1",
       ":",
       "device 192.168.1.30:8899 did not answer"},
      {{"Tesmora [3]: reading timeout: 192.168.1.40:2000: receive: No telegram end within 6000 "
        "ms"},
       "3",
       ":",
       "device 192.168.1.40:2000 did not answer"},
      {{"Tesmora [3]: reading timeout: 192.168.1.40:2000: connect: Connect timed out"},
       "3",
       ":",
       "device 192.168.1.40:2000 did not answer"},
      {{"Zolder [1]: poll: 192.168.1.30:8899: Connection refused"},
       "1",
       ":",
       "device 192.168.1.30:8899: Connection refused"},
      // The kind says whether a wait ran out, not words in the text: a size limit is no time-out.
      {{"Tesmora [3]: reading: 192.168.1.40:2000: receive: No telegram end within 16379 bytes"},
       "3",
       ":",
       "device 192.168.1.40:2000: receive: No telegram end within 16379 bytes"},
      // Both, once each, in the order they came.
      {{"Loods [4]: poll timeout: 10.0.0.9:8899: no reply within 2000 ms",
        "Loods [4]: log timeout: cannot connect to 10.0.0.2:3306: Connect timed out",
        "Loods [4]: log timeout: cannot connect to 10.0.0.2:3306: Connect timed out"},
       "4",
       "10.0.0.2:3306",
       "device 10.0.0.9:8899 did not answer, database 10.0.0.2:3306 did not answer"},
      // Another block's lines, and lines of no device or database, say nothing.
      {{"Tesmora [12]: log timeout: cannot connect to 127.0.0.1:3306: Connect timed out",
        "Tesmora [2]: hint: the meter sends DSMR 5 telegrams: tick 'DSMR 4/5: gas and CRC' to read "
        "its "
        "gas and check its CRC",
        "trace probe: falling edge 2"},
       "2",
       "127.0.0.1:3306",
       ""},
      {{}, "1", "127.0.0.1:3306", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StepCause(c.lines, c.instance, c.database), c.want);
}

// A runner with the real plug-ins, its view going nowhere visible.
struct Bound {
  // Members are built in declaration order, so the sink exists before the view, and the view
  // before the runner that reports to it.
  std::FILE* sink = std::tmpfile();
  View view{ViewMode::kLog, sink, "test"};
  Runner runner{view};
  Diagram diagram;
  ~Bound() {
    if (sink != nullptr) std::fclose(sink);
  }
  // Each call replaces the kept diagram. The plug-ins line goes first, each block is resolved
  // against the diagram's plug-in directory and path, and errors from parsing or from binding
  // reach the caller as DiagramError.
  void Add(const std::string& text) {
    diagram = ParseDiagram(kPlugins + text, "t.toml");
    for (const BlockSpec& b : diagram.blocks) {
      runner.Add(b, ResolvePlugin(b.plugin, diagram.plugin_dir, diagram.path, b.origin), nullptr);
    }
  }
};

// Line numbers here are one above the case text because of kPlugins. When a setting name is
// unknown, the message lists the plug-in's settings in dialog order, whatever the type of the
// value given.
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
    {"unknown meter setting", "[blocks.a]\nplugin = \"Tesmora\"\nsettings.Gas = true\n",
     "Tesmora has no setting \"Gas\" (IPadres1, Port, ReadTimeOut, ConnTimeOut, IPadres2, "
     "IPadres3, IPadres4, address, SQL, DSMRCheckBox)"},
    // A wrong name is named as such, whatever its value, with the settings there are.
    {"unknown setting as a check box", "[blocks.a]\nplugin = \"Zolder\"\nsettings.Foo = true\n",
     "t.toml:4: blocks.a.settings.Foo: Zolder has no setting \"Foo\" (Inverter, Ipadres1, Port, "},
    {"unknown setting of the meter", "[blocks.a]\nplugin = \"Tesmora\"\nsettings.Foo = false\n",
     "Tesmora has no setting \"Foo\" ("},
    {"address as a check box", "[blocks.a]\nplugin = \"Zolder\"\nsettings.address = true\n",
     "blocks.a.settings.address: expected an IPv4 address"},
    {"good inverter", "[blocks.a]\nplugin = \"Loods\"\nsettings.address = \"127.0.0.1\"\n", ""},
    {"good meter", "[blocks.a]\nplugin = \"Tesmora\"\nsettings.ReadTimeOut = 2000\n", ""},
};

class BindCase : public ::testing::TestWithParam<FileCase> {};

// Like the parse cases, but the text goes through Bound, so binding it to the real plug-in must
// fail or pass too.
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

// Formats a stored element with '.' as the decimal mark. at() throws std::out_of_range for a
// missing block or element.
std::string Value(const DiagramState& s, const std::string& block, std::size_t element) {
  return std::string(block::NumberText(s.at(block).at(element), '.').view());
}

// A device's address may be a host name: looked up at each start into the
// four address elements, with a line saying what it stands for; a name the
// resolver does not know leaves the block without an address, and says so.
TEST(DeviceAddress, AHostNameIsLookedUpAtEachStart) {
  struct Case {
    std::string plugin, address;
    // Zolder's address elements are 28 to 31, and Tesmora's are 42, 44, 46 and 48.
    std::size_t first, step;  // the four address elements: first, first + step, ...
    std::string numbers;      // "a.b.c.d" stored
    std::string note;         // "" for none
    std::string warning;      // "" for none
  };
  const std::vector<Case> cases = {
      {"Zolder", "localhost", 28, 1, "127.0.0.1", "address localhost is 127.0.0.1", ""},
      {"Tesmora", "localhost", 42, 2, "127.0.0.1", "address localhost is 127.0.0.1", ""},
      {"Loods", "127.0.0.1", 28, 1, "127.0.0.1", "", ""},
      {"Zolder", "no-such-host.invalid", 28, 1, "0.0.0.0", "",
       "a: address no-such-host.invalid not found ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.address);
    Bound b;
    b.Add("[blocks.a]\nplugin = \"" + c.plugin + "\"\nsettings = { address = \"" + c.address +
          "\", Port = 8899 }\n");
    const DiagramState state = b.runner.State();
    std::string numbers;
    for (std::size_t i = 0; i < 4; ++i)
      numbers += (i ? "." : "") + Value(state, "a", c.first + i * c.step);
    EXPECT_EQ(numbers, c.numbers);
    const auto notes = b.runner.Notes();
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      // A lookup gives exactly one note, paired with the block's name.
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].first, "a");
      EXPECT_EQ(notes[0].second, c.note);
    }
    bool warned = false;
    // warned becomes true only if some warning starts with the expected text, and no warning may
    // be expected when none was.
    for (const std::string& w : b.runner.Warnings())
      warned = warned || (!c.warning.empty() && w.starts_with(c.warning));
    EXPECT_EQ(warned, !c.warning.empty());
  }
}

// Blocks of Loods share its status in the module, and blocks of Tesmora the
// log's: a diagram with two is warned.
TEST(Warnings, TwoBlocksOfLoodsShareTheirStatus) {
  const std::string loods = "plugin = \"Loods\"\nsettings = { Inverter = 1, Port = 8899 }\n";
  const std::string zolder = "plugin = \"Zolder\"\nsettings = { Inverter = 1, Port = 8899 }\n";
  const std::string meter = "plugin = \"Tesmora\"\nsettings = { Port = 2000 }\n";
  struct Case {
    std::string diagram;
    std::string warning;  // "" for none
  };
  // Only Loods and Tesmora blocks share a status. The warning names the sharing blocks in file
  // order, skipping others: a, c and d, but not the Zolder block b. Mixed plug-ins with one block
  // each give no warning.
  const std::vector<Case> cases = {
      {"[blocks.a]\n" + loods + "[blocks.b]\n" + loods,
       "a, b: 2 blocks of Loods share its status, kept in the plug-in: one inverter's \"*** "
       "Connection Failed ***\" shows on the others too. For several inverters use Zolder (each "
       "block keeps its own status)"},
      {"[blocks.a]\n" + loods + "[blocks.b]\n" + zolder + "[blocks.c]\n" + loods + "[blocks.d]\n" +
           loods,
       "a, c, d: 3 blocks of Loods share its status"},
      {"[blocks.a]\n" + loods + "[blocks.b]\n" + zolder, ""},
      {"[blocks.a]\n" + zolder + "[blocks.b]\n" + zolder, ""},
      {"[blocks.m]\n" + meter + "[blocks.n]\n" + meter,
       "m, n: 2 blocks of Tesmora share its status, kept in the plug-in: one meter's \"**** SQL "
       "dataBase Not Online **** \" shows on the others too"},
      {"[blocks.m]\n" + meter + "[blocks.a]\n" + zolder, ""},
  };
  for (const Case& c : cases) {
    Bound b;
    b.Add(c.diagram);
    std::vector<std::string> shared;
    for (const std::string& w : b.runner.Warnings()) {
      if (w.find("share its status") != std::string::npos) shared.push_back(w);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(shared.empty()) << c.diagram;
    } else {
      // Exactly one shared-status warning per diagram; the rest of its text after the prefix may
      // go on.
      ASSERT_EQ(shared.size(), 1u) << c.diagram;
      EXPECT_EQ(shared[0].substr(0, c.warning.size()), c.warning);
    }
  }
}

TEST(DeviceAddress, HostNamesAreToldFromAddresses) {
  // Letters, digits, dots and hyphens make a host name, and "10.0.0.x" counts as one since it is
  // not all numbers.
  for (const char* name : {"localhost", "shed-logger", "p1.fritz.box", "10.0.0.x", "a"})
    EXPECT_TRUE(IsHostName(name)) << name;
  // Dotted numbers are not names, whether they are complete, short or have an octet above 255. A
  // leading '-' or '.', a blank, an underscore and non-ASCII bytes are refused too.
  for (const char* text :
       {"", "192.168.1.20", "1.2.3", "1.2.3.256", "-x", ".x", "a b", "x_y", "caf\xc3\xa9"})
    EXPECT_FALSE(IsHostName(text)) << text;
}

TEST(Settings, ByNameGiveTheDialogsElementsAndTheRequestFrame) {
  Bound b;
  // readtimeout, written in lower case, still binds to ReadTimeOut, so setting names match
  // whatever their case.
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
  // Roof: address in 28 to 31, Port in 32, Inverter in 34, SQL true as 1 in 53, ConnTimeOut in 54,
  // FreezeTimeOut in 55, and the instance, 7, in 100.
  for (const auto& [e, v] : roof) EXPECT_EQ(Value(s, "roof", e), v) << "element " << e;
  // The request the dialog's OK stores for serial 602574901 (0x23EA9035):
  // 68 02 40 30, the serial LSB first twice, 01 00, check byte, 16.
  const int frame[16] = {104, 2, 64, 48, 53, 144, 234, 35, 53, 144, 234, 35, 1, 0, 23, 22};
  // The 16 frame bytes occupy elements 35 to 50, one byte per element.
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(Value(s, "roof", 35 + i), std::to_string(frame[i])) << "element " << 35 + i;
  }
  const std::vector<std::pair<std::size_t, const char*>> meter = {
      {42, "10"},   {44, "0"},    {46, "0"}, {48, "9"}, {50, "2000"},
      {39, "4000"}, {40, "5000"}, {51, "1"}, {100, "2"}};
  // Meter: the address octets go in every second element from 42 to 48, Port in 50, ReadTimeOut in
  // 39, ConnTimeOut in 40, and the raw user element 51 as given.
  for (const auto& [e, v] : meter) EXPECT_EQ(Value(s, "meter", e), v) << "element " << e;
}

TEST(Settings, UselessOnesGetWarnings) {
  struct Case {
    const char* block;
    const char* warning;  // "" when none is expected
  };
  // 250 ms is the lowest FreezeTimeOut without a warning: 249 warns, and the last case, with
  // address, port and 250, must give no warning at all.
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
      // The warnings are joined so the fragment may sit anywhere in any of them.
      EXPECT_NE(all.find(c.warning), std::string::npos) << c.block << "\ngot: " << all;
    }
  }
}

TEST(State, RoundTrip) {
  const std::string path = ::testing::TempDir() + "/state_round_trip.state.toml";
  DiagramState s;
  // The values cover a fraction, a negative, a number beyond 64-bit integers, and a block name
  // with quotes that the file must escape.
  s["roof"] = {{28, 192}, {55, 0.25L}, {60, -3}, {61, 1e20L}, {100, 1}};
  s["a block \"quoted\""] = {{0, 7}};
  std::string error;
  ASSERT_TRUE(SaveState(path, s, error)) << error;
  const DiagramState back = LoadState(path);
  ASSERT_EQ(back.size(), 2u);
  for (const auto& [block, values] : s) {
    for (const auto& [e, v] : values) {
      // Values are compared through the same NumberText formatting, not as long doubles.
      EXPECT_EQ(Value(back, block, e), std::string(block::NumberText(v, '.').view()));
    }
  }
  // A second save replaces the first whole and leaves nothing else beside it.
  s.erase("roof");
  ASSERT_TRUE(SaveState(path, s, error)) << error;
  EXPECT_EQ(LoadState(path).size(), 1u);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // Besides the state file itself, no file in the folder may begin with "state_round_trip" after
  // two saves.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("state_round_trip", 0) != 0 || name == "state_round_trip.state.toml")
        << name;
  }
  // The stream is temporary, so the file is written and closed before LoadState reads it. User
  // element 101 is outside 0 to 100, as in diagrams.
  std::ofstream(path) << "[roof.user]\n101 = \"1\"\n";
  EXPECT_THROW(LoadState(path), DiagramError);
  std::remove(path.c_str());
}

// The last published totals ride along in the state file; one written before
// them loads as it always did.
TEST(State, PublishedTotalsRoundTrip) {
  const std::string path = ::testing::TempDir() + "/state_totals.state.toml";
  DiagramState s;
  s["meter"] = {{100, 2}};
  const PublishedTotals totals = {
      {"meter", {{"energy_delivered_tariff1", {"4.426", "2026-06-21"}}}},
      {"roof \"top\"", {{"energy_today", {"18.40", "2026-06-21"}}, {"energy_total", {"12.5", ""}}}},
  };
  std::string error;
  // The totals are an optional argument to SaveState, as they are to LoadState.
  ASSERT_TRUE(SaveState(path, s, error, &totals)) << error;
  PublishedTotals back;
  const DiagramState state = LoadState(path, &back);
  EXPECT_EQ(back, totals);
  EXPECT_EQ(Value(state, "meter", 100), "2");
  EXPECT_EQ(LoadState(path).size(), 2u);  // the totals' blocks too, with no user values

  std::ofstream(path, std::ios::trunc) << "[meter.user]\n100 = \"2\"\n";
  // A file without published tables adds no totals for its block.
  PublishedTotals none = {{"x", {}}};
  EXPECT_EQ(Value(LoadState(path, &none), "meter", 100), "2");
  EXPECT_EQ(none.count("meter"), 0u);

  std::ofstream(path, std::ios::trunc)
      << "[meter.published]\nenergy_total = { value = \"1\", colour = \"red\" }\n";
  try {
    LoadState(path, &none);
    ADD_FAILURE() << "no error";
  } catch (const DiagramError& e) {
    // Published entries take only known keys, and the error names the file's line and the full key
    // path.
    EXPECT_NE(std::string(e.what()).find(":2: meter.published.energy_total.colour: unknown key"),
              std::string::npos)
        << e.what();
  }
  std::remove(path.c_str());
}

// The state file keeps to the same bounds as the diagram, with its own name and line.
TEST(State, HostileFilesAreRefused) {
  const std::string path = ::testing::TempDir() + "/state_hostile.state.toml";
  const std::pair<std::string, std::string> cases[] = {
      {"[roof.user]\n1 = \"2\"\n[" + Repeat("a.", 20000) + "a]\n", ":3: nested deeper"},
      {"[roof.user]\n" + Repeat("1 = \"2\"\n", 300000), ":131072: the file goes on past 1 MiB"},
      {"[roof.user]\n9999999999999999999 = \"2\"\n",
       ":2: roof.user.9999999999999999999: out of range"},
  };
  for (const auto& [text, error] : cases) {
    // Binary mode keeps the byte count, and with it the line where 1 MiB is crossed, the same on
    // every platform.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    try {
      LoadState(path);
      ADD_FAILURE() << "no error, expected " << error;
    } catch (const DiagramError& e) {
      // The message begins with the state file's path, then the line.
      EXPECT_NE(std::string(e.what()).find(path + error), std::string::npos) << e.what();
    }
  }
  std::remove(path.c_str());
}

long long OwnProcessId() {
#if defined(_WIN32)
  // Windows spells the call _getpid.
  return ::_getpid();
#else
  return ::getpid();
#endif
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // Byte by byte in binary mode, so an empty file gives "".
  for (char c; in.get(c);) text += c;
  return text;
}

// One holder at a time, named by its process id; once let go, the next one gets it.
TEST(StateLock, OneHolderAtATimeNamedByItsProcessId) {
  const std::string state = ::testing::TempDir() + "/state_lock.state.toml";
  const std::string pid = std::to_string(OwnProcessId());
  std::string error;
  auto first = StateLock::Acquire(state, error);
  ASSERT_TRUE(first) << error;
  // The lock file sits beside the state file, named with ".lock" appended, and holds the holder's
  // process id as text.
  EXPECT_EQ(first->path(), state + ".lock");
  EXPECT_EQ(std::stoll(Contents(state + ".lock")), OwnProcessId());
  auto second = StateLock::Acquire(state, error);
  // A second acquire fails while the first is held, even from the same process, and the error
  // names the holding pid.
  EXPECT_FALSE(second);
  EXPECT_NE(error.find("in use by tamrix-host process " + pid + ";"), std::string::npos) << error;
  first.reset();
  // Letting go empties the lock file but leaves it in place, which is why the test removes it at
  // the end.
  EXPECT_EQ(Contents(state + ".lock"), "");
  error.clear();
  auto third = StateLock::Acquire(state, error);
  EXPECT_TRUE(third) << error;
  third.reset();
  std::remove((state + ".lock").c_str());
}

}  // namespace
}  // namespace tamrix::host
