// The spool file on its own: order, what a crash, a full disk or another
// process leaves, the bound, the marker of rows possibly on the server.
#include "core/log/spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tamrix::log {
namespace {

namespace fs = std::filesystem;

std::string Row(int i) {
  return "2026-03-07 14:05:" + std::to_string(10 + i) + "\t7\t" + std::to_string(i);
}

/// One line as the spool writes it, for files made by hand.
std::string Line(std::string_view row) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x ", static_cast<unsigned>(Crc32(row)));
  return crc + std::string(row) + "\n";
}

std::string ReadAll(const std::string& path) {
  std::error_code ec;
  std::string bytes(static_cast<std::size_t>(fs::file_size(path, ec)), '\0');
  if (ec) return {};
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void WriteAll(const std::string& path, std::string_view bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Marker(const Spool& s) {
  return s.path().substr(0, s.path().size() - 5) + ".taken";
}

/// A folder of this test run's own: other builds' runs of this program may
/// work beside it.
std::string TestFolder(const std::string& name) {
#ifdef _WIN32
  const int pid = ::_getpid();
#else
  const int pid = static_cast<int>(::getpid());
#endif
  return (fs::temp_directory_path() / ("tamrix-spool-" + name + "-" + std::to_string(pid)))
      .string();
}

/// What the log does with a spool: batches sent and taken until none is
/// waiting, or `max_calls` calls of Next.
struct Drained {
  std::vector<std::string> rows;
  int calls = 0;
};
Drained Drain(Spool& s, int max_calls = 1000) {
  Drained d;
  while (!s.empty() && d.calls < max_calls) {
    const Spool::Batch b = s.Next(200);
    ++d.calls;
    if (!s.Sending(b.end)) break;
    d.rows.insert(d.rows.end(), b.rows.begin(), b.rows.end());
    if (!s.Taken(b.end)) break;
  }
  return d;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = TestFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<std::string> All(const Spool& s) { return s.Next(SIZE_MAX).rows; }
  std::string dir;
};

TEST_F(SpoolTest, RowsComeBackOldestFirstAndLeaveOnlyWhenTaken) {
  Spool s(dir, "Zolder", "PV_2026");
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.table(), "PV_2026");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Append(Row(i)));
  EXPECT_FALSE(s.empty());
  const Spool::Batch first = s.Next(2);
  EXPECT_EQ(first.rows, (std::vector<std::string>{Row(0), Row(1)}));
  ASSERT_EQ(first.ends.size(), 2u);
  EXPECT_EQ(first.ends[0], Line(Row(0)).size());
  EXPECT_EQ(first.ends[1], first.end);
  EXPECT_EQ(first.uncertain, 0u);
  EXPECT_EQ(All(s).size(), 3u);  // nothing leaves before the server took it
  ASSERT_TRUE(s.Sending(first.end));
  ASSERT_TRUE(s.Taken(first.end));
  EXPECT_EQ(All(Spool(dir, "Zolder", "PV_2026")), std::vector<std::string>{Row(2)});  // on disk
  ASSERT_TRUE(s.Taken(s.Next(10).end));
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(fs::exists(s.path()));
  EXPECT_FALSE(fs::exists(Marker(s)));
  ASSERT_TRUE(s.Append(Row(3)));  // a new file
  EXPECT_EQ(All(s), std::vector<std::string>{Row(3)});
  EXPECT_TRUE(All(Spool(dir, "Loods", "PV_2026")).empty());  // one file per plug-in and table
}

TEST_F(SpoolTest, ACutOrDamagedRowCostsOnlyThatRow) {
  Spool s(dir, "Tesmora", "P1_2026");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Append(Row(i)));
  const auto size = fs::file_size(s.path());
  fs::resize_file(s.path(), size - 5);  // a power cut while the third row was written
  EXPECT_EQ(All(s), (std::vector<std::string>{Row(0), Row(1)}));
  ASSERT_TRUE(s.Append(Row(3)));  // starts on a line of its own
  EXPECT_EQ(All(s), (std::vector<std::string>{Row(0), Row(1), Row(3)}));
  {
    std::fstream f(s.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12);  // inside the first row
    f.put('X');
  }
  EXPECT_EQ(All(s), (std::vector<std::string>{Row(1), Row(3)}));
}

// Whatever broken bytes end the file, one round of the log's loop takes the
// rows before them and clears the spool: no call spins on them.
TEST_F(SpoolTest, BrokenBytesAtTheEndArePassedOverOnce) {
  struct Case {
    const char* name;
    int rows;            // good rows first
    std::string damage;  // then these bytes
    int kept;            // rows that come back
  };
  const std::vector<Case> cases = {
      {"last row cut", 3, "", 2},
      {"3 MB without a line break", 2, std::string(3u << 20, 'x'), 2},
      {"only garbage", 0, "no crc here\n\x01\x02\xff", 0},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    Spool s(dir, "Zolder", "PV_2026");
    for (int i = 0; i < c.rows; ++i) ASSERT_TRUE(s.Append(Row(i))) << c.name;
    if (c.damage.empty()) {
      fs::resize_file(s.path(), fs::file_size(s.path()) - 3);
    } else {
      fs::create_directories(dir);
      WriteAll(s.path(), c.damage, true);
    }
    const Spool::Batch b = s.Next(200);
    EXPECT_EQ(b.end, fs::file_size(s.path())) << c.name;  // the broken bytes included
    const Drained d = Drain(s);
    EXPECT_EQ(d.calls, 1) << c.name;
    std::vector<std::string> expected;
    for (int i = 0; i < c.kept; ++i) expected.push_back(Row(i));
    EXPECT_EQ(d.rows, expected) << c.name;
    EXPECT_FALSE(fs::exists(s.path())) << c.name;
  }
}

// A "line" of megabytes is damage, skipped in pieces; the rows on either side go in.
TEST_F(SpoolTest, AnOverlongLineIsSkippedWithTheRowsAroundItKept) {
  Spool s(dir, "Zolder", "PV_2026");
  ASSERT_TRUE(s.Append(Row(0)));
  ASSERT_TRUE(s.Append(Row(1)));
  std::string junk(5u << 20, 'y');
  junk[1000] = '\0';
  WriteAll(s.path(), junk + "\n", true);
  ASSERT_TRUE(s.Append(Row(2)));
  ASSERT_TRUE(s.Append(Row(3)));
  EXPECT_EQ(All(s), (std::vector<std::string>{Row(0), Row(1), Row(2), Row(3)}));
  const Spool::Batch b = s.Next(2);
  ASSERT_TRUE(s.Taken(b.end));
  const Spool::Batch rest = s.Next(1);  // reads past the junk to the next row
  EXPECT_EQ(rest.rows, std::vector<std::string>{Row(2)});
  EXPECT_GT(rest.end - b.end, junk.size());
  EXPECT_FALSE(s.Append(std::string(Spool::kMaxLineBytes, 'z')));  // such a row is refused
}

TEST_F(SpoolTest, PastTheBoundTheOldestRowsGoAndAreCounted) {
  Spool s(dir, "Loods", "PV_2026");
  constexpr std::uint64_t kBound = 2000;
  std::uint64_t dropped = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(s.Append(Row(i), kBound));
    dropped += s.dropped();
    ASSERT_LE(fs::file_size(s.path()), kBound);
  }
  const auto rows = All(s);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), Row(199));
  EXPECT_EQ(dropped + rows.size(), 200u);  // every row kept or counted
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], Row(static_cast<int>(200 - rows.size() + i)));
  }
}

TEST_F(SpoolTest, AMarkerOfARewrittenFileCountsForNothing) {
  Spool s(dir, "Zolder", "PV_2026");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.Append(Row(i), 1500));
  ASSERT_TRUE(s.Taken(s.Next(5).end));
  const auto before = All(s);
  // The next append rewrites the file (bound): what is left starts the new file.
  for (int i = 40; i < 60; ++i) ASSERT_TRUE(s.Append(Row(i), 1500));
  const auto after = All(s);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), Row(59));
  EXPECT_NE(after.front(), before.front());
  std::ifstream in(s.path(), std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(after.size(), lines);  // read from the file's start, every row
  EXPECT_EQ(s.Next(SIZE_MAX).uncertain, 0u);
}

#ifndef _WIN32
/// The process's peak resident memory in kB, from now on (-1: not available).
long ResetPeakKb() {
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
long PeakKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
#endif

// A spool far beyond its bound (as a long outage with an old bound leaves it)
// is trimmed by streaming: every row kept or counted, memory a few MB.
TEST_F(SpoolTest, TrimmingAHugeSpoolStreams) {
  Spool s(dir, "Zolder", "PV_2026");
  constexpr int kRows = 3'500'000;  // about 170 MB
  constexpr std::uint64_t kBound = 24u << 20;
  const auto BigRow = [](int i) {
    return "2026-01-01 00:00:00\t7\t" + std::to_string(i) + "\t1.5\t2.5";
  };
  ASSERT_TRUE(s.Append(BigRow(0)));  // the file and its marker; the rest written fast
  {
    std::ofstream out(s.path(), std::ios::binary | std::ios::app);
    std::string chunk;
    for (int i = 1; i < kRows; ++i) {
      chunk += Line(BigRow(i));
      if (chunk.size() > (1u << 20) || i + 1 == kRows) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.clear();
      }
    }
    ASSERT_TRUE(out.good());
  }
  ASSERT_GT(fs::file_size(s.path()), 150u << 20);
  ASSERT_TRUE(s.Taken(Line(BigRow(0)).size()));  // one row already on the server
#ifndef _WIN32
  const long before = ResetPeakKb();
#endif
  ASSERT_TRUE(s.Append(BigRow(kRows), kBound));
#ifndef _WIN32
  const long peak = PeakKb();
  if (before > 0 && peak > 0) {
    EXPECT_LT(peak - before, 16 * 1024)
        << "peak resident memory grew by " << (peak - before) << " kB";
  } else {
    std::printf("peak resident memory not readable here: not checked\n");
  }
#endif
  const std::uint64_t size = fs::file_size(s.path());
  EXPECT_LE(size, kBound / 4 * 3);
  EXPECT_GT(size, kBound / 2);
  // Counted without reading the rows into memory: every line of the new file is a row.
  std::ifstream in(s.path(), std::ios::binary);
  std::string first;
  std::getline(in, first);
  std::uint64_t kept = 1;
  std::vector<char> buffer(1u << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    kept +=
        static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + in.gcount(), '\n'));
  }
  EXPECT_EQ(s.dropped() + kept,
            static_cast<std::uint64_t>(kRows));  // minus the taken one, plus the new
  EXPECT_EQ(first + "\n", Line(BigRow(static_cast<int>(s.dropped()) + 1)));
  const Spool::Batch b = s.Next(1);
  EXPECT_EQ(b.rows, std::vector<std::string>{BigRow(static_cast<int>(s.dropped()) + 1)});
  EXPECT_EQ(b.uncertain, 0u);
}

TEST_F(SpoolTest, SentRowsWithoutAnAnswerComeBackUncertain) {
  Spool s(dir, "Zolder", "PV_2026");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.Append(Row(i)));
  const Spool::Batch sent = s.Next(3);
  ASSERT_TRUE(s.Sending(sent.end));
  // The process ends here (crash, timeout): the next one learns it.
  Spool again(dir, "Zolder", "PV_2026");
  Spool::Batch b = again.Next(10);
  EXPECT_EQ(b.rows.size(), 5u);
  EXPECT_EQ(b.uncertain, 3u);
  EXPECT_EQ(again.Next(2).uncertain, 2u);
  ASSERT_TRUE(again.Taken(b.ends[1]));  // two found on the server
  EXPECT_EQ(again.Next(10).uncertain, 1u);
  ASSERT_TRUE(again.Taken(b.ends[2]));
  b = again.Next(10);
  EXPECT_EQ(b.rows, (std::vector<std::string>{Row(3), Row(4)}));
  EXPECT_EQ(b.uncertain, 0u);  // cleared
  // A row whose INSERT went out without an answer: it and all before it.
  ASSERT_TRUE(again.AppendUncertain(Row(5)));
  ASSERT_TRUE(again.Append(Row(6)));
  b = again.Next(10);
  EXPECT_EQ(b.rows, (std::vector<std::string>{Row(3), Row(4), Row(5), Row(6)}));
  EXPECT_EQ(b.uncertain, 3u);
  // Also when the row starts the file, and when it makes the file trim.
  fs::remove_all(dir);
  ASSERT_TRUE(again.AppendUncertain(Row(7)));
  EXPECT_EQ(again.Next(10).uncertain, 1u);
  for (int i = 0; fs::file_size(again.path()) + Line(Row(i)).size() <= 1500; ++i) {
    ASSERT_TRUE(again.Append(Row(i), 1500));
  }
  ASSERT_TRUE(again.AppendUncertain(Row(50), 1500));  // no shorter than those: trims
  EXPECT_GT(again.dropped(), 0u);
  b = again.Next(SIZE_MAX);
  EXPECT_EQ(b.uncertain, b.rows.size());
}

// The marker is written where it is (no new file, no rename) once it exists.
TEST_F(SpoolTest, TheMarkerIsOverwrittenInPlace) {
  Spool s(dir, "Zolder", "PV_2026");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.Append(Row(i)));
  ASSERT_TRUE(fs::exists(Marker(s)));  // made with the rows file, before any send
  const std::string link = dir + "/marker-link";
  std::error_code ec;
  fs::create_hard_link(Marker(s), link, ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  const auto size = fs::file_size(Marker(s));
  ASSERT_TRUE(s.Sending(s.Next(2).end));
  ASSERT_TRUE(s.Taken(s.Next(2).end));
  EXPECT_EQ(ReadAll(link), ReadAll(Marker(s)));  // still one file
  EXPECT_EQ(fs::file_size(Marker(s)), size);
  EXPECT_EQ(All(s).size(), 3u);
}

// Whatever the marker holds, no row is lost, and a row that may be on the
// server is never given out as certainly not there.
TEST_F(SpoolTest, ATornForeignOrOldMarkerMakesRowsUncertainNeverLost) {
  Spool probe(dir, "Zolder", "PV_2026");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(probe.Append(Row(i)));
  const std::uint64_t two = probe.Next(2).end;
  const std::string first8 = ReadAll(probe.path()).substr(0, 8);
  ASSERT_TRUE(probe.Taken(two));
  const std::string good = ReadAll(Marker(probe));
  Spool other(dir, "Zolder", "PV_2027");
  ASSERT_TRUE(other.Append(Row(9)));
  ASSERT_TRUE(other.Append(Row(8)));
  ASSERT_TRUE(other.Taken(other.Next(1).end));
  const std::string foreign = ReadAll(Marker(other));
  std::string torn = good;
  torn[torn.size() / 2] ^= 0x01;

  struct Case {
    const char* name;
    std::string marker;  // "-": no marker file
    std::size_t from;    // first waiting row
    std::size_t uncertain;
  };
  const std::vector<Case> cases = {
      {"intact", good, 2, 0},
      {"torn", torn, 0, 4},
      {"garbage", "hello", 0, 4},
      {"empty", "", 0, 4},
      {"of another file", foreign, 0, 4},
      {"none (the earlier version's file)", "-", 0, 4},
      {"earlier version's, this file", std::to_string(two) + " " + first8 + "\n", 2, 2},
      {"earlier version's, another file", std::to_string(two) + " deadbeef\n", 0, 4},
      {"earlier version's, past the end", "99999 " + first8 + "\n", 0, 4},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    Spool s(dir, "Zolder", "PV_2026");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.Append(Row(i)));
    if (c.marker == "-") {
      fs::remove(Marker(s));
    } else {
      WriteAll(Marker(s), c.marker);
    }
    const Spool::Batch b = s.Next(10);
    ASSERT_EQ(b.rows.size(), 4 - c.from) << c.name;
    EXPECT_EQ(b.rows.front(), Row(static_cast<int>(c.from))) << c.name;
    EXPECT_EQ(b.uncertain, c.uncertain) << c.name;
    // Taking one row puts a marker of the current form in place.
    ASSERT_TRUE(s.Taken(b.ends[0])) << c.name;
    EXPECT_EQ(fs::file_size(Marker(s)), good.size()) << c.name;
    EXPECT_EQ(s.Next(10).rows.size(), 3 - c.from) << c.name;
  }
}

TEST_F(SpoolTest, RefusedRowsAreSetAsideReadablyAndBounded) {
  Spool s(dir, "Zolder", "PV_2026");
  ASSERT_TRUE(s.Append(Row(0)));
  ASSERT_TRUE(s.Append(Row(1)));
  const std::string row = "2026-03-07 14:05:10\t7\t\t3.5";
  ASSERT_TRUE(s.SetAside(row, "Out of range value for column 'Temp'\nat row 1"));
  ASSERT_TRUE(s.Taken(s.Next(1).end));
  EXPECT_EQ(ReadAll(s.rejects_path()), row + "\t# Out of range value for column 'Temp' at row 1\n");
  EXPECT_EQ(All(s), std::vector<std::string>{Row(1)});
  // At the bound, further rows are counted in the last line.
  fs::resize_file(s.rejects_path(), Spool::kMaxRejectsBytes - 10);
  ASSERT_TRUE(s.SetAside(row, "one"));
  ASSERT_TRUE(s.SetAside(row, "two"));
  ASSERT_TRUE(s.SetAside(row, "three"));
  const std::string all = ReadAll(s.rejects_path());
  EXPECT_LE(all.size(), Spool::kMaxRejectsBytes + 100);
  const std::string last = all.substr(all.rfind('\n', all.size() - 2) + 1);
  EXPECT_EQ(last, "# 0000000003 more refused rows not kept here: this file is full\n");
}

TEST_F(SpoolTest, TablesOfThePluginOldestFirst) {
  const auto Put = [&](std::string_view plugin, std::string_view table, std::string_view time) {
    ASSERT_TRUE(Spool(dir, plugin, table).Append(std::string(time) + "\t7\t1"));
  };
  Put("Zolder", "PV_2026", "2026-01-01 00:00:00");
  Put("Zolder", "PV_2025", "2025-12-31 23:59:00");
  Put("Zolder", "B_same", "2026-01-01 00:00:00");  // tie with PV_2026: by name
  Put("Zolder", "A_taken", "2020-01-01 00:00:00");
  Spool taken(dir, "Zolder", "A_taken");
  ASSERT_TRUE(taken.Taken(taken.Next(10).end));
  Put("Zolder2", "PV_2019", "2019-01-01 00:00:00");  // another plug-in
  Put("Loods", "PV_2019", "2019-01-01 00:00:00");
  Put("Zolder-X", "PV_2019", "2019-01-01 00:00:00");  // "Zolder-" + no table name
  WriteAll(dir + "/Zolder-PV 2018.rows", Line("2018-01-01 00:00:00\t7\t1"));
  WriteAll(dir + "/Zolder-123.rows", Line("2018-01-01 00:00:00\t7\t1"));
  WriteAll(dir + "/Zolder-.rows", Line("2018-01-01 00:00:00\t7\t1"));
  WriteAll(dir + "/Zolder-PV_2018.rows.new", Line("2018-01-01 00:00:00\t7\t1"));
  WriteAll(dir + "/Zolder-PV_2017.taken", "0 00000000\n");
  fs::create_directories(dir + "/Zolder-Dir.rows");
  EXPECT_EQ(Spool::Tables(dir, "Zolder"),
            (std::vector<std::string>{"PV_2025", "B_same", "PV_2026"}));
  EXPECT_EQ(Spool::Tables(dir, "Loods"), std::vector<std::string>{"PV_2019"});
  EXPECT_TRUE(Spool::Tables(dir + "/none", "Zolder").empty());
}

TEST_F(SpoolTest, TheLockExcludesAnotherHolderForItsTimeoutOnly) {
  {
    SpoolLock first(dir + "/new", "Zolder", 1000);  // makes its folder
    ASSERT_TRUE(first.held());
    SpoolLock second(dir + "/new", "Zolder", 200);
    EXPECT_FALSE(second.held());
    SpoolLock other(dir + "/new", "Loods", 200);  // each plug-in its own
    EXPECT_TRUE(other.held());
  }
  SpoolLock again(dir + "/new", "Zolder", 0);
  EXPECT_TRUE(again.held());
}

// Where a spool file should be, a FIFO, a link or a folder is refused at once
// (a FIFO would otherwise hang the call, a link would write elsewhere).
TEST_F(SpoolTest, AnythingButARegularFileIsRefused) {
  Spool s(dir, "Zolder", "PV_2026");
  const std::string elsewhere = dir + "/elsewhere";
  WriteAll(elsewhere, Line(Row(0)));
  enum class Kind { kFifo, kLink, kFolder };
  struct Case {
    const char* name;
    std::string path;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"rows FIFO", s.path(), Kind::kFifo},
      {"rows link", s.path(), Kind::kLink},
      {"rows folder", s.path(), Kind::kFolder},
      {"marker FIFO", Marker(s), Kind::kFifo},
      {"marker link", Marker(s), Kind::kLink},
      {"marker folder", Marker(s), Kind::kFolder},
      {"rejects FIFO", s.rejects_path(), Kind::kFifo},
      {"rejects folder", s.rejects_path(), Kind::kFolder},
      {"lock FIFO", dir + "/Zolder.lock", Kind::kFifo},
      {"lock folder", dir + "/Zolder.lock", Kind::kFolder},
  };
  for (const Case& c : cases) {
    for (const char* f : {".rows", ".taken", ".rejects"})
      fs::remove_all(dir + "/Zolder-PV_2026" + f);
    fs::remove_all(dir + "/Zolder.lock");
    if (c.path != s.path()) {
      ASSERT_TRUE(s.Append(Row(1))) << c.name;
      ASSERT_TRUE(s.Append(Row(2))) << c.name;
      fs::remove(c.path);
    }
    if (c.kind == Kind::kFifo) {
#ifdef _WIN32
      std::printf("%s: no FIFO on Windows, not checked\n", c.name);
      continue;
#else
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0) << c.name;
#endif
    } else if (c.kind == Kind::kLink) {
      std::error_code ec;
      fs::create_symlink(elsewhere, c.path, ec);
      if (ec) {
        std::printf("%s: cannot make a symbolic link here (%s), not checked\n", c.name,
                    ec.message().c_str());
        continue;
      }
    } else {
      fs::create_directories(c.path);
    }
    if (c.path == s.path()) {
      EXPECT_FALSE(s.Append(Row(2))) << c.name;
      EXPECT_TRUE(s.Next(10).rows.empty()) << c.name;
      EXPECT_TRUE(s.empty()) << c.name;
      EXPECT_FALSE(s.Sending(100)) << c.name;
    } else if (c.path == Marker(s)) {
      const Spool::Batch b = s.Next(10);  // readable, but every row uncertain
      EXPECT_EQ(b.uncertain, b.rows.size()) << c.name;
      EXPECT_FALSE(s.Sending(b.end)) << c.name;
      EXPECT_FALSE(s.Taken(b.ends[0])) << c.name;
    } else if (c.path == s.rejects_path()) {
      EXPECT_FALSE(s.SetAside(Row(1), "refused")) << c.name;
    } else {
      EXPECT_FALSE(SpoolLock(dir, "Zolder", 100).held()) << c.name;
    }
    EXPECT_EQ(ReadAll(elsewhere), Line(Row(0))) << c.name;
  }
}

// Two processes on one state folder, each appending and replaying under the
// lock: every row reaches the "server" (a file, written under the lock)
// exactly once, or is counted as dropped for the bound.
constexpr const char* kWorkerVariable = "TAMRIX_SPOOL_WORKER";
constexpr int kWorkerRows = 150;

bool Worker(const std::string& dir, int id, std::uint64_t bound) {
  for (int i = 0; i < kWorkerRows; ++i) {
    {
      SpoolLock lock(dir, "Zolder", 20000);
      if (!lock.held()) return false;
      Spool s(dir, "Zolder", "PV_2026");
      if (!s.Append("2026-03-07 14:05:00\t" + std::to_string(id) + "\t" + std::to_string(i),
                    bound)) {
        return false;
      }
      if (s.dropped() > 0) WriteAll(dir + "/dropped.txt", std::to_string(s.dropped()) + "\n", true);
    }
    if (i % 7 != 3) continue;
    SpoolLock lock(dir, "Zolder", 20000);
    if (!lock.held()) return false;
    Spool s(dir, "Zolder", "PV_2026");
    for (int round = 0; !s.empty(); ++round) {
      const Spool::Batch b = s.Next(25);
      if (round > 1000 || !s.Sending(b.end)) return false;
      std::string sent;
      for (const auto& row : b.rows) sent += row + "\n";
      WriteAll(dir + "/server.txt", sent, true);
      if (!s.Taken(b.end)) return false;
    }
  }
  return true;
}

TEST(SpoolTwoProcesses, WorkerOnly) {
  const char* job = std::getenv(kWorkerVariable);
  if (job == nullptr) GTEST_SKIP() << "the second process of SpoolTwoProcesses.EveryRowOnce only";
  const std::string text(job);
  const std::size_t a = text.find('|'), b = text.find('|', a + 1);
  EXPECT_TRUE(Worker(text.substr(0, a), std::stoi(text.substr(a + 1, b - a - 1)),
                     std::stoull(text.substr(b + 1))));
}

TEST(SpoolTwoProcesses, EveryRowOnce) {
  const std::string dir = TestFolder("two-processes");
  for (const std::uint64_t bound : {Spool::kMaxBytes, std::uint64_t{200}}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
#ifdef _WIN32
    char exe[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameA(nullptr, exe, MAX_PATH), 0u);
    const std::string quoted = "\"" + std::string(exe) + "\"";
    std::vector<intptr_t> children;
    for (int id = 1; id <= 2; ++id) {
      const std::string job = dir + "|" + std::to_string(id) + "|" + std::to_string(bound);
      ASSERT_EQ(::_putenv_s(kWorkerVariable, job.c_str()), 0);
      const intptr_t child =
          ::_spawnl(_P_NOWAIT, exe, quoted.c_str(), "--gtest_filter=SpoolTwoProcesses.WorkerOnly",
                    "--gtest_brief=1", nullptr);
      ASSERT_NE(child, -1);
      children.push_back(child);
    }
    ::_putenv_s(kWorkerVariable, "");
    for (const intptr_t child : children) {
      int status = -1;
      ::_cwait(&status, child, 0);
      EXPECT_EQ(status, 0);
    }
#else
    std::vector<pid_t> children;
    for (int id = 1; id <= 2; ++id) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) ::_exit(Worker(dir, id, bound) ? 0 : 1);
      children.push_back(child);
    }
    for (const pid_t child : children) {
      int status = -1;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
#endif
    {  // what is left goes in now
      SpoolLock lock(dir, "Zolder", 1000);
      ASSERT_TRUE(lock.held());
      Spool s(dir, "Zolder", "PV_2026");
      const Drained d = Drain(s);
      std::string sent;
      for (const auto& row : d.rows) sent += row + "\n";
      WriteAll(dir + "/server.txt", sent, true);
    }
    std::map<std::string, int> seen;
    std::ifstream server(dir + "/server.txt");
    for (std::string row; std::getline(server, row);) ++seen[row];
    std::uint64_t dropped = 0;
    std::ifstream counts(dir + "/dropped.txt");
    for (std::string n; std::getline(counts, n);) dropped += std::stoull(n);
    for (const auto& [row, times] : seen) EXPECT_EQ(times, 1) << row << " bound " << bound;
    for (int id = 1; id <= 2 && dropped == 0; ++id) {
      for (int i = 0; i < kWorkerRows; ++i) {
        EXPECT_EQ(
            seen.count("2026-03-07 14:05:00\t" + std::to_string(id) + "\t" + std::to_string(i)),
            1u);
      }
    }
    EXPECT_EQ(seen.size() + dropped, 2u * kWorkerRows) << "bound " << bound;
    if (bound < Spool::kMaxBytes) {
      EXPECT_GT(dropped, 0u);  // the trim was exercised
    }
  }
  fs::remove_all(dir);
}

// With the disk full (a small tmpfs of the test's own, in a mount namespace
// of a child process), sending is refused before any INSERT when the marker
// cannot be made, while an existing marker still records taken rows.
TEST_F(SpoolTest, AFullDiskStopsSendingBeforeTheInsertAndStillMarksTaken) {
#ifdef _WIN32
  GTEST_SKIP() << "a full disk is made with a tmpfs in a mount namespace: Linux only";
#else
  const std::string mount_dir = dir + "/small";
  fs::create_directories(mount_dir);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    if (::getuid() != 0 && ::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tamrix-test", mount_dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
      ::_exit(77);
    }
    int failed = 0;
    const auto Check = [&failed](bool ok, int bit) {
      if (!ok) failed |= bit;
    };
    // A spool of the earlier version: rows, no marker yet.
    Spool old(mount_dir, "Zolder", "PV_2025");
    WriteAll(old.path(), Line(Row(0)) + Line(Row(1)));
    Spool s(mount_dir, "Zolder", "PV_2026");
    for (int i = 0; i < 4; ++i) Check(s.Append(Row(i)), 1);
    {  // fill the disk
      std::FILE* filler = std::fopen((mount_dir + "/filler").c_str(), "wb");
      const std::string block(4096, 'f');
      while (filler != nullptr &&
             std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
             std::fflush(filler) == 0) {
      }
      if (filler != nullptr) std::fclose(filler);
    }
    Check(!platform::ReplaceDurably(mount_dir + "/probe", "x"), 2);  // really full
    Check(!old.Sending(old.Next(10).end), 4);  // no marker can be made: do not send
    const Spool::Batch b = s.Next(2);
    Check(s.Sending(b.end), 8);  // the marker exists: in place
    Check(s.Taken(b.end), 16);
    Check(s.Next(10).rows == std::vector<std::string>{Row(2), Row(3)}, 32);
    Check(s.Sending(s.Next(10).end) && s.Taken(s.Next(10).end), 64);
    Check(!fs::exists(s.path()), 128);
    ::_exit(failed);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a small tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
#endif
}

// Files of the earlier version carry these checks: the same function, also
// on lines longer than one step of eight bytes.
TEST(SpoolCrc, KnownValues) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

}  // namespace
}  // namespace tamrix::log
