// The diagnostics file: each line starts with its local time in ISO 8601, and
// the file stays within its bound, its older lines kept in FILE.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/platform/diagnostics.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace tamrix::platform {
namespace {

namespace fs = std::filesystem;

void SetVariable(const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(kDiagnosticsVariable, value.c_str());
#else
  if (value.empty()) {
    ::unsetenv(kDiagnosticsVariable);
  } else {
    ::setenv(kDiagnosticsVariable, value.c_str(), 1);
  }
#endif
}

int Pid() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DiagnosticsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (fs::temp_directory_path() / ("tamrix-diagnostics-" + std::to_string(Pid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir + "/diagnostics.txt";
    SetVariable(path);
  }
  void TearDown() override {
    SetVariable("");
    fs::remove_all(dir);
  }
  std::string dir, path;
};

TEST(DiagnosticsStamp, WritesAndTakesOffTheTime) {
  struct Case {
    StampTime time;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{2026, 3, 7, 14, 5, 9, 123, 60}, "2026-03-07T14:05:09.123+01:00 "},
      {{2026, 12, 31, 23, 59, 59, 999, 0}, "2026-12-31T23:59:59.999+00:00 "},
      {{2026, 1, 1, 0, 0, 0, 0, -330}, "2026-01-01T00:00:00.000-05:30 "},
      {{2026, 6, 21, 9, 0, 0, 7, 345}, "2026-06-21T09:00:00.007+05:45 "},
  };
  for (const Case& c : cases) {
    char out[kStampLength];
    WriteStamp(c.time, out);
    EXPECT_EQ(std::string(out, kStampLength), c.text);
    EXPECT_EQ(WithoutStamp(c.text + "Zolder [1]: poll: x"), "Zolder [1]: poll: x");
  }
  // A line without a time, or with something else where it would be, stays whole.
  for (const std::string line : {"Zolder [1]: poll: 192.168.1.30:8899: Connection refused",
                                 "2026-03-07 14:05:09 x", "2026-03-07T14:05:09.123+01:00x", ""}) {
    EXPECT_EQ(WithoutStamp(line), line);
  }
}

TEST_F(DiagnosticsFile, EachLineStartsWithItsLocalTime) {
  // The stamp and these bounds may come from clocks of different grain (a
  // coarse clock lags a precise one by a tick), so a second either way is
  // allowed; a wrong zone is off by at least a quarter of an hour.
  const auto precise_now = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  const std::time_t before = precise_now();
  Diagnose("Tesmora [2]: reading: 127.0.0.1:5000: connect: Connection refused");
  Diagnose("two\nlines");
  const std::time_t after = precise_now();
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex iso(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}[+-]\d\d:\d\d )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, iso)) << lines[0];
  // The local date and time of the moment of writing.
  std::tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  t.tm_isdst = -1;
  const std::time_t written = std::mktime(&t);
  EXPECT_GE(written, before - 1);
  EXPECT_LE(written, after + 1);
  EXPECT_EQ(WithoutStamp(lines[0]),
            "Tesmora [2]: reading: 127.0.0.1:5000: connect: Connection refused");
  EXPECT_EQ(WithoutStamp(lines[1]), "two lines");
}

// Past the bound the file moves to FILE.1 (one older file, replaced each
// time) and a new one begins; no line is cut, and the newest lines are there.
TEST_F(DiagnosticsFile, StaysWithinItsBoundAndKeepsOneOlderFile) {
  const std::string filler(400, 'x');
  const std::size_t line_bytes = kStampLength + 6 + 1 + filler.size() + 1;
  const std::size_t per_file = kDiagnosticsFileMax / line_bytes;
  const std::size_t count = per_file * 2 + per_file / 2;  // two moves
  for (std::size_t i = 0; i < count; ++i) {
    char number[24];
    std::snprintf(number, sizeof number, "%06zu", i);
    Diagnose(std::string(number) + " " + filler);
  }
  ASSERT_TRUE(fs::exists(path + ".1"));
  EXPECT_FALSE(fs::exists(path + ".2"));
  EXPECT_LE(fs::file_size(path), kDiagnosticsFileMax);
  EXPECT_LE(fs::file_size(path + ".1"), kDiagnosticsFileMax);
  const auto older = Lines(path + ".1");
  const auto newer = Lines(path);
  ASSERT_EQ(older.size(), per_file);
  ASSERT_EQ(newer.size(), count - 2 * per_file);
  // One run of numbers from the older file into the newer: nothing lost or cut between them.
  std::size_t expect = per_file;
  for (const auto* lines : {&older, &newer}) {
    for (const std::string& line : *lines) {
      ASSERT_EQ(line.size(), line_bytes - 1);
      EXPECT_EQ(std::stoul(std::string(WithoutStamp(line)).substr(0, 6)), expect++);
    }
  }
  EXPECT_EQ(expect, count);
}

}  // namespace
}  // namespace tamrix::platform
