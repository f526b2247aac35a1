/*
 * Tests the settings store and folder rules in a temporary home: loading that repairs bad files,
 * validated and atomic updates, the edition's origin and folder choices, moving legacy folders,
 * and the instance lock. SetUp points HOME and XDG_CONFIG_HOME into the temporary root, so the
 * folders the tests expect lie under it.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "instance/instance.h"
#include "support/process.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

// The two editions share both origins and differ only by name; any name but global is the domestic
// edition.
const Edition kGlobal{"global", "https://intl.example", "https://cn.example"};
const Edition kDomestic{"cn", "https://intl.example", "https://cn.example"};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
  }
  std::string State() { return (root_ / "state").string(); }
  void WriteSettings(const std::string& text) {
    fs::create_directories(State());
    ASSERT_TRUE(base::WriteFileAtomic(State() + "/settings.json", text));
  }
  testsupport::TempDir tmp_;
  // Declared after tmp_ so it is built from an existing temporary folder.
  fs::path root_{tmp_.path()};
};

TEST_F(SettingsTest, LoadNormalises) {
  // Each case is loaded in the global edition: an unknown language or origin is repaired alone,
  // the known domestic origin is kept, and non-JSON text or a wrong-typed libraryDir discards the
  // whole file, so even en falls back to auto.
  struct Case {
    const char* file;
    const char* language;
    const char* origin;
    const char* library;
  } cases[] = {
      {R"({"language":"fr"})", "auto", "", ""},
      {R"({"libraryDir":"/x","language":"zh","origin":"https://other.example"})", "zh", "", "/x"},
      {R"({"libraryDir":"/x","language":"en","origin":"https://cn.example"})", "en",
       "https://cn.example", "/x"},
      {"not json", "auto", "", ""},
      {R"({"libraryDir":5,"language":"en"})", "auto", "", ""},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file and opens a fresh store on it.
    WriteSettings(c.file);
    auto store = Store::Open(State(), kGlobal);
    ASSERT_TRUE(store) << c.file;
    auto s = (*store)->Get();
    EXPECT_EQ(s.language, c.language) << c.file;
    EXPECT_EQ(s.origin, c.origin) << c.file;
    EXPECT_EQ(s.libraryDir, c.library) << c.file;
  }
}

TEST_F(SettingsTest, OpenCreatesPrivateFolder) {
  auto store = Store::Open(State(), kGlobal);
  ASSERT_TRUE(store);
  struct stat st;
  ASSERT_EQ(stat(State().c_str(), &st), 0);
  // Only the permission bits are compared; Open writes no file until the first Update.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*store)->Get().language, "auto");
  EXPECT_FALSE(fs::exists(State() + "/settings.json"));
}

TEST_F(SettingsTest, UpdateValidatesAndPersists) {
  auto store = std::move(*Store::Open(State(), kGlobal));
  ASSERT_TRUE(store->Update([](Settings& s) {
    s.language = "zh";
    s.libraryDir = "/lib";
  }));
  // backupDir and origin are absent from the file because they are empty.
  EXPECT_EQ(*base::ReadFile(State() + "/settings.json"),
            "{\n  \"libraryDir\": \"/lib\",\n  \"language\": \"zh\"\n}");
  std::string before = *base::ReadFile(State() + "/settings.json");
  auto bad = store->Update([](Settings& s) { s.language = "de"; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid language");
  auto badOrigin = store->Update([](Settings& s) { s.origin = "https://x.example"; });
  ASSERT_FALSE(badOrigin);
  EXPECT_EQ(badOrigin.error().text(), "invalid origin");
  // Both rejected updates left the file and the in-memory value untouched.
  EXPECT_EQ(*base::ReadFile(State() + "/settings.json"), before);
  EXPECT_EQ(store->Get().language, "zh");
  auto reopened = Store::Open(State(), kGlobal);
  EXPECT_EQ((*reopened)->Get().libraryDir, "/lib");
  // The file is replaced, never rewritten in place: a second name for the
  // old file keeps the old bytes.
  fs::create_hard_link(State() + "/settings.json", root_ / "linked");
  ASSERT_TRUE(store->Update([](Settings& s) { s.language = "en"; }));
  // The link still reads the old bytes, so the update replaced the file rather than writing into
  // it.
  EXPECT_EQ(*base::ReadFile(root_ / "linked"), before);
  EXPECT_NE(*base::ReadFile(State() + "/settings.json"), before);
}

TEST(EffectiveOrigin, FollowsTheEdition) {
  EXPECT_EQ(EffectiveOrigin("", kGlobal), "https://intl.example");
  // A known stored origin wins in either edition, while an empty or unknown one gives the
  // edition's own.
  EXPECT_EQ(EffectiveOrigin("https://cn.example", kGlobal), "https://cn.example");
  EXPECT_EQ(EffectiveOrigin("", kDomestic), "https://cn.example");
  EXPECT_EQ(EffectiveOrigin("https://intl.example", kDomestic), "https://intl.example");
  EXPECT_EQ(EffectiveOrigin("https://junk.example", kDomestic), "https://cn.example");
}

TEST_F(SettingsTest, FoldersPerEdition) {
  auto global = StateDir(kGlobal);
  EXPECT_FALSE(global.error);
  EXPECT_EQ(global.path, (root_ / "home/.config/Tavrin/Kestrel Global").string());
  // Without a Documents folder the backups go under home itself.
  EXPECT_EQ(DefaultBackupDir(kGlobal), (root_ / "home/Tavrin Factory Backups").string());
  // Once Documents exists, backups and the library both go under it.
  fs::create_directories(root_ / "home/Documents");
  EXPECT_EQ(DefaultBackupDir(kDomestic), (root_ / "home/Documents/Tavrin恢复出厂备份").string());
  EXPECT_EQ(DefaultLibraryDir(kGlobal), (root_ / "home/Documents/Kestrel Global").string());
}

TEST_F(SettingsTest, DomesticStateDirMovesLegacyFolderOnce) {
  fs::path legacy = root_ / "home/.config/Tavrin/Kestrel Plays";
  fs::create_directories(legacy);
  ASSERT_TRUE(base::WriteFileAtomic(legacy / "settings.json", "{}"));
  {
    // A copy still running from the legacy folder stops the move.
    auto held = instance::Acquire(legacy.string());
    ASSERT_TRUE(held);
    auto r = StateDir(kDomestic);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), instance::kAlreadyRunning);
    (*held)();
  }
  // With the lock released, the folder moves and its settings file appears under the new path.
  auto r = StateDir(kDomestic);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(fs::exists(fs::path(r.path) / "settings.json"));
  EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(SettingsTest, MigrateLibraryCleansTheStoredPath) {
  fs::path docs = root_ / "home/Documents";
  fs::create_directories(docs / "Kestrel Plays");
  auto store = std::move(*Store::Open(State(), kDomestic));
  // The trailing slash checks that the stored path is cleaned before it is compared with the
  // legacy default.
  ASSERT_TRUE(
      store->Update([&](Settings& s) { s.libraryDir = (docs / "Kestrel Plays").string() + "/"; }));
  ASSERT_TRUE(store->MigrateLibrary());
  EXPECT_EQ(store->Get().libraryDir, (docs / "Kestrel").string());
  EXPECT_TRUE(fs::exists(docs / "Kestrel"));
  // The international edition never migrates.
  auto global = std::move(*Store::Open(State() + "2", kGlobal));
  // Recreated, since the first migration moved it away.
  fs::create_directories(docs / "Kestrel Plays");
  ASSERT_TRUE(
      global->Update([&](Settings& s) { s.libraryDir = (docs / "Kestrel Plays").string(); }));
  ASSERT_TRUE(global->MigrateLibrary());
  EXPECT_EQ(global->Get().libraryDir, (docs / "Kestrel Plays").string());
}

TEST_F(SettingsTest, InstanceLockIsExclusiveAndReleasable) {
  fs::create_directories(State());
  auto first = instance::Acquire(State());
  ASSERT_TRUE(first);
  auto second = instance::Acquire(State());
  ASSERT_FALSE(second);
  // The refusal carries the instance module's fixed message.
  EXPECT_EQ(second.error().text(), "Kestrel 已在运行，请切换回已有窗口");
  (*first)();
  auto third = instance::Acquire(State());
  ASSERT_TRUE(third);
  (*third)();
  // Releasing the lock leaves its file in place.
  EXPECT_TRUE(fs::exists(State() + "/instance.lock"));
}

}  // namespace
}  // namespace settings
