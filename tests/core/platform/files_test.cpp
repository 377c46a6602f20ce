// The state folder's file layer: what opening finds, and offsets past 4 GiB
// (the plug-ins are 32-bit DLLs on Windows).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/platform/files.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace tamrix::platform {
namespace {

namespace fs = std::filesystem;

int Pid() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This run's own folder: other builds' runs of this program may work beside it.
    dir = (fs::temp_directory_path() /
           (std::string("tamrix-files-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
            std::to_string(Pid())))
              .string();
    fs::remove_all(dir);
    ASSERT_TRUE(MakeDirectories(dir + "/a/b"));
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(FileTest, WhatOpeningFinds) {
  const std::string path = dir + "/a/b/f";
  File f;
  EXPECT_EQ(f.Open(path, File::Mode::kRead), File::Status::kMissing);
  EXPECT_FALSE(f.is_open());
  ASSERT_EQ(f.Open(path, File::Mode::kReadWrite), File::Status::kOk);  // made
  std::uint64_t size = 1;
  ASSERT_TRUE(f.Size(size));
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(f.WriteAt(0, "hello") && f.Sync());
  File other;
  EXPECT_NE(other.Open(path, File::Mode::kCreateNew), File::Status::kOk);  // already there
  ASSERT_EQ(other.Open(path, File::Mode::kRead), File::Status::kOk);
  char buffer[16];
  std::size_t got = 0;
  ASSERT_TRUE(other.ReadAt(1, buffer, sizeof buffer, got));  // short only at the end
  EXPECT_EQ(std::string(buffer, got), "ello");
  EXPECT_FALSE(other.WriteAt(0, "x"));  // opened for reading
  File moved(std::move(other));
  EXPECT_FALSE(other.is_open());
  EXPECT_TRUE(moved.is_open());
  EXPECT_NE(f.Open(dir + "/a", File::Mode::kRead), File::Status::kOk);  // a folder
  f.Close();
  moved.Close();
  ASSERT_EQ(f.Open(dir + "/n", File::Mode::kCreateNew), File::Status::kOk);
  f.Close();
  EXPECT_TRUE(RenameReplacing(dir + "/n", path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(RemoveFile(path));
  EXPECT_TRUE(RemoveFile(path));  // gone already
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileTest, OffsetsPastFourGigabytes) {
  const std::string path = dir + "/sparse";
  File f;
  ASSERT_EQ(f.Open(path, File::Mode::kReadWrite), File::Status::kOk);
  constexpr std::uint64_t kFar = (5ull << 30) + 7;
  if (!f.WriteAt(kFar, "far")) GTEST_SKIP() << "no sparse file of 5 GiB possible here";
  std::uint64_t size = 0;
  ASSERT_TRUE(f.Size(size));
  EXPECT_EQ(size, kFar + 3);
  char buffer[8] = {};
  std::size_t got = 0;
  ASSERT_TRUE(f.ReadAt(kFar - 1, buffer, sizeof buffer, got));
  EXPECT_EQ(std::string(buffer, got), std::string("\0far", 4));
  ASSERT_TRUE(f.ReadAt(kFar & 0xFFFFFFFFu, buffer, 3, got));  // the same offset cut to 32 bits
  EXPECT_EQ(std::string(buffer, got), std::string(3, '\0'));
}

}  // namespace
}  // namespace tamrix::platform
