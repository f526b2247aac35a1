/*
 * Checks the generated flash image and pictures byte by byte, the catalog's paging, kept listings,
 * revisions and firmware records, and a live site on a loopback port. CheckedImageLength reads an
 * app image the way AppImage in image.cc writes it, so the image test fails if either side of that
 * layout changes. Site tests start a server, fetch through base::http::Client, and switch faults,
 * latency, TLS and hostile modes through AddFault, SetLatency, Control or the /__control route
 * before fetching. Faults with a count, or that apply once, are checked by fetching again after
 * them.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/http.h"
#include "base/url.h"
#include "devsite/catalog.h"
#include "devsite/image.h"
#include "devsite/pictures.h"
#include "devsite/site.h"
#include "devsite_account/account_site.h"
#include "kestrel/build_config.h"
#include "support/process.h"

namespace devsite {
namespace {

// Reads a little-endian 32-bit value. The top byte is widened to uint32_t before its shift of 24,
// so a byte of 0x80 or more never reaches the sign bit of int.
uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Length of the app image at `pos` as the device reads it, after checking
// its checksum byte and appended digest; 0 when anything is off.
size_t CheckedImageLength(const std::string& b, size_t pos) {
  // Byte 0 must be the first byte AppImage writes, and bytes 12 and 13 the chip id 5 it writes for
  // the ESP32-C3.
  if (static_cast<uint8_t>(b[pos]) != 0xE9) return 0;
  if (b[pos + 12] != 5 || b[pos + 13] != 0) return 0;
  // Segment headers start after the 24-byte header. Each is a load address and then a length, so
  // the length sits 4 bytes into it.
  int segments = b[pos + 1];
  size_t at = pos + 24;
  // The checksum XORs every segment data byte into the same starting value AppImage uses, and
  // skips the headers.
  uint8_t sum = 0xEF;
  for (int i = 0; i < segments; i++) {
    uint32_t len = Le32(b, at + 4);
    at += 8;
    for (size_t k = 0; k < len; k++) sum ^= static_cast<uint8_t>(b[at + k]);
    at += len;
  }
  // Rounds up to the next multiple of 16 with at least one byte to spare, and the checksum fills
  // that last byte: 100 bytes become 112, and 96 also become 112.
  size_t len = ((at - pos) / 16 + 1) * 16;
  if (static_cast<uint8_t>(b[pos + len - 1]) != sum) return 0;
  // A value of 1 in byte 23 means a SHA-256 of the padded image follows. Otherwise the padded
  // length is the whole image.
  if (b[pos + 23] != 1) return len;
  // The digest covers the padded image including its checksum byte, and must match the 32 bytes
  // right after it.
  auto digest = base::Sha256(std::string_view(b).substr(pos, len));
  if (b.compare(pos + len, 32, std::string(reinterpret_cast<const char*>(digest.data()), 32)) !=
      0) {
    return 0;
  }
  return len + 32;
}

// With seed 42 and 5000 app bytes, the image at 0 must check, and the app image at 0x10000 must
// run exactly to the end of the file.
TEST(Image, IsAValidMergedImage) {
  std::string img = MakeMergedImage(42, 5000);
  ASSERT_GT(img.size(), 0x10000u);
  EXPECT_GT(CheckedImageLength(img, 0), 0u);
  EXPECT_EQ(CheckedImageLength(img, 0x10000), img.size() - 0x10000);
  // The partition table is sealed with the MD5 of its entries.
  size_t entries = 0;
  while (img.compare(0x8000 + 32 * entries, 2, "\xAA\x50") == 0) entries++;
  // PartitionTable writes four entries, each beginning with the same two marker bytes at 32-byte
  // steps, so counting stops at the seal row.
  EXPECT_GE(entries, 4u);
  // The seal row follows the entries: two marker bytes, 14 fill bytes, then the MD5 at its offset
  // 16.
  size_t seal = 0x8000 + 32 * entries;
  ASSERT_EQ(img.compare(seal, 2, "\xEB\xEB"), 0);
  auto md5 = base::Md5(std::string_view(img).substr(0x8000, 32 * entries));
  EXPECT_EQ(img.compare(seal + 16, 16, std::string(reinterpret_cast<const char*>(md5.data()), 16)),
            0);
  // The same seed must give the same bytes, and a different seed different bytes.
  EXPECT_EQ(MakeMergedImage(42, 5000), img);
  EXPECT_NE(MakeMergedImage(43, 5000), img);
}

TEST(Pictures, HaveTheirFormatSignatures) {
  // Only signatures and end markers are checked. WebP's RIFF length field must count the file
  // minus its first 8 bytes.
  EXPECT_EQ(MakePNG(2, 2, 1, 2, 3).substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::string jpeg = MakeJPEG();
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  std::string webp = MakeWebP();
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  EXPECT_EQ(Le32(webp, 4), webp.size() - 8);
  EXPECT_EQ(webp.substr(8, 4), "WEBP");
}

// ListingText keeps encoded pages, so a revise, add or remove must empty them, or the text would
// stay at its old value. The last check ties the kept text to a fresh Listing encoding plus a
// newline.
TEST(Catalog, KeptListingTextFollowsChanges) {
  Catalog c(120);
  auto text = [&] { return *c.ListingText("http://h", "", 50, 0, false); };
  EXPECT_EQ(text(), base::EncodeJSON(c.Listing("http://h", "", 50, 0, false)) + "\n");
  std::string before = text();
  c.Revise({1000});
  EXPECT_NE(text(), before) << "a revised play shows on its page";
  before = text();
  c.Add(1, true);
  EXPECT_NE(text(), before);
  before = text();
  c.Remove({1000});
  EXPECT_NE(text(), before);
  EXPECT_EQ(text(), base::EncodeJSON(c.Listing("http://h", "", 50, 0, false)) + "\n");
}

TEST(Catalog, ListingPagesAndChanges) {
  Catalog c(120);
  auto page = c.Listing("http://h", "", 50, 100, false);
  // 120 plays at offset 100 with limit 50 leave 20 plays and nothing after them, so hasMore is
  // false.
  EXPECT_EQ(page["plays"].size(), 20u);
  EXPECT_EQ(page["pagination"]["total"], 120);
  EXPECT_EQ(page["pagination"]["hasMore"], false);
  // The bootstrap part is absent unless the request asks for it.
  EXPECT_TRUE(page["bootstrap"].is_null());
  std::set<std::string> categories;
  auto all = c.Listing("http://h", "", 100, 0, false);
  for (const auto& p : all["plays"]) {
    categories.insert(p["category"].get<std::string>());
  }
  // The first 100 plays spread over 7 categories, and the must-play tag selects 20 of all 120.
  EXPECT_EQ(categories.size(), 7u);
  auto mustPlay = c.Listing("http://h", "must-play", 100, 0, false);
  EXPECT_EQ(mustPlay["pagination"]["total"], 20);
  // Asking for bootstrap adds recommendations even to a page of one play.
  EXPECT_FALSE(c.Listing("http://h", "", 1, 0, true)["bootstrap"]["recommendations"].empty());

  auto before = c.Play("http://h", 1010);
  c.Revise({1010});
  auto after = c.Play("http://h", 1010);
  // A revision bumps revisionId to 2 and changes the derived thumbnail and firmware digest.
  EXPECT_EQ(after["revisionId"], 2);
  EXPECT_NE(after["thumbnail"], before["thumbnail"]);
  EXPECT_NE(after["firmware"]["sha256"], before["firmware"]["sha256"]);
  c.Remove({1010});
  EXPECT_TRUE(c.Play("http://h", 1010).is_null());
  // Removing one play and adding 2 at the front gives 120 - 1 + 2 = 121 plays, and the first id is
  // the first one added.
  auto added = c.Add(2, true);
  EXPECT_EQ(c.Ids().front(), added.front());
  EXPECT_EQ(c.Size(), 121);
}

// Each firmware URL ends in the name FirmwareBytes accepts. The served bytes must have the
// recorded size and SHA-256, with the hex compared without regard to case. Plays without firmware
// are skipped.
TEST(Catalog, FirmwareRecordsMatchTheServedFiles) {
  Catalog c(12);
  auto all = c.Listing("http://h", "", 100, 0, false);
  for (const auto& p : all["plays"]) {
    if (p["firmware"].is_null()) continue;
    std::string url = p["firmware"]["url"];
    auto bytes = c.FirmwareBytes(url.substr(url.rfind('/') + 1));
    ASSERT_TRUE(bytes) << url;
    EXPECT_EQ(static_cast<int64_t>(bytes->size()), p["firmware"]["size"]);
    EXPECT_TRUE(base::HexEqualFold(base::HexEncode(base::Sha256(*bytes)),
                                   p["firmware"]["sha256"].get<std::string>()));
  }
}

// A failed request counts as a test failure but still returns an empty response, so the calling
// test goes on to its own checks.
base::http::ClientResponse Fetch(const base::http::Client& http, const std::string& url) {
  base::http::ClientRequest req;
  req.url = url;
  auto r = http.Do(base::Context::Background(), req);
  EXPECT_TRUE(r) << url << ": " << (r ? "" : r.error().text());
  return r ? *r : base::http::ClientResponse{};
}

// A site of 30 plays on a loopback port, and a client for it.
class ServingSite : public ::testing::Test {
 protected:
  // Start binds a loopback port and returns the origin, and the ASSERT ends the test if it fails.
  // Each test gets a fresh site, so faults set by one test do not carry over to another.
  void SetUp() override {
    SiteOptions options;
    options.plays = 30;
    site_ = std::make_unique<Site>(options);
    auto origin = site_->Start();
    ASSERT_TRUE(origin) << origin.error().text();
    origin_ = *origin;
  }

  base::http::ClientResponse Get(const std::string& path) { return Fetch(http_, origin_ + path); }
  // Switches the running site through its control route with a JSON body, as an outside client
  // would.
  base::http::ClientResponse Control(const std::string& body) {
    auto r =
        http_.Do(base::Context::Background(),
                 {.method = "POST", .url = origin_ + "/__control", .headers = {}, .body = body});
    EXPECT_TRUE(r);
    return r ? *r : base::http::ClientResponse{};
  }
  // The first play of the listing.
  base::Json FirstPlay() {
    // A limit of 50 covers all 30 plays, so element 0 is the first play of the whole listing.
    auto v = base::DecodeJSON(Get("/api/plays?limit=50&offset=0").body);
    EXPECT_TRUE(v);
    return v ? (*v)["plays"][0] : base::Json();
  }

  std::unique_ptr<Site> site_;
  std::string origin_;
  base::http::Client http_;
};

// All 30 plays fit one page of 50, and the site counts the request under listing in its stats.
TEST_F(ServingSite, ListsEveryPlayAndCountsTheListing) {
  auto list = Get("/api/plays?limit=50&offset=0");
  EXPECT_EQ(list.status, 200);
  auto v = base::DecodeJSON(list.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["plays"].size(), 30u);
  EXPECT_GT(site_->GetStats().byKind["listing"], 0);
}

// A status fault with times 2 answers exactly two requests with 429 and its Retry-After. The third
// request reaches the real listing.
TEST_F(ServingSite, StatusFaultAnswersItsTimesThenStops) {
  EXPECT_EQ(Control(R"({"faults":[{"pattern":"^/api/plays","status":429,)"
                    R"("retryAfter":"7","times":2}]})")
                .status,
            200);
  for (int i = 0; i < 2; i++) {
    auto r = Get("/api/plays");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.Header("Retry-After"), "7");
  }
  EXPECT_EQ(Get("/api/plays").status, 200);
}

// A truncate fault cuts the first matching download short, so the client reports an error. The
// fault then lapses, and the next download is whole and matches the recorded size.
TEST_F(ServingSite, TruncateFaultCutsOneDownloadShort) {
  base::Json play = FirstPlay();
  Fault truncate;
  truncate.pattern = "/files/";
  truncate.kind = "truncate";
  site_->AddFault(truncate);
  // Firmware URLs may be relative to the site, so the origin is put in front of them.
  std::string url = play["firmware"]["url"];
  if (!url.starts_with("http")) url = origin_ + url;
  auto truncated = http_.Do(base::Context::Background(),
                            {.method = "GET", .url = url, .headers = {}, .body = ""});
  EXPECT_FALSE(truncated);
  auto whole = http_.Do(base::Context::Background(),
                        {.method = "GET", .url = url, .headers = {}, .body = ""});
  ASSERT_TRUE(whole);
  EXPECT_EQ(static_cast<int64_t>(whole->body.size()), play["firmware"]["size"]);
}

// A fault of unknown kind is refused with 400.
TEST_F(ServingSite, RefusesAFaultOfUnknownKind) {
  EXPECT_EQ(Control(R"({"faults":[{"kind":"x"}]})").status, 400);
}

// Faults must also reach routes registered outside the catalog, here the account site's release
// manifest.
TEST(Site, FaultsReachRoutesOfEveryFile) {
  Site site;
  RegisterAccountRoutes(site.http());
  auto origin = site.Start();
  ASSERT_TRUE(origin) << origin.error().text();
  std::string manifest = base::ParseUrl(kestrel::kReleaseManifestUrl)->path;
  base::http::Client http;
  ASSERT_EQ(Fetch(http, *origin + manifest).status, 200);

  struct Case {
    std::string kind;
    int wantStatus;
  } cases[] = {{"status", 503}, {"body", 200}, {"digest", 200}};
  std::string whole = Fetch(http, *origin + manifest).body;
  for (const auto& c : cases) {
    Fault f;
    f.pattern = manifest;
    f.kind = c.kind;
    f.bytes = 3;
    site.AddFault(f);
    auto r = Fetch(http, *origin + manifest);
    EXPECT_EQ(r.status, c.wantStatus) << c.kind;
    EXPECT_NE(r.body, whole) << c.kind;
    EXPECT_EQ(Fetch(http, *origin + manifest).body, whole) << c.kind << " applies once";
  }
  // With a latency of 300 ms, the next answer takes at least that long.
  site.SetLatency(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Fetch(http, *origin + manifest);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// The site makes its own authority and writes it to tlsCAFile. A default client rejects the
// certificate, while one given that file as an extra CA accepts it, by address and by the name
// localhost.
TEST(Site, ServesHTTPSWithItsOwnAuthority) {
  testsupport::TempDir dir;
  SiteOptions options;
  options.plays = 3;
  options.tlsCAFile = dir / "ca.pem";
  Site site(options);
  auto origin = site.Start();
  ASSERT_TRUE(origin) << origin.error().text();
  EXPECT_TRUE(origin->starts_with("https://127.0.0.1:"));

  base::http::ClientRequest req;
  req.url = *origin + "/api/plays?limit=1";
  auto untrusted = base::http::Client().Do(base::Context::Background(), req);
  EXPECT_FALSE(untrusted);
  base::http::ClientOptions trusting;
  trusting.extraCAFile = options.tlsCAFile;
  auto trusted = base::http::Client(trusting).Do(base::Context::Background(), req);
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->status, 200);
  // The name localhost is on the certificate too.
  req.url = "https://localhost:" + origin->substr(origin->rfind(':') + 1) + "/api/plays?limit=1";
  auto byName = base::http::Client(trusting).Do(base::Context::Background(), req);
  EXPECT_TRUE(byName) << byName.error().text();
}

TEST(Site, HostileListings) {
  SiteOptions options;
  options.plays = 3;
  Site site(options);
  auto origin = site.Start();
  ASSERT_TRUE(origin) << origin.error().text();
  base::http::Client http;
  // Each call switches a hostile mode through Control and then fetches one listing page at the
  // given offset.
  auto page = [&](const std::string& hostile, int offset) {
    EXPECT_TRUE(site.Control(base::Json{{"hostile", hostile}}));
    return Fetch(http, fmt::format("{}/api/plays?limit=50&offset={}", *origin, offset)).body;
  };
  // deep-json puts its nesting into the text unparsed: 300000 brackets after the deep key.
  EXPECT_NE(page("deep-json", 0).find("\"deep\":" + std::string(300000, '[') + "]"),
            std::string::npos);
  EXPECT_NE(page("bad-utf8", 0).find("\xff\xfe\xc3"), std::string::npos);
  // In endless mode with 3 plays and offset 4998, 4998 % 3 = 0, so the page starts at the first
  // play and returns all 3. The first play is renumbered to 50000000 + 4998 = 50004998, and
  // hasMore stays true.
  auto far = base::DecodeJSON(page("endless", 4998));
  ASSERT_TRUE(far);
  EXPECT_EQ((*far)["plays"].size(), 3u);
  EXPECT_EQ((*far)["plays"][0]["id"], 50004998);
  EXPECT_EQ((*far)["pagination"]["hasMore"], true);
  // oversize replaces the page with one of more than 64 MiB.
  EXPECT_GT(page("oversize", 0).size(), size_t{64} << 20);

  // In redirect mode the firmware download redirects off the site. The default client refuses it
  // with kOffSiteRedirect, and a client that allows off-site redirects follows it to a 200.
  EXPECT_TRUE(site.Control(base::Json{{"hostile", "redirect"}}));
  base::http::ClientOptions anywhere;
  anywhere.offSiteRedirects = true;
  std::string url = (*far)["plays"][0]["firmware"]["url"];
  if (!url.starts_with("http")) url = *origin + url;
  base::http::ClientRequest req;
  req.url = url;
  auto refused = http.Do(base::Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::http::kOffSiteRedirect));
  EXPECT_EQ(Fetch(base::http::Client(anywhere), url).status, 200);
  // A hostile name the site does not know is refused.
  EXPECT_FALSE(site.Control(base::Json{{"hostile", "sideways"}}));
}

}  // namespace
}  // namespace devsite
