// The spool file on its own: order, what a crash leaves, the bound.
#include "core/log/spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tamrix::log {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (fs::temp_directory_path() /
           (std::string("tamrix-spool-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  static std::string Row(int i) { return "2026-03-07 14:05:" + std::to_string(10 + i) + "\t7\t" + std::to_string(i); }
  std::vector<std::string> All(const Spool& s) { return s.Next(SIZE_MAX).rows; }
  std::string dir;
};

TEST_F(SpoolTest, RowsComeBackOldestFirstAndLeaveOnlyWhenTaken) {
  Spool s(dir, "Zolder", "PV_2026");
  EXPECT_TRUE(s.empty());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Append(Row(i)));
  EXPECT_FALSE(s.empty());
  const Spool::Batch first = s.Next(2);
  EXPECT_EQ(first.rows, (std::vector<std::string>{Row(0), Row(1)}));
  EXPECT_EQ(All(s).size(), 3u);  // nothing leaves before the server took it
  ASSERT_TRUE(s.Taken(first.end));
  EXPECT_EQ(All(Spool(dir, "Zolder", "PV_2026")), std::vector<std::string>{Row(2)});  // kept on disk
  ASSERT_TRUE(s.Taken(s.Next(10).end));
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(fs::exists(s.path()));
  ASSERT_TRUE(s.Append(Row(3)));  // a new file: the old marker counts for nothing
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
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], Row(static_cast<int>(200 - rows.size() + i)));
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
}

TEST(SpoolCrc, KnownValue) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

}  // namespace
}  // namespace tamrix::log
