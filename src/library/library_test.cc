/*
 * Tests the slug rule, the path joins, the picture mapping of Resolve, and the index file: its
 * exact saved text, loading it back, replacement by a new file, multi-threaded encoding against
 * the single-piece encoding, head loading and decode errors. It also tests disk usage. Each file
 * test runs in its own testsupport::TempDir, and SampleIndex supplies one small index whose saved
 * form is the literal kSampleIndexText.
 */
#include "library/library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "support/process.h"

namespace library {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first so files can be placed at nested paths; the bytes are written
// exactly as given.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The cases sit on both sides of each limit: 128 characters pass and 129 fail, a leading '.', '_'
// or '-' fails, and upper case or non-ASCII bytes fail anywhere.
TEST(ValidSlug, FollowsTheSlugRule) {
  struct Case {
    std::string slug;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(128, 'a'), true},
      {"x.y_z-1", true},
      {"9lives", true},
      {"", false},
      {std::string(129, 'a'), false},
      {"A1", false},
      {"-a", false},
      {".a", false},
      {"_a", false},
      {"a..b", false},
      {"a/b", false},
      {"a b", false},
      {"a\\b", false},
      {"caf\xc3\xa9", false},
  };
  // The slug is streamed into the failure message to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(ValidSlug(c.slug), c.valid) << c.slug;
}

TEST(Library, Resolve) {
  // Resolve never looks at the disk, so a root that does not exist works here.
  Library lib{"/lib"};
  struct Case {
    std::string rel;
    std::optional<std::string> want;
  } cases[] = {
      {"plays/abc/thumb.WEBP", "/lib/plays/abc/thumb.WEBP"},
      {"plays\\abc\\thumb.WEBP", "/lib/plays/abc/thumb.WEBP"},
      {"plays//abc/./gallery/2.png", "/lib/plays/abc/gallery/2.png"},
      {"avatars/Ann.jpeg", "/lib/avatars/Ann.jpeg"},
      {"../plays/x.png", "/lib/plays/x.png"},
      {"..\\..\\plays\\x.gif", "/lib/plays/x.gif"},
      {"plays/abc/../../avatars/a.jpg", "/lib/avatars/a.jpg"},
      {"/plays/abc/thumb.webp", std::nullopt},
      {"\\plays\\abc\\thumb.webp", std::nullopt},
      {"plays/abc/firmware.bin", std::nullopt},
      {"plays/abc/meta.json", std::nullopt},
      {"index.json", std::nullopt},
      {"avatars/x", std::nullopt},
      {"avatars/x.d/pic", std::nullopt},
      {"other/x.png", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"plays/a..b/x.png", std::nullopt},
      {"plays", std::nullopt},
      {"plays/.png/../../x.png", std::nullopt},
      // A file name is cut at a NUL when opened, past the checked extension.
      {std::string("plays/abc/firmware.bin\0.png", 27), std::nullopt},
  };
  // Two cases show that the checks follow cleaning: "plays/abc/../../avatars/a.jpg" becomes
  // "avatars/a.jpg" and is found, while "plays/.png/../../x.png" becomes "x.png" and is refused.
  for (const auto& c : cases) EXPECT_EQ(lib.Resolve(c.rel), c.want) << c.rel;
}

TEST(Library, Paths) {
  // The joins neither check "p" nor need the folder to exist.
  Library lib{"/data/lib"};
  EXPECT_EQ(lib.IndexPath(), "/data/lib/index.json");
  EXPECT_EQ(lib.PlayDir("p"), "/data/lib/plays/p");
  EXPECT_EQ(lib.MetaPath("p"), "/data/lib/plays/p/meta.json");
  EXPECT_EQ(lib.FirmwarePath("p"), "/data/lib/plays/p/firmware.bin");
  EXPECT_EQ(lib.TempDir(), "/data/lib/.tmp");
}

Index SampleIndex() {
  Index idx;
  // Version 0 shows that SaveIndex writes 1 regardless of what the index holds.
  idx.version = 0;
  idx.origin = "https://site.example";
  // The 500 nanoseconds appear as the seventh fractional digit of syncedAt, so the text keeps
  // sub-microsecond precision.
  idx.syncedAt = base::Time(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(500);
  idx.complete = true;
  idx.categories.push_back({"games", "\u2726", {"游戏与互动", "Games"}, 1});
  // Inserted with "kestrel" first, but std::map orders the keys, so "alpha" comes first in the
  // text.
  idx.deviceCounts = {{"kestrel", 3}, {"alpha", 1}};
  idx.topics.push_back({"weekly", "entry:weekly", {"每周", "Weekly"}, {}});
  Play p;
  p.id = 7;
  p.slug = "snake";
  p.title = {"贪吃蛇", "Snake <2>"};
  p.category = "games";
  p.author.name = "ann";
  p.firmware = {1024, "ab", "esp-merged-0x0"};
  p.thumb = "plays/snake/thumb.png";
  p.downloadable = true;
  idx.plays.push_back(p);
  return idx;
}

// SampleIndex() as the index file holds it.
constexpr char kSampleIndexText[] = R"({
  "version": 1,
  "origin": "https://site.example",
  "syncedAt": "2023-11-14T22:13:20.0000005Z",
  "complete": true,
  "categories": [
    {
      "key": "games",
      "icon": "✦",
      "name": {
        "zh": "游戏与互动",
        "en": "Games"
      },
      "count": 1
    }
  ],
  "deviceCounts": {
    "alpha": 1,
    "kestrel": 3
  },
  "topics": [
    {
      "key": "weekly",
      "tag": "entry:weekly",
      "name": {
        "zh": "每周",
        "en": "Weekly"
      },
      "ids": []
    }
  ],
  "recommendations": [],
  "plays": [
    {
      "id": 7,
      "slug": "snake",
      "source": "",
      "revisionId": 0,
      "title": {
        "zh": "贪吃蛇",
        "en": "Snake \u003c2\u003e"
      },
      "description": {
        "zh": "",
        "en": ""
      },
      "instructions": {
        "zh": "",
        "en": ""
      },
      "changelog": {
        "zh": "",
        "en": ""
      },
      "category": "games",
      "tags": [],
      "mustPlay": false,
      "multiDevice": false,
      "childFriendly": false,
      "official": false,
      "author": {
        "name": "ann"
      },
      "publishedAt": "",
      "downloads": 0,
      "hearts": 0,
      "favorites": 0,
      "comments": 0,
      "views": 0,
      "thumb": "plays/snake/thumb.png",
      "gallery": [],
      "firmware": {
        "size": 1024,
        "sha256": "ab",
        "format": "esp-merged-0x0"
      },
      "ready": false,
      "downloadable": true
    }
  ]
})";

TEST(Library, SaveIndexWritesTheFixedForm) {
  testsupport::TempDir dir;
  Library lib{fs::path(dir.path()).string()};
  EXPECT_FALSE(lib.HasIndex());
  // HasIndex turns true only after this first save.
  ASSERT_TRUE(lib.SaveIndex(SampleIndex()));
  EXPECT_TRUE(lib.HasIndex());
  auto text = base::ReadFile(lib.IndexPath());
  ASSERT_TRUE(text);
  // A byte-for-byte comparison: the fixed form leaves out motionOnly, supportedDevices, updatedAt,
  // cover, removed, and the author's empty avatar and false official flag, while tags, gallery,
  // ids and recommendations stay as [].
  EXPECT_EQ(*text, kSampleIndexText);
}

TEST(Library, SavedIndexLoadsBackAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  Library lib{fs::path(dir.path()).string()};
  ASSERT_TRUE(lib.SaveIndex(SampleIndex()));
  auto back = lib.LoadIndex();
  ASSERT_TRUE(back) << back.error().text();
  Index expect = SampleIndex();
  // SampleIndex holds version 0 and the file holds 1, so only the version differs; every omitted
  // key reads back as its default.
  expect.version = 1;
  EXPECT_EQ(*back, expect);
  int entries = 0;
  // Only index.json may remain in the root, so no temporary file from the write is left beside it.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(dir.path()))) entries++;
  EXPECT_EQ(entries, 1);
}

// A save replaces the file: a second name for the old one keeps its bytes.
TEST(Library, SaveIndexReplacesTheFileWholly) {
  testsupport::TempDir dir, other;
  Library lib{fs::path(dir.path()).string()};
  ASSERT_TRUE(lib.SaveIndex(SampleIndex()));
  const fs::path linked = fs::path(other.path()) / "index.linked";
  // The hard link shares the file's contents; had the save written into the existing file, the
  // linked name would show the new text too.
  fs::create_hard_link(lib.IndexPath(), linked);
  Index changed = SampleIndex();
  changed.complete = false;
  ASSERT_TRUE(lib.SaveIndex(changed));
  EXPECT_EQ(*base::ReadFile(linked), kSampleIndexText);
  // Clearing `complete` changes the text, so the name now refers to a new file.
  EXPECT_NE(*base::ReadFile(lib.IndexPath()), kSampleIndexText);
}

// The index file is encoded in slices of plays; whatever the number of plays,
// it must read exactly as the whole index encoded in one piece.
TEST(Library, EncodedIndexMatchesTheWholeEncoding) {
  // Zero, one, counts on both sides of 512, and a much larger count.
  for (size_t count : {0u, 1u, 511u, 512u, 513u, 2100u}) {
    Index idx = SampleIndex();
    Play sample = idx.plays.front();
    idx.plays.clear();
    for (size_t i = 0; i < count; i++) {
      Play p = sample;
      p.id = static_cast<int64_t>(i);
      p.slug = "play-" + std::to_string(i);
      // Line breaks, quotes, control bytes, an invalid byte, U+2028, tabs and backslashes exercise
      // string escaping in every piece.
      p.description = {"第一行\n第二行", "line\r\n\"two\""};
      p.instructions = {"<b>&</b> \x01 \xff \u2028", "tab\tslash\\"};
      // Optional keys alternate between empty and set with different periods, so omitted and
      // written keys mix across the plays.
      p.tags = i % 3 == 0 ? std::vector<std::string>{} : std::vector<std::string>{"a", "b"};
      p.supportedDevices = i % 2 == 0 ? std::vector<std::string>{"k1"} : std::vector<std::string>{};
      p.updatedAt = i % 5 == 0 ? "" : "2026-01-02T03:04:05Z";
      p.cover = i % 4 == 0 ? "" : "plays/x/cover.png";
      // -1 and the largest int64 test both ends of number output.
      p.downloads = i % 2 == 0 ? -1 : std::numeric_limits<int64_t>::max();
      p.gallery = {"plays/x/gallery/0.png", "plays/x/gallery/1.png"};
      p.removed = i % 7 == 0;
      idx.plays.push_back(std::move(p));
    }
    // The reference is one base::EncodeJSON of the whole ToJson(idx) with the same two-space
    // indent; the count names the failing case.
    EXPECT_EQ(EncodeIndex(idx), base::EncodeJSON(ToJson(idx), 2)) << count << " plays";
  }
}

// The head is the index without its plays, read from the written file or,
// failing the written form, from the whole file.
TEST(Library, IndexHeadIsTheIndexWithoutPlays) {
  testsupport::TempDir dir;
  Library lib{fs::path(dir.path()).string()};
  Index expect = SampleIndex();
  expect.version = 1;
  expect.plays.clear();
  // The saved index holds one play, which the head must leave out.
  ASSERT_TRUE(lib.SaveIndex(SampleIndex()));
  auto head = lib.LoadIndexHead();
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(*head, expect);

  Index empty = SampleIndex();
  empty.plays.clear();
  // An empty list is still written as "plays": [, so the marker is found and the head matches
  // again.
  ASSERT_TRUE(lib.SaveIndex(empty));
  head = lib.LoadIndexHead();
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(*head, expect);

  Index compact = SampleIndex();
  compact.version = 1;
  // Compact JSON has no "\n  \"plays\": [" line, so the whole file is read and the head keeps its
  // play.
  ASSERT_TRUE(base::WriteFileAtomic(lib.IndexPath(), base::EncodeJSON(ToJson(compact))));
  head = lib.LoadIndexHead();
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(*head, compact);

  // The cut text plus "]}" decodes, and version 2 is refused; the unterminated rest of the file is
  // never read.
  ASSERT_TRUE(base::WriteFileAtomic(lib.IndexPath(), "{\n  \"version\": 2,\n  \"plays\": [\n"));
  EXPECT_FALSE(lib.LoadIndexHead());
}

TEST(Library, LoadIndexFailures) {
  testsupport::TempDir dir;
  Library lib{fs::path(dir.path()).string()};
  // A missing file fails with the read error.
  EXPECT_FALSE(lib.LoadIndex());  // missing
  struct Case {
    std::string text;
    bool unsupported;
  } cases[] = {
      {R"({"version":2,"plays":[]})", true},
      {R"({"plays":[]})", true},
      {R"({"version":1,"plays":{}})", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file.
    WriteText(lib.IndexPath(), c.text);
    auto r = lib.LoadIndex();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Is(kUnsupportedIndexVersion), c.unsupported) << c.text;
  }
}

TEST(Index, PlayWithEveryFieldSetRoundTrips) {
  Play p;
  p.id = 9;
  p.slug = "maze";
  p.source = "site";
  p.revisionId = 4;
  p.title = {"迷宫", "Maze"};
  p.description = {"d", "D"};
  p.instructions = {"i", "I"};
  p.changelog = {"c", "C"};
  p.category = "games";
  p.tags = {"a", "b"};
  p.supportedDevices = {"kestrel"};
  // Every flag is set to true, and every string and list is filled, including those the encoder
  // leaves out when empty, so each key is both written and read back.
  p.motionOnly = p.mustPlay = p.multiDevice = p.childFriendly = p.official = true;
  p.author = {"ann", "avatars/ann.png", true};
  p.publishedAt = "2024-01-01T00:00:00Z";
  p.updatedAt = "2024-02-01T00:00:00Z";
  p.downloads = 1, p.hearts = 2, p.favorites = 3, p.comments = 4, p.views = 5;
  p.cover = "plays/maze/cover.png";
  p.thumb = "plays/maze/thumb.png";
  p.gallery = {"plays/maze/gallery/0.png"};
  p.firmware = {1024, "ab", "bin"};
  p.ready = p.downloadable = p.removed = true;
  auto back = PlayFromJson(ToJson(p));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
}

// A bad value deep inside a record is reported with an outer key, e.g. a numeric "en" names
// "title" and a string count names "categories".
TEST(Index, DecodeFailuresNameTheField) {
  struct Case {
    const char* json;
    const char* field;
  } cases[] = {
      {R"({"plays":[{"id":"seven"}]})", "id"},
      {R"({"plays":[{"title":{"en":5}}]})", "title"},
      {R"({"plays":[{"author":[]}]})", "author"},
      {R"({"plays":[{"tags":[1]}]})", "tags"},
      {R"({"plays":[{"firmware":{"size":"big"}}]})", "firmware"},
      {R"({"plays":[7]})", "plays"},
      {R"({"categories":[{"count":"x"}]})", "categories"},
      {R"({"topics":[{"ids":["x"]}]})", "ids"},
  };
  for (const auto& c : cases) {
    auto json = base::DecodeJSON(c.json);
    ASSERT_TRUE(json) << c.json;
    auto r = IndexFromJson(*json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().text().find(c.field), std::string::npos)
        << c.json << ": " << r.error().text();
  }
}

TEST(Library, SaveIndexFailureLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  Library lib{fs::path(dir.path()).string()};
  // A folder at the index path makes the final replacement fail.
  fs::create_directories(lib.IndexPath());  // rename over a folder fails
  EXPECT_FALSE(lib.SaveIndex(SampleIndex()));
  int entries = 0;
  // The folder is the only entry, so the failed save removed its temporary file.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(dir.path()))) entries++;
  EXPECT_EQ(entries, 1);
  // HasIndex is false because a folder is not a regular file.
  EXPECT_FALSE(lib.HasIndex());
}

TEST(Library, Usage) {
  testsupport::TempDir dir;
  // A missing root counts zero files and raises no error.
  EXPECT_EQ(Library{(fs::path(dir.path()) / "missing").string()}.Usage().files, 0);
  Library lib{fs::path(dir.path()).string()};
  EXPECT_EQ(lib.Usage().bytes, 0);
  WriteText(fs::path(dir.path()) / "index.json", "12345");
  WriteText(fs::path(dir.path()) / "plays/a/firmware.bin", std::string(1000, 'x'));
  WriteText(fs::path(dir.path()) / "plays/a/gallery/0.png", "png");
  fs::create_directories(fs::path(dir.path()) / "avatars");
  // The link points at a counted file but is skipped as a link.
  fs::create_symlink(fs::path(dir.path()) / "index.json",
                     fs::path(dir.path()) / "avatars/link.png");
  auto u = lib.Usage();
  // 5 + 1000 + 3 bytes from index.json, firmware.bin and 0.png.
  EXPECT_EQ(u.bytes, 1008);
  EXPECT_EQ(u.files, 3);
}

}  // namespace
}  // namespace library
