/*
 * Tests the platform functions, the file helpers and FromLocalTime on the running system. Several
 * tests change HOME, XDG_CONFIG_HOME, LANG and LC_ALL with setenv, so their outcomes depend on the
 * process environment at that moment.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "support/process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(Platform, DocumentsFollowUserDirs) {
  testsupport::TempDir tmp;
  fs::path root = tmp.path();
  fs::create_directories(root / ".config");
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
  // With no user-dirs.dirs yet, the getline loop never runs and home/Documents is returned.
  EXPECT_EQ(DocumentsDir(), (root / "Documents").string());
  ASSERT_TRUE(base::WriteFileAtomic(root / ".config/user-dirs.dirs",
                                    "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"));
  EXPECT_EQ(DocumentsDir(), (root / "Dokumente").string());
  EXPECT_EQ(*ConfigDir(), (root / ".config").string());
}

TEST(Platform, UILanguageFromLocale) {
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  // With LC_ALL and LC_MESSAGES unset, LANG is the first non-empty variable read.
  setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(UILanguage(), "zh");
  // LC_ALL is read first, so it overrides the Chinese LANG.
  setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_EQ(UILanguage(), "en");
  unsetenv("LC_ALL");
}

TEST(Platform, OpenURLRefusesOtherSchemes) {
  // Each must be refused before any process starts; the empty string fails the parse or the scheme
  // check.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "", "ftp://x.example/"}) {
    EXPECT_FALSE(OpenURL(url)) << url;
  }
}

TEST(Platform, UniqueFdClosesWhatItOwnsOnce) {
  auto open = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  // F_GETFD fails on a closed descriptor, telling open from closed.
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = open();
  {
    UniqueFd a(raw);
    // Moving leaves a holding -1, so only b closes raw.
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    b = UniqueFd(open());  // the first is closed on reassignment
    EXPECT_FALSE(isOpen(raw));
    raw = b.Get();
  }
  EXPECT_FALSE(isOpen(raw));
  UniqueFd kept(open());
  int released = kept.Release();
  // After Release the object owns nothing, so Reset closes nothing and the released descriptor
  // stays open.
  kept.Reset();
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(Platform, FreeSpaceOfTemp) {
  auto free = FreeSpace(fs::temp_directory_path().string());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  // A folder still to be made is measured where it will be made.
  auto later = FreeSpace((fs::temp_directory_path() / "no-such-folder" / "below").string());
  ASSERT_TRUE(later);
  EXPECT_GT(*later, 0u);
  // An empty path is refused before any system call.
  EXPECT_FALSE(FreeSpace(""));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// The file holds five bytes, so maxSize 5 is accepted and 4 refused: the limit includes the exact
// size.
TEST(Files, ReadRegularFile) {
  testsupport::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "picture.png", "12345"));
  fs::create_symlink(dir / "picture.png", dir / "link.png");
  fs::create_directory(dir / "folder");
  struct Case {
    std::string name;
    ReadOptions options;
    base::Code code;  // empty: read, or refused by the system
    bool ok;
  } cases[] = {
      {"picture.png", {}, {}, true},
      {"picture.png", {.maxSize = 5}, {}, true},
      {"picture.png", {.maxSize = 4}, kTooLarge, false},
      {"link.png", {}, {}, true},
      {"link.png", {.followLink = false}, {}, false},
      {"folder", {}, kNotRegular, false},
      {"missing.png", {}, {}, false},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(dir / c.name, c.options);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->data, "12345") << c.name;
      // Only checked as positive, since the exact write time is not known ahead.
      EXPECT_GT(r->modifiedUnix, 0) << c.name;
    } else if (!c.code.empty()) {
      EXPECT_TRUE(r.error().Is(c.code)) << c.name << ": " << r.error().text();
    }
  }
}

TEST(Files, LockFileIsExclusive) {
  testsupport::TempDir dir;
  auto a = OpenLockFile(dir / "lock");
  auto b = OpenLockFile(dir / "lock");
  ASSERT_TRUE(a && b);
  // a and b are separate opens, so flock treats them as separate owners within one process.
  EXPECT_TRUE(*TryLockFile(a->Get()));
  EXPECT_FALSE(*TryLockFile(b->Get()));
  // Closing a's descriptor drops its lock, letting b take it.
  a->Reset();
  EXPECT_TRUE(*TryLockFile(b->Get()));
  EXPECT_FALSE(OpenLockFile(dir / "no-such-folder/lock"));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(LocalTime, OnlyRealDatesNameAnInstant) {
  // 29 Feb 2024 is a leap day; 29 Feb 2023, month 13, 31 April and minute 60 are normalised by
  // mktime into other dates and so refused.
  struct Case {
    CivilTime civil;
    bool real;
  } cases[] = {
      {{2024, 2, 29, 13, 5, 9}, true},  {{2023, 12, 31, 23, 59, 59}, true},
      {{2023, 2, 29, 12, 0, 0}, false}, {{2023, 13, 1, 12, 0, 0}, false},
      {{2023, 4, 31, 12, 0, 0}, false}, {{2023, 4, 30, 12, 60, 0}, false},
  };
  for (const auto& c : cases) {
    auto t = FromLocalTime(c.civil);
    ASSERT_EQ(t.has_value(), c.real) << c.civil.year << "-" << c.civil.month << "-" << c.civil.day;
    if (!t) continue;
    // Read back in the same zone, it is the same civil time.
    time_t secs = base::Clock::to_time_t(*t);
    struct tm tm {};
    localtime_r(&secs, &tm);
    EXPECT_EQ(tm.tm_year + 1900, c.civil.year);
    EXPECT_EQ(tm.tm_mon + 1, c.civil.month);
    EXPECT_EQ(tm.tm_mday, c.civil.day);
    // The hour is not compared, matching FromLocalTime, which accepts times moved by a daylight
    // saving change.
    EXPECT_EQ(tm.tm_min, c.civil.minute);
    EXPECT_EQ(tm.tm_sec, c.civil.second);
  }
}

}  // namespace
}  // namespace platform
