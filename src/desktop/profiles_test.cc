/*
 * Exercises ProfileStore in a temporary state folder with a clock that starts at 1000 and ticks
 * one millisecond per save, so a test's nth save stamps 1000 plus n. The cases cover partial saves
 * merging, serial numbers in either case, replacement of the index rather than rewriting, file
 * modes, and a built-in avatar removing a custom one. They also cover the eight-device limit,
 * recovery from a damaged index, a failed picture write and invalid serial numbers. A table test
 * checks DecodeKestrelSave on good and bad bodies.
 */
#include "desktop/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "support/process.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

int Mode(const fs::path& p) {
  struct stat st {};
  // A stat failure is reported as a test failure, and the zeroed struct then gives mode 0.
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  // Only the permission bits are kept, for comparison with 0700 and 0600.
  return st.st_mode & 0777;
}

class ProfileStoreTest : public testing::Test {
 protected:
  // A store whose clock advances one millisecond per save.
  ProfileStore Store() {
    // The lambda captures the fixture, so every store made by one test shares one clock.
    return ProfileStore(dir_, [this] { return ++now_; });
  }

  KestrelLoad MustLoad(ProfileStore& s, std::string_view sn) {
    auto r = s.LoadKestrel(sn);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    EXPECT_TRUE(r && *r) << "no record for " << sn;
    // A failed load returns an empty KestrelLoad, so the test goes on and reports every mismatch.
    return r && *r ? **r : KestrelLoad{};
  }

  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  int64_t now_ = 1000;
};

TEST_F(ProfileStoreTest, SaveMergesAndLoadFindsAnyCase) {
  ProfileStore s = Store();
  KestrelRecord first;
  first.name = "Kit";
  first.title = "Maker";
  first.volume = "70";
  ASSERT_TRUE(s.SaveKestrel(first, "a1b2c3d4e5f6", "PNG", "JPG"));
  // The index is replaced, not rewritten in place: a second name for the
  // old file keeps the old bytes.
  std::string firstIndex = *base::ReadFile(dir_ / "kestrel" / "synced.json");
  // A hard link shares the file's data. Had the save rewritten the file in place, linked.json
  // would show the new bytes too.
  fs::create_hard_link(dir_ / "kestrel" / "synced.json", dir_ / "linked.json");

  // Only the score, and as empty text: the rest stays.
  KestrelRecord second;
  // An empty score is present, so it is stored as "" while the absent fields keep their earlier
  // values.
  second.score = "";
  // Upper case here and lower case in the first save reach the same record.
  ASSERT_TRUE(s.SaveKestrel(second, "A1B2C3D4E5F6", "", ""));
  EXPECT_EQ(*base::ReadFile(dir_ / "linked.json"), firstIndex);
  EXPECT_NE(*base::ReadFile(dir_ / "kestrel" / "synced.json"), firstIndex);

  KestrelLoad l = MustLoad(s, "A1B2C3D4E5F6");
  EXPECT_EQ(l.record.name, "Kit");
  EXPECT_EQ(l.record.title, "Maker");
  EXPECT_EQ(l.record.volume, "70");
  EXPECT_EQ(l.record.score, "");
  EXPECT_FALSE(l.record.intro);
  // The custom avatar from the first save left velaAvatar present and empty.
  EXPECT_EQ(l.record.velaAvatar, "");
  // Two saves, at 1001 and then 1002.
  EXPECT_EQ(l.record.updatedAt, 1002);
  EXPECT_EQ(l.avatar, "PNG");
  EXPECT_EQ(l.fullscreen, "JPG");

  fs::path kdir = dir_ / "kestrel";
  EXPECT_TRUE(fs::is_directory(kdir / "A1B2C3D4E5F6"));
  // The folder name is upper case whatever the case of the saved SN.
  EXPECT_FALSE(fs::exists(kdir / "a1b2c3d4e5f6"));
  EXPECT_EQ(Mode(kdir / "A1B2C3D4E5F6"), 0700);
  EXPECT_EQ(Mode(kdir / "A1B2C3D4E5F6" / "avatar.png"), 0600);
  EXPECT_EQ(Mode(kdir / "synced.json"), 0600);
  // Absent fields such as intro do not appear at all; the empty score does.
  EXPECT_EQ(*base::ReadFile(kdir / "synced.json"),
            R"({"A1B2C3D4E5F6":{"name":"Kit","title":"Maker","volume":"70","score":"",)"
            R"("velaAvatar":"","updatedAt":1002}})");
  // Nothing is left behind by the atomic writes.
  for (const auto& e : fs::directory_iterator(kdir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }

  // A valid SN with no record is a success holding nothing, not an error.
  auto none = s.LoadKestrel("000000000000");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ProfileStoreTest, BuiltInAvatarReplacesPicture) {
  ProfileStore s = Store();
  ASSERT_TRUE(s.SaveKestrel(KestrelRecord{}, "00000000000A", "PNG", ""));
  // A lower-case load reaches the record saved in upper case.
  EXPECT_EQ(MustLoad(s, "00000000000a").avatar, "PNG");

  KestrelRecord vela;
  vela.velaAvatar = "avatar-03";
  ASSERT_TRUE(s.SaveKestrel(vela, "00000000000A", "", ""));
  // Naming a built-in avatar deletes the stored picture from disk.
  EXPECT_FALSE(fs::exists(dir_ / "kestrel" / "00000000000A" / "avatar.png"));
  KestrelLoad l = MustLoad(s, "00000000000A");
  EXPECT_EQ(l.record.velaAvatar, "avatar-03");
  EXPECT_EQ(l.avatar, "");
  // No "avatar" key appears, since the loaded picture is empty; 1002 is the second save.
  EXPECT_EQ(base::EncodeJSON(ToJson(l)), R"({"velaAvatar":"avatar-03","updatedAt":1002})");
}

TEST_F(ProfileStoreTest, KeepsEightMostRecentDevices) {
  ProfileStore s = Store();
  for (int i = 0; i < 9; i++) {
    KestrelRecord r;
    r.name = "device " + std::to_string(i);
    // {:012X} gives twelve upper-case hex digits, so 0 becomes "000000000000". Nine saves at 1001
    // to 1009 drop device 0, the oldest, along with its folder.
    ASSERT_TRUE(s.SaveKestrel(r, fmt::format("{:012X}", i), "PNG", ""));
  }
  auto index = s.KestrelIndex();
  EXPECT_EQ(index.size(), 8u);
  EXPECT_FALSE(index.contains("000000000000"));
  EXPECT_FALSE(fs::exists(dir_ / "kestrel" / "000000000000"));
  EXPECT_TRUE(fs::exists(dir_ / "kestrel" / "000000000001" / "avatar.png"));

  // Saving an old device again makes it the newest.
  ASSERT_TRUE(s.SaveKestrel(KestrelRecord{}, "000000000001", "", ""));
  // Device 1 was saved again at 1010, which leaves device 2 oldest at 1003, so the save of a new
  // device F at 1011 pushes device 2 out.
  ASSERT_TRUE(s.SaveKestrel(KestrelRecord{}, "00000000000F", "", ""));
  index = s.KestrelIndex();
  EXPECT_TRUE(index.contains("000000000001"));
  EXPECT_FALSE(index.contains("000000000002"));
}

TEST_F(ProfileStoreTest, DamagedIndexLosesOnlyWhatIsDamaged) {
  ProfileStore s = Store();
  struct Case {
    const char* index;
    std::vector<std::string> kept;
  } cases[] = {
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"AAAAAAAAAAAA":{"name":"ok","updatedAt":5},"BBBBBBBBBBBB":{"name":7},"CCCCCCCCCCCC":3})",
       {"AAAAAAAAAAAA"}},
  };
  // Unparsable text and a non-object both start from an empty index. In the third case B has a
  // non-string name and C is not an object, so only A survives beside D.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // The index is replaced whole, so each case starts without what the previous case's save left.
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "kestrel" / "synced.json", c.index));
    ASSERT_TRUE(s.SaveKestrel(KestrelRecord{}, "DDDDDDDDDDDD", "", ""));
    std::vector<std::string> got;
    for (const auto& [sn, r] : s.KestrelIndex()) {
      if (sn != "DDDDDDDDDDDD") got.push_back(sn);
    }
    EXPECT_EQ(got, c.kept);
  }
}

TEST_F(ProfileStoreTest, FailedPictureWriteKeepsIndex) {
  ProfileStore s = Store();
  KestrelRecord r;
  r.name = "before";
  ASSERT_TRUE(s.SaveKestrel(r, "ABCDEFABCDEF", "", ""));
  // A folder where the picture should go makes its write fail.
  fs::create_directories(dir_ / "kestrel" / "ABCDEFABCDEF" / "fullscreen.jpg" / "x");
  r.name = "after";
  // The fullscreen write fails before the index is written, so the stored name stays "before".
  EXPECT_FALSE(s.SaveKestrel(r, "ABCDEFABCDEF", "", "JPG"));
  EXPECT_EQ(MustLoad(s, "ABCDEFABCDEF").record.name, "before");
}

TEST_F(ProfileStoreTest, InvalidSN) {
  ProfileStore s = Store();
  // Too short, too long, a non-hex digit and a path all fail the same check before any file is
  // touched.
  for (const char* sn : {"", "ABCDEFABCDE", "ABCDEFABCDEF0", "ABCDEFABCDEG", "../../etc/pa"}) {
    auto save = s.SaveKestrel(KestrelRecord{}, sn, "", "");
    ASSERT_FALSE(save) << sn;
    EXPECT_EQ(save.error().text(), "invalid SN");
    auto load = s.LoadKestrel(sn);
    ASSERT_FALSE(load) << sn;
    EXPECT_EQ(load.error().text(), "invalid SN");
  }
  // An empty state folder fails even for a valid SN.
  ProfileStore noState("");
  EXPECT_FALSE(noState.SaveKestrel(KestrelRecord{}, "ABCDEFABCDEF", "", ""));
  EXPECT_FALSE(noState.LoadKestrel("ABCDEFABCDEF"));
  // None of the rejected calls created the kestrel folder.
  EXPECT_FALSE(fs::exists(dir_ / "kestrel"));
}

TEST(DecodeKestrelSaveTest, Table) {
  auto ok = DecodeKestrelSave(
      R"({"sn":"abcdefabcdef","name":"n","score":"","intro":null,"updatedAt":"ignored",)"
      R"("avatar":"UE5H","fullscreen":null,"other":1})");
  // In the body, null leaves intro and fullscreen absent and the unknown key is ignored. updatedAt
  // is never read, so even a string there is accepted.
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->sn, "abcdefabcdef");
  EXPECT_EQ(ok->record.name, "n");
  EXPECT_EQ(ok->record.score, "");
  EXPECT_FALSE(ok->record.intro);
  EXPECT_EQ(ok->avatar, "PNG");
  EXPECT_EQ(ok->fullscreen, "");

  // These fail at different steps: not JSON, not an object, a wrong type for a text field or for
  // sn, bad Base64, and a non-string picture.
  for (const char* bad : {"", "[]", "nope", R"({"name":3})", R"({"sn":false})",
                          R"({"avatar":"***"})", R"({"fullscreen":[1]})"}) {
    EXPECT_FALSE(DecodeKestrelSave(bad)) << bad;
  }
}

}  // namespace
}  // namespace desktop
