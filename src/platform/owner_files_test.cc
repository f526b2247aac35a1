/*
 * Tests the owner-only file helpers in a temporary folder, reading modes back with stat, and
 * checks stack capture and local-time formatting. The expected modes hold only under a umask that
 * leaves the owner bits alone.
 */
#include "platform/owner_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "platform/runtime.h"
#include "support/process.h"

namespace platform {
namespace {

int ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Only the permission bits are compared; the file type bits above 0777 are masked off.
  return st.st_mode & 0777;
}

TEST(OwnerFilesTest, MakeDirOnceThenExists) {
  testsupport::TempDir tmp;
  std::string dir = tmp / "session";
  ASSERT_TRUE(MakeDir(dir, 0700));
  EXPECT_EQ(ModeOf(dir), 0700);
  auto again = MakeDir(dir, 0700);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kExists));
  // The error text carries the system's reason for EEXIST, taken from errno by SysError.
  EXPECT_NE(again.error().text().find("File exists"), std::string::npos);
  // A missing parent gives ENOENT, which must not carry kExists.
  auto orphan = MakeDir(tmp / "missing/child", 0700);
  ASSERT_FALSE(orphan);
  EXPECT_FALSE(orphan.error().Is(kExists));
}

TEST(OwnerFilesTest, AppendCreatesOwnerOnlyAndAppends) {
  testsupport::TempDir tmp;
  std::string log = tmp / "job.log";
  ASSERT_TRUE(AppendToFile(log, "one\n", 0600));
  ASSERT_TRUE(AppendToFile(log, "two\n", 0600));
  EXPECT_EQ(*base::ReadFile(log), "one\ntwo\n");
  EXPECT_EQ(ModeOf(log), 0600);
  // O_CREAT makes no parent folders, so this append fails at open.
  EXPECT_FALSE(AppendToFile(tmp / "missing/job.log", "x", 0600));
}

TEST(RuntimeTest, StackAndLocalTime) {
  EXPECT_FALSE(StackTrace().empty());
  auto t = std::chrono::system_clock::now();
  EXPECT_EQ(FormatLocalTime(t, "%Y").size(), 4u);
  EXPECT_EQ(FormatLocalTime(t, "%Y%m%d-%H%M%S").size(), 15u);
  // Longer than the 63 bytes the text may take: empty, as strftime says.
  EXPECT_EQ(FormatLocalTime(t, std::string(70, 'x').c_str()), "");
}

}  // namespace
}  // namespace platform
