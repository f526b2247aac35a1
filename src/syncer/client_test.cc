/*
 * Unit tests for the catalog client's retry rules, its 429 throttle, the origin check on URLs and
 * query encoding, and for the normalize helpers that turn the site's play records into library
 * records. Retry tests build failures with MakeHTTPError and run RetryLoop with a scale of 0.001,
 * so its waits last milliseconds. Throttle tests shorten delays through SetDelays and use real
 * sleeps and a second thread, so their time bounds leave a margin. Normalize tests write files
 * into a TempDir, because the size of the firmware on disk decides whether a play counts as ready.
 */
#include "syncer/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "library/library.h"
#include "support/process.h"
#include "syncer/normalize.h"

namespace syncer {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryAfter, ParsesSecondsAndDatesWithinTheCap) {
  // Date cases are measured from this fixed instant: 08:51:37 on the same day is 120 s later in
  // each of the three HTTP date forms.
  base::Time now = base::Clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // Values above kMaxRetryAfter are capped rather than refused, even a number too large for any
  // integer or a date far in the future; a date without a time counts as unusable.
  struct Case {
    std::string header;
    milliseconds want;
  } cases[] = {
      {"", milliseconds(0)},
      {"120", seconds(120)},
      {" 900 ", seconds(900)},
      {"0", milliseconds(0)},
      {"-5", milliseconds(0)},
      {"soon", milliseconds(0)},
      {"3600", seconds(3600)},
      {"3601", seconds(3600)},
      {"99999999999999999999999999", seconds(3600)},
      {"Sun, 06 Nov 1994 08:51:37 GMT", seconds(120)},
      {"Sunday, 06-Nov-94 08:51:37 GMT", seconds(120)},
      {"Sun Nov  6 08:51:37 1994", seconds(120)},
      {"Sun, 06 Nov 1994 08:40:00 GMT", milliseconds(0)},  // in the past
      {"Fri, 01 Jan 2100 00:00:00 GMT", seconds(3600)},
      {"06 Nov 1994", milliseconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.header, now), c.want) << c.header;
}

TEST(Retry, DecidesWhatToRetryAndHowLongToWait) {
  base::Error e503 = MakeHTTPError(503, "https://s/x", milliseconds(0));
  base::Error e404 = MakeHTTPError(404, "https://s/x", milliseconds(0));
  // This failure carries a 120 s retry-after, which RetryDelay uses as the wait.
  base::Error e429 = MakeHTTPError(429, "https://s/x", seconds(120));
  base::Error transport("GET: connection refused");
  EXPECT_EQ(e503.text(), "HTTP 503: https://s/x");
  EXPECT_TRUE(Retryable(e503, false));
  EXPECT_FALSE(Retryable(e404, true));
  EXPECT_TRUE(Retryable(e429, true));
  EXPECT_FALSE(Retryable(e429, false));
  EXPECT_TRUE(Retryable(transport, false));
  EXPECT_FALSE(Retryable(Permanent(transport), true));
  EXPECT_EQ(Permanent(transport).text(), transport.text());
  // Wrapping does not hide the permanent mark, so a 503 wrapped in Permanent and then wrapped
  // again is still not retried.
  EXPECT_FALSE(Retryable(base::Error::Wrap("download", Permanent(e503)), true));

  // For a 503 without retry-after, the wait after one attempt is 1.5 s and after two is 6 s.
  EXPECT_EQ(RetryDelay(1, e503), milliseconds(1500));
  EXPECT_EQ(RetryDelay(2, e503), milliseconds(6000));
  EXPECT_EQ(RetryDelay(1, e429), seconds(120));
  // The computed wait of 20 s after two attempts is longer than a 3 s header, so the longer of the
  // two applies.
  EXPECT_EQ(RetryDelay(2, MakeHTTPError(429, "u", seconds(3))), seconds(20));

  // A 404 is not retryable even with allow429, so the loop stops after one attempt; the 0.001
  // scale would shorten a 1.5 s wait to 1.5 ms.
  int attempts = 0;
  auto r = RetryLoop(
      base::Context::Background(), true,
      [&]() -> base::Status {
        attempts++;
        return base::Fail(e404);
      },
      0.001);
  EXPECT_FALSE(r);
  EXPECT_EQ(attempts, 1);
  attempts = 0;
  // Two 503s and then a success use all three attempts the loop allows.
  r = RetryLoop(
      base::Context::Background(), false,
      [&]() -> base::Status {
        return ++attempts < 3 ? base::Status(base::Fail(e503)) : base::Status{};
      },
      0.001);
  EXPECT_TRUE(r);
  EXPECT_EQ(attempts, 3);

  auto op = base::Context::WithCancel(base::Context::Background());
  // The attempt cancels its own context, so the loop returns the cancellation instead of the 503
  // or a wait.
  r = RetryLoop(op.ctx, false, [&]() -> base::Status {
    op.cancel();
    return base::Fail(e503);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
}

TEST(Throttle, BacksOffAndResets) {
  Throttle t;
  // Adding 500 ms before truncating to whole seconds keeps the few milliseconds that passed since
  // Hit from rounding 120 s down to 119 s.
  auto after = [](base::Time until) {
    return std::chrono::duration_cast<seconds>(until - base::Clock::now() + milliseconds(500));
  };
  // With the default 30 s base, three hits wait 30, 60 and then 120 s.
  after(t.Hit(milliseconds(0)));
  after(t.Hit(milliseconds(0)));
  EXPECT_EQ(after(t.Hit(milliseconds(0))), seconds(120));
  Throttle fresh;
  // A 900 s retry-after is longer than the 30 s base delay, so it sets the wait.
  EXPECT_EQ(after(fresh.Hit(seconds(900))), seconds(900));
  // Later hits compute shorter waits, capped at 600 s, which cannot pull the 900 s deadline
  // earlier.
  for (int i = 0; i < 8; i++) fresh.Hit(milliseconds(0));
  EXPECT_EQ(after(fresh.Until()), seconds(900));  // never moves earlier

  Throttle fast;
  // A 20 ms base lets Wait return almost at once after the hit.
  fast.SetDelays(milliseconds(20), milliseconds(100));
  auto op = base::Context::WithCancel(base::Context::Background());
  fast.Hit(milliseconds(0));
  EXPECT_TRUE(fast.Wait(op.ctx));
  EXPECT_LE(fast.Until(), base::Clock::now());
  // With the 30 s delay restored, the wait would be long, so the cancelled context must end it.
  fast.SetDelays(seconds(30), seconds(600));
  fast.Hit(milliseconds(0));
  op.cancel();
  auto r = fast.Wait(op.ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
}

TEST(Throttle, OkResetsTheNextDelay) {
  // The same hits run once without and once with Ok, so that only the strike count differs between
  // the two passes.
  for (bool reset : {false, true}) {
    Throttle t;
    t.SetDelays(milliseconds(100), seconds(600));
    for (int i = 0; i < 3; i++) t.Hit(milliseconds(0));  // 100, 200, 400 ms
    // Sleeping 450 ms lets the 400 ms deadline pass, so the next Hit's result shows only the delay
    // that the strikes give.
    std::this_thread::sleep_for(milliseconds(450));      // that back-off is over
    if (reset) t.Ok();
    auto left = t.Hit(milliseconds(0)) - base::Clock::now();
    // After ok the next hit waits the base delay again, else 800 ms.
    if (reset) {
      EXPECT_LT(left, milliseconds(200));
    } else {
      // Without Ok the fourth hit waits 800 ms; the 450 ms bound leaves room for scheduling
      // delays.
      EXPECT_GT(left, milliseconds(450));
    }
  }
}

TEST(Throttle, AnotherTasksHitExtendsAWait) {
  Throttle t;
  t.SetDelays(milliseconds(100), seconds(600));
  // The first hit waits only 100 ms, but the other thread's 1300 ms retry-after extends the
  // deadline while Wait sleeps, and Wait re-reads it, so it returns only after the later time.
  t.Hit(milliseconds(0));
  std::thread other([&] {
    std::this_thread::sleep_for(milliseconds(50));
    t.Hit(milliseconds(1300));
  });
  EXPECT_TRUE(t.Wait(base::Context::Background()));
  auto end = base::Clock::now();
  other.join();
  EXPECT_GE(end, t.Until());
}

TEST(CatalogClient, AbsoluteStaysOnTheSite) {
  CatalogClient c({.origin = "https://site.example", .userAgent = "ua"});
  struct Case {
    std::string ref;
    std::string want;  // "" for a refusal
  } cases[] = {
      {"/uploads/a.png", "https://site.example/uploads/a.png"},
      {"https://site.example/f.bin", "https://site.example/f.bin"},
      {"files/x.bin", "https://site.example/files/x.bin"},
      {"https://other.example/a.png", ""},
      {"http://site.example/a.png", ""},
      {"//other.example/a.png", ""},
      {"https://site.example:8443/a.png", ""},
  };
  // An empty want means refusal, checked with the exact message; a scheme, port or host other than
  // the origin's is refused, and a relative path is resolved against the origin's root.
  for (const auto& c2 : cases) {
    auto r = c.Absolute(c2.ref);
    if (c2.want.empty()) {
      ASSERT_FALSE(r) << c2.ref;
      EXPECT_EQ(r.error().text(), "refusing off-site URL \"" + c2.ref + "\"");
    } else {
      ASSERT_TRUE(r) << c2.ref;
      EXPECT_EQ(*r, c2.want);
    }
  }
  // After SetOrigin the new host is the one that counts as on-site.
  c.SetOrigin("https://other.example");
  EXPECT_TRUE(c.Absolute("https://other.example/a.png"));
  // Keys come out sorted whatever order the query gives them.
  EXPECT_EQ(EncodeQuery({{"tag", "must-play"}, {"offset", "0"}, {"limit", "50"}}),
            "limit=50&offset=0&tag=must-play");
}

TEST(Normalize, PictureKeysAndURLs) {
  struct ExtCase {
    std::string url, want;
  } exts[] = {
      {"https://s/a/b.JPG", ".jpg"}, {"/x/y.png?v=2", ".png"},
      {"/x/y.svg", ".webp"},         {"/x/y", ".webp"},
      {"/x.d/y", ".webp"},           {"%zz.png", ".webp"},
      {"a b.png", ".webp"},          {"https://s/p.jpeg#f", ".jpeg"},
  };
  // Extensions are lowercased and stripped of query and fragment; svg, a missing extension, a dot
  // only in a directory name, a bad percent escape and a space all fall back to .webp.
  for (const auto& c : exts) EXPECT_EQ(ExtOf(c.url), c.want) << c.url;

  // The index is the file's numeric stem, with or without an extension, and 0 when the stem is not
  // a number.
  EXPECT_EQ(GalleryIndex("gallery/12.png"), 12);
  EXPECT_EQ(GalleryIndex("gallery/x.png"), 0);
  EXPECT_EQ(GalleryIndex("gallery/3"), 3);

  // Unlike Absolute, the resolver keeps an absolute URL on another host but drops a
  // protocol-relative one; a reference is trimmed, and an empty origin or reference gives "".
  EXPECT_EQ(ResolveRemoteUrl("https://s.example", " /t.png "), "https://s.example/t.png");
  EXPECT_EQ(ResolveRemoteUrl("https://s.example", "//cdn.example/t.png"), "");
  EXPECT_EQ(ResolveRemoteUrl("https://s.example", "https://cdn.example/t.png"),
            "https://cdn.example/t.png");
  EXPECT_EQ(ResolveRemoteUrl("", "/t.png"), "");
  EXPECT_EQ(ResolveRemoteUrl("https://s.example", ""), "");

  // The resolver of one origin takes a short cut for plain paths; it must
  // give what the full resolution gives, whatever the origin and reference.
  for (const char* origin : {"https://s.example", "http://127.0.0.1:8080", "http://h.example:80",
                             "https://H.Example:443", "http://u:p@h.example/base/dir?q=1#f", ""}) {
    // Each origin covers a port, default ports, uppercase, user info and a path with query and
    // fragment; each reference covers dot segments, escapes, spaces and non-ASCII bytes.
    SiteResolver site(origin);
    for (const char* ref : {"/t.png",
                            " /a/b-c_d.~e.PNG ",
                            "/a//b.png",
                            "/a/./b.png",
                            "/a/../b.png",
                            "/a/b%20c.png",
                            "/a/b c.png",
                            "/a?x=1",
                            "/a#f",
                            "//cdn.example/t.png",
                            "rel/t.png",
                            "./t.png",
                            "https://cdn.example/t.png",
                            "",
                            "/",
                            "/.",
                            "/..",
                            "/a/.",
                            "/a/",
                            "/\xC3\xBC.png"}) {
      EXPECT_EQ(site.Resolve(ref), ResolveRemoteUrl(origin, ref)) << origin << " + " << ref;
    }
  }

  // Asset keys take the lowercase extension, so /t.JPG becomes thumb.jpg; gallery keys keep each
  // picture's position and skip empty entries, so index 1 is absent.
  RemotePlay p;
  p.image = "/c.png";
  p.thumbnail = "/t.JPG";
  p.images = {"/g0.png", "", "/g2.png"};
  EXPECT_EQ(WantedAssets(p, false), (std::map<std::string, std::string>{{"thumb.jpg", "/t.JPG"}}));
  EXPECT_EQ(WantedAssets(p, true),
            (std::map<std::string, std::string>{{"cover.png", "/c.png"},
                                                {"thumb.jpg", "/t.JPG"},
                                                {"gallery/0.png", "/g0.png"},
                                                {"gallery/2.png", "/g2.png"}}));
  // With no thumbnail the cover is the single picture wanted when the second argument is false.
  p.thumbnail.clear();
  EXPECT_EQ(WantedAssets(p, false), (std::map<std::string, std::string>{{"cover.png", "/c.png"}}));
}

// Decodes the JSON text into a RemotePlay and records any failure with the JSON or the error text.
RemotePlay Decode(const std::string& json) {
  auto v = base::DecodeJSON(json);
  EXPECT_TRUE(v) << json;
  auto p = RemotePlayFromJson(*v);
  EXPECT_TRUE(p) << p.error().text();
  return *p;
}

using testsupport::TempDir;

TEST(Normalize, BuildsThePlayRecord) {
  TempDir dir;
  // An empty categoryKey falls back to category, null tags become empty, and the author profile
  // supplies the author's name, official flag and avatar.
  RemotePlay p = Decode(R"({"id":5,"slug":"snake","categoryKey":"","category":"games",
    "tags":null,"isOfficial":true,"commentCount":4,"author":"",
    "authorProfile":{"name":"Ann","isOfficial":true,"avatarUrl":"/av/ann.png"},
    "thumbnail":"/t.png","images":["/g.png",""],"updatedAt":null,
    "firmware":{"available":true,"size":4,"sha256":"AB","url":"/f.bin","format":""}})");
  LocalState local;
  // The gallery comes out in numeric order, 9 before 10, and pictures become paths under the
  // play's folder.
  local.assets = {{"gallery/10.png", "u"}, {"gallery/9.png", "u"}, {"thumb.png", "u"}};
  local.sha256 = "ab";
  local.firmwareSize = 4;
  std::string playDir = dir.path() + "/plays/snake";
  std::filesystem::create_directories(playDir);
  // Three bytes against a recorded size of 4 means the firmware is not ready, so the site's digest
  // and size are reported.
  std::ofstream(playDir + "/firmware.bin") << "123";  // shorter than recorded

  library::Play out = Normalize(p, playDir, "https://s.example", local);
  EXPECT_EQ(out.category, "games");
  EXPECT_TRUE(out.tags.empty());
  EXPECT_TRUE(out.official);
  EXPECT_EQ(out.comments, 4);
  EXPECT_EQ(out.author.name, "Ann");
  EXPECT_TRUE(out.author.official);
  EXPECT_EQ(out.author.avatar, "https://s.example/av/ann.png");
  EXPECT_EQ(out.thumb, "plays/snake/thumb.png");
  EXPECT_EQ(out.gallery,
            (std::vector<std::string>{"plays/snake/gallery/9.png", "plays/snake/gallery/10.png"}));
  EXPECT_FALSE(out.ready);
  EXPECT_EQ(out.firmware.sha256, "AB");  // the site's values while not ready
  EXPECT_TRUE(out.downloadable);
  EXPECT_TRUE(out.updatedAt.empty());

  std::ofstream(playDir + "/firmware.bin") << "1234";
  LocalState onDisk;
  onDisk.sha256 = "ab";
  onDisk.firmwareSize = 4;
  // With the sizes matching, the local digest is used and an empty format becomes esp-merged-0x0.
  out = Normalize(p, playDir, "", onDisk);
  EXPECT_TRUE(out.ready);
  EXPECT_EQ(out.firmware, (library::Firmware{4, "ab", "esp-merged-0x0"}));
  EXPECT_TRUE(out.gallery.empty());  // no origin: no site pictures
  EXPECT_TRUE(out.thumb.empty());

  p = Decode(R"({"id":6,"slug":"x","categoryKey":"media","category":"games",
    "firmware":{"available":true,"url":"/f","format":"esp-app-0x10000"}})");
  // categoryKey wins over category, and an esp-app format makes the firmware not downloadable.
  out = Normalize(p, "", "https://s.example", {});
  EXPECT_EQ(out.category, "media");
  EXPECT_FALSE(out.downloadable);
}

TEST(Normalize, BuildIndexKeepsRemovedPlays) {
  TempDir dir;
  library::Library lib{dir.path()};
  auto writeMeta = [&](const std::string& folder, const std::string& remote) {
    std::filesystem::create_directories(lib.PlayDir(folder));
    std::ofstream(lib.MetaPath(folder))
        << R"({"remote":)" << remote
        << R"(,"local":{"revisionId":0,"sha256":"","firmwareSize":0,"assets":{}}})";
  };
  writeMeta(
      "gone",
      R"({"id":9,"slug":"gone","categoryKey":"games","firmware":{"available":true,"url":"/f"}})");
  writeMeta("other", R"({"id":8,"slug":"elsewhere"})");
  writeMeta("null-remote", "null");
  std::filesystem::create_directories(lib.PlayDir("no-meta"));
  writeMeta("listed", R"({"id":1,"slug":"listed"})");

  ListResponse first;
  first.taxonomyVersion = "t1";
  first.deviceCounts = {{"kestrel", 2}};
  std::vector<RemotePlay> listed = {Decode(R"({"id":1,"slug":"listed","categoryKey":"games"})"),
                                    Decode(R"({"id":2,"slug":"fresh","category":"weird"})")};
  // Only "gone" stays beside the two listed plays; the folder whose record names another slug, the
  // null remote and the folder without a record do not appear.
  auto built = BuildIndex(dir.path(), listed, {}, first, true, {}, {3, 1}, "https://s.example");
  const auto& idx = built.index;
  EXPECT_EQ(built.removed, 1);
  ASSERT_EQ(idx.plays.size(), 3u);
  EXPECT_EQ(idx.plays[2].slug, "gone");
  EXPECT_TRUE(idx.plays[2].removed);
  EXPECT_FALSE(idx.plays[2].downloadable);
  // There are seven categories, and games counts only the listed play, because "fresh" has an
  // unknown category and "gone" is removed.
  ASSERT_EQ(idx.categories.size(), 7u);
  EXPECT_EQ(idx.categories[0].key, "games");
  EXPECT_EQ(idx.categories[0].count, 1);  // removed plays and unknown categories count nowhere
  EXPECT_EQ(idx.taxonomy, "t1");
  EXPECT_EQ(idx.recommendations, (std::vector<int64_t>{3, 1}));
  EXPECT_TRUE(idx.complete);
}

TEST(Normalize, FileSizeOfRegularFilesOnly) {
  TempDir dir;
  std::ofstream(dir / "four") << "1234";
  std::ofstream(dir / "empty");
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(dir / "four", dir / "link");
  struct Case {
    std::string name;
    int64_t want;
  } cases[] = {{"four", 4}, {"empty", 0}, {"link", 4}, {"folder", -1}, {"missing", -1}};
  // A symlink is followed to its target's size, and a directory or a missing path gives -1.
  for (const auto& c : cases) EXPECT_EQ(FileSize(dir / c.name), c.want) << c.name;
}

}  // namespace
}  // namespace syncer
