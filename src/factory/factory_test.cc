/*
 * Tests the factory package: variant names and their file lists, product-text normalisation and
 * lookup, path and query escaping, official downloads with a cache, the layout rules of official
 * images, and the built-in image's verification and extraction. Site runs an httplib server on a
 * loopback port in its own thread. It serves published image sets, answers the landing and
 * product-lookup endpoints, and records what was asked. DownloadTest pairs a Site with a temporary
 * cache directory. Image sets come from imagegen, so each variant starts out valid, and each case
 * changes one thing to provoke one error.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "factory/internal.h"
#include "image/imagegen.h"
#include "support/locale.h"
#include "support/process.h"

namespace factory_image {
// Returns a built-in image file by path, such as "firmware/bootloader.bin", or nullptr. It is used
// here to read the real files and as the fallback of substituted finders.
const base::EmbeddedFile* Find(std::string_view name);
}

namespace factory {
namespace {

// The site's client as the application sets it up.
const base::http::Client& SiteClient() {
  // A single client, built once from the site options with kFileTimeout and shared by every test.
  static const base::http::Client client(base::http::SiteClientOptions("", kFileTimeout));
  return client;
}

TEST(Variant, KnowsTheFiveEditions) {
  struct Case {
    Variant v;
    bool valid, motion;
    size_t files;
  } cases[] = {
      {kKestrelDefault, true, false, 4},
      {kKestrelDefaultIntl, true, false, 5},
      {kKestrelMotionCN, true, true, 4},
      {kKestrelMotionIntl, true, true, 4},
      {kVelaDefault, true, false, 5},
      {"kestrel-motion", false, false, 0},
      {"", false, false, 0},
  };
  // The intl standard edition and vela carry five files and the other editions four; a name
  // outside the five, including the empty one and a bare "kestrel-motion", is invalid and has no
  // files.
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.Valid(), c.valid) << c.v.str();
    EXPECT_EQ(c.v.IsMotion(), c.motion) << c.v.str();
    EXPECT_EQ(Addresses(c.v).size(), c.files) << c.v.str();
  }
}

TEST(Products, NormaliseReadAndResolve) {
  struct Norm {
    std::string in, want;
  } norms[] = {
      {"Rk_Kestrel", "rk"},         {"Vela Card", "vela"},   {" \t ", "unknown"},
      {"kestrel_motion", "motion"}, {"motion", "standard"},  {"MOTION-KESTREL", "motion"},
      {"motion kestrel", "motion"}, {"velacard", "vela"},    {"vela-x", "vela"},
      {"my_vela_card", "vela"},     {"Kestrel", "standard"},
  };
  // The expected results: "motion" alone is standard, while "kestrel" together with "motion" in
  // any case, order or separator is motion; "vela" anywhere gives vela, "rk" in a name gives rk,
  // and blank text is unknown.
  for (const auto& c : norms) EXPECT_EQ(NormalizeProduct(c.in), c.want) << c.in;

  struct Read {
    std::string body, want;
  } reads[] = {
      {R"({"data": "vela-card", "productKey": "x"})", "vela-card"},
      {R"({"data": " raw "})", " raw "},
      {R"({"data": {"device": {"isVela": false}}})", "standard"},
      {R"({"data": {"product": {"is_vela": true}}})", "vela"},
      {R"({"data": {"landingKind": " motion "}})", "motion"},
      {R"({"product": {"type": " kestrel motion "}})", "kestrel motion"},
      {R"({"device": {"product_key": "", "productKey": "pk"}})", "pk"},
      {R"({"data": 5, "productCode": "code"})", "code"},
      {R"({"landing_kind": "  ", "isVela": "yes", "type": "t"})", "t"},
      {R"(["not", "an", "object"])", ""},
      {"not json", ""},
      {R"({})", ""},
  };
  // These cases fix the precedence of reply fields. A string under data is returned untrimmed. A
  // boolean vela flag gives "vela" or "standard", and nested kind or type texts are trimmed. A
  // blank text, a non-boolean flag or a non-string data falls through to later keys. Anything but
  // a JSON object gives "".
  for (const auto& c : reads) EXPECT_EQ(ReadProductValue(c.body), c.want) << c.body;

  struct Intl {
    std::string origin;
    bool want;
  } intls[] = {
      {"https://kestrel.example.com", true}, {"https://global.kestrel.cn", true},
      {"http://intl-site.cn:8080/", true},   {"https://kestrel.cn", false},
      {"https://KESTREL.COM:443", true},     {"not a url", false},
      {"http://127.0.0.1:1234", false},
  };
  // Expected: the .com hosts, a "global." host and an "intl-site" host are international, whatever
  // the case, port or trailing slash; kestrel.cn, a loopback IP and text that is not a URL are
  // not.
  for (const auto& c : intls) EXPECT_EQ(IsIntlOrigin(c.origin), c.want) << c.origin;

  // Product text is trimmed and case-folded before resolving; motion resolves by edition, and an
  // unknown product falls back to kestrel-default.
  EXPECT_EQ(ResolveVariant(" Vela ", false), kVelaDefault);
  EXPECT_EQ(ResolveVariant("motion", true), kKestrelMotionIntl);
  EXPECT_EQ(ResolveVariant("motion", false), kKestrelMotionCN);
  EXPECT_EQ(ResolveVariant("standard", true), kKestrelDefaultIntl);
  EXPECT_EQ(ResolveVariant("unknown", false), kKestrelDefault);
}

TEST(PathAndQuery, AreMadeSafe) {
  EXPECT_EQ(SanitizePathPart("1.2 beta/../x"), "1.2_beta_.._x");
  EXPECT_EQ(SanitizePathPart(""), "unknown");
  EXPECT_EQ(SanitizePathPart("v1_2-rc.3"), "v1_2-rc.3");
  EXPECT_EQ(FormEscape("1.2 beta"), "1.2+beta");
  EXPECT_EQ(FormEscape("a&b=c/d"), "a%26b%3Dc%2Fd");
}

// What counts as a safe byte stays ASCII under a locale whose letters
// include bytes above 0x7F.
TEST(PathAndQuery, StayAsciiUnderAnyLocale) {
  testsupport::Latin1Locale latin1;
  ASSERT_EQ(latin1.failure(), "");
  ASSERT_TRUE(std::isalpha(0xE9));  // the locale is in force: "é" is a letter here
  // Each non-ASCII byte becomes its own '_', so three bytes give "___", and FormEscape
  // percent-encodes each byte; neither result follows the locale's idea of a letter.
  EXPECT_EQ(SanitizePathPart("v1-\xC3\xA9\xE9"), "v1-___");  // UTF-8 "é", then Latin-1 "é"
  EXPECT_EQ(FormEscape("\xC3\xA9 \xE9"), "%C3%A9+%E9");
}

// ---- A substitute site serving factory images ----

class Site {
 public:
  Site() {
    // Serves published files by variant and file name, records each request target, and requires
    // the no-cache header that Download sends; paths never published get 404.
    server_.Get(R"(/assets/firmwares/([^/]+)/([^/]+))", [this](const httplib::Request& req,
                                                               httplib::Response& res) {
      std::lock_guard lock(mu_);
      targets_.push_back(req.target);
      EXPECT_EQ(req.get_header_value("Cache-Control"), "no-cache");
      auto it = files_.find(std::string(req.matches[1]) + "/" + std::string(req.matches[2]));
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.Post(
        "/api/devices/landing", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          landingBodies_.push_back(req.body);
          EXPECT_EQ(req.get_header_value("Content-Type"), "application/json; charset=utf-8");
          res.status = landingStatus_;
          res.set_content(landingReply_, "application/json");
        });
    // Records the serial taken from the path and answers with lookupReply_.
    server_.Get(R"(/v1/toys/sn/([^/]+)/product)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  lookups_.push_back(req.matches[1]);
                  res.set_content(lookupReply_, "application/json");
                });
    // Binding to a free loopback port before listening makes the port known at once; the
    // constructor then waits until the server reports it is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(testsupport::WaitFor([this] { return server_.is_running(); }));
  }
  ~Site() {
    // stop() makes listen_after_bind return, so the server thread can be joined.
    server_.stop();
    thread_.join();
  }

  // The trailing slash exercises Download's trimming: the expected URLs contain a single slash
  // before "assets".
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Publishes a generated variant set; returns its files.
  std::vector<imagegen::FactoryFile> publish(const std::string& variant,
                                             const std::string& version = "1.1.2") {
    imagegen::FactoryOptions o{.version = version, .appLength = 0x2020};
    auto files = imagegen::FactorySet(variant, o);
    EXPECT_TRUE(files.has_value());
    std::lock_guard lock(mu_);
    // Files are keyed "<variant>/<name>", the same key the GET handler builds from the path's two
    // captures.
    for (const auto& f : *files) files_[variant + "/" + f.name] = f.data;
    files_[variant + "/manifest.json"] = imagegen::Manifest(variant, *files, o);
    return *files;
  }
  void put(const std::string& path, std::string data) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(data);
  }
  std::string get(const std::string& path) {
    std::lock_guard lock(mu_);
    // operator[] yields an empty string for a path never published.
    return files_[path];
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  void clearTargets() {
    std::lock_guard lock(mu_);
    targets_.clear();
  }

  // State below is protected by mu_ while the server runs; tests read it
  // after the exchange they made has returned.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> targets_;
  std::vector<std::string> landingBodies_;
  std::vector<std::string> lookups_;
  int landingStatus_ = 200;
  std::string landingReply_ = "{}";
  std::string lookupReply_ = "{}";

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class DownloadTest : public ::testing::Test {
 protected:
  Site site_;
  testsupport::TempDir tmp_;
  // Initialised after tmp_, whose path it uses; members are initialised in declaration order.
  std::filesystem::path cache_ = std::filesystem::path(tmp_.path()) / "factory-cache";

  base::Result<OnlineImage> download(const Variant& v, bool cache = false,
                                     const DownloadProgress& progress = nullptr) {
    // When cache is false, the empty path disables caching.
    return Download(base::Context::Background(), SiteClient(), site_.origin(), v,
                    cache ? cache_ : std::filesystem::path(), progress);
  }

  // Rewrites the published manifest of `variant` through `edit`.
  void editManifest(const std::string& variant, const std::function<void(base::Json&)>& edit) {
    // Only the manifest is edited; the files stay as published, so an edited size or digest no
    // longer matches them.
    auto doc = base::DecodeJSON(site_.get(variant + "/manifest.json"));
    ASSERT_TRUE(doc.has_value());
    edit(*doc);
    site_.put(variant + "/manifest.json", base::EncodeJSON(*doc));
  }
};

TEST_F(DownloadTest, FetchesEveryVariant) {
  // For each variant, progress must be called once per file and end at (total, total), where total
  // is the sum of the file sizes, and the segments must come back strictly ascending.
  for (const Variant& v : Variants()) {
    auto files = site_.publish(v.str());
    std::vector<std::pair<int64_t, int64_t>> calls;
    auto img = download(v, false, [&](int64_t done, int64_t total) {
      calls.push_back({done, total});
    });
    ASSERT_TRUE(img.has_value()) << v.str() << ": " << img.error().text();
    EXPECT_EQ(img->variant, v);
    EXPECT_EQ(img->version, "1.1.2");
    EXPECT_EQ(img->productKey, v.str());
    ASSERT_EQ(img->segments.size(), files.size());
    for (size_t i = 1; i < img->segments.size(); i++) {
      EXPECT_LT(img->segments[i - 1].offset, img->segments[i].offset) << v.str();
    }
    int64_t total = 0;
    for (const auto& f : files) total += f.data.size();
    ASSERT_EQ(calls.size(), files.size());
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
  }
}

TEST_F(DownloadTest, UsesAndRepairsTheCache) {
  // The version contains a space, which exercises both the sanitised cache folder "1.2_beta" and
  // the escaped query "v=1.2+beta".
  auto files = site_.publish("kestrel-default", "1.2 beta");
  ASSERT_TRUE(download(kKestrelDefault, true).has_value());
  const auto first = site_.targets();
  // The fourth target is the third file, vela_card.bin, requested with its escaped version and the
  // first 12 digits of its digest.
  ASSERT_EQ(first.size(), 5u);  // manifest and four files
  std::string sha = base::HexEncode(base::Sha256(files[2].data));
  EXPECT_EQ(first[3],
            "/assets/firmwares/kestrel-default/vela_card.bin?v=1.2+beta&sha=" + sha.substr(0, 12));
  const auto dir = cache_ / "kestrel-default" / "1.2_beta";
  EXPECT_EQ(base::ReadFile(dir / "vela_card.bin").value_or(""), files[2].data);

  site_.clearTargets();
  ASSERT_TRUE(download(kKestrelDefault, true).has_value());
  // With every file cached and matching, only the manifest is fetched again.
  EXPECT_EQ(site_.targets().size(), 1u);  // only the manifest

  // A cached file of the right size but other bytes is fetched again.
  std::string spoiled = files[2].data;
  // Flipping one bit keeps the size, so only the digest comparison can reject the cached copy.
  // That one file is fetched again and the cache is rewritten with the right bytes.
  spoiled[100] ^= 1;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "vela_card.bin", spoiled));
  site_.clearTargets();
  auto img = download(kKestrelDefault, true);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(site_.targets().size(), 2u);
  EXPECT_EQ(base::ReadFile(dir / "vela_card.bin").value_or(""), files[2].data);
  EXPECT_EQ(img->segments[2].data, files[2].data);
}

TEST_F(DownloadTest, AcceptsFilesInAnyOrder) {
  site_.publish("vela-default");
  // Reversing the manifest's file list still yields segments running from address 0 up to
  // 0x700000, because Download sorts them.
  editManifest("vela-default",
               [](base::Json& m) { std::reverse(m["files"].begin(), m["files"].end()); });
  auto img = download(kVelaDefault);
  ASSERT_TRUE(img.has_value()) << img.error().text();
  EXPECT_EQ(img->segments.front().offset, 0u);
  EXPECT_EQ(img->segments.back().offset, 0x700000u);
}

TEST_F(DownloadTest, RefusesBadManifestsAndFiles) {
  struct Case {
    std::string name;
    std::function<void(base::Json&)> edit;
    std::string text;
  } cases[] = {
      {"sixth file", [](base::Json& m) { m["files"].push_back(m["files"][0]); },
       "factory firmware failed its integrity check: manifest has 5 files, want 4"},
      {"repeated file", [](base::Json& m) { m["files"][1] = m["files"][0]; },
       "factory firmware failed its integrity check: unexpected manifest entry \"bootloader.bin\""},
      {"wrong address", [](base::Json& m) { m["files"][2]["address"] = 0x20000; },
       "factory firmware failed its integrity check: unexpected manifest entry \"vela_card.bin\""},
      {"63-digit digest",
       [](base::Json& m) {
         // Dropping the first character leaves 63 digits, which fails the manifest's digest format
         // check before any file is fetched.
         m["files"][3]["sha256"] = m["files"][3]["sha256"].get<std::string>().substr(1);
       },
       "factory firmware failed its integrity check: unexpected manifest entry \"imgava.bin\""},
      {"size 0", [](base::Json& m) { m["files"][0]["size"] = 0; },
       "factory firmware failed its integrity check: unexpected manifest entry \"bootloader.bin\""},
      {"missing version", [](base::Json& m) { m["version"] = ""; },
       "factory firmware failed its integrity check: manifest missing required fields"},
      {"address as text", [](base::Json& m) { m["files"][0]["address"] = "0"; },
       ""},  // any decoding failure text
      {"file bytes differ",
       [](base::Json& m) {
         std::string sha = m["files"][1]["sha256"];
         // Changing the first digit makes the manifest's digest disagree with the served partition
         // table, so this failure comes from checking the downloaded file.
         sha[0] = sha[0] == '0' ? '1' : '0';
         m["files"][1]["sha256"] = sha;
       },
       "factory firmware failed its integrity check: partition-table.bin checksum mismatch"},
  };
  // Each case republishes a clean set before editing, so edits never accumulate. Every failure
  // must be kIntegrity and never kNetwork.
  for (const auto& c : cases) {
    site_.publish("kestrel-default");
    editManifest("kestrel-default", c.edit);
    auto img = download(kKestrelDefault);
    ASSERT_FALSE(img.has_value()) << c.name;
    EXPECT_TRUE(img.error().Is(kIntegrity)) << c.name;
    EXPECT_FALSE(img.error().Is(kNetwork)) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(img.error().text(), c.text) << c.name;
    } else {
      EXPECT_TRUE(img.error().text().starts_with(
          "factory firmware failed its integrity check: invalid manifest JSON: "))
          << img.error().text();
    }
  }
  // A body that is not JSON fails as kIntegrity as well.
  site_.put("kestrel-default/manifest.json", "{not json");
  auto bad = download(kKestrelDefault);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kIntegrity));

  auto invalid = download(Variant("kestrel-motion"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(),
            "factory firmware failed its integrity check: unsupported firmware variant "
            "\"kestrel-motion\"");
}

TEST_F(DownloadTest, NetworkFailuresAreRecognisable) {
  // Nothing is published for kestrel-motion-cn, so the manifest request gets a 404, reported as
  // kNetwork with the full URL.
  auto missing = download(kKestrelMotionCN);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNetwork));
  EXPECT_EQ(missing.error().text(), "network error fetching official firmware: HTTP 404 from " +
                                        site_.origin() +
                                        "assets/firmwares/kestrel-motion-cn/manifest.json");

  // An unreachable origin gives a transport failure, which must be kNetwork and not kIntegrity.
  auto unreachable = Download(base::Context::Background(), SiteClient(), "http://127.0.0.1:1",
                              kKestrelDefault, {}, nullptr);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().Is(kNetwork));
  EXPECT_FALSE(unreachable.error().Is(kIntegrity));
}

TEST_F(DownloadTest, LooksUpProducts) {
  // A landing reply naming vela settles the product without the lookup API, and the serial is sent
  // lower-case without colons.
  site_.landingReply_ = R"({"data": {"device": {"landing_kind": "vela_card"}}})";
  std::string origin = site_.origin();
  auto lookup = [&](std::string_view serial) {
    return LookupProduct(base::Context::Background(), SiteClient(), origin, origin, serial);
  };
  EXPECT_EQ(lookup("AA:BB:CC:DD:EE:FF"), "vela");
  ASSERT_EQ(site_.landingBodies_.size(), 1u);
  EXPECT_EQ(site_.landingBodies_[0], R"({"sn":"aabbccddeeff"})");
  EXPECT_TRUE(site_.lookups_.empty());

  // An unknown landing answer falls through to the lookup API.
  site_.landingReply_ = "{}";
  site_.lookupReply_ = R"({"productKey": "kestrel_motion"})";
  // Dashes are removed as well. An empty landing answer makes LookupProduct ask the lookup API,
  // whose productKey normalises to motion.
  EXPECT_EQ(lookup("aa-bb-cc-dd-ee-ff"), "motion");
  ASSERT_EQ(site_.lookups_.size(), 1u);

  // Ten digits skip the landing endpoint.
  EXPECT_EQ(lookup("0123456789"), "motion");
  EXPECT_EQ(site_.landingBodies_.size(), 2u);
  EXPECT_EQ(site_.lookups_.back(), "0123456789");

  // A blank serial, and a lookup with an empty site origin and an unreachable lookup origin, both
  // end in "unknown".
  EXPECT_EQ(lookup("  "), "unknown");
  EXPECT_EQ(LookupProduct(base::Context::Background(), SiteClient(), "", "http://127.0.0.1:1",
                          "aabbccddeeff"),
            "unknown");
}

// ---- Layout rules of official images ----

std::vector<esp::Segment> segmentsOf(const std::string& variant, const std::string& layout = "") {
  // Builds a variant's segments in file order. With a layout, the second segment, the partition
  // table, is replaced by a table generated from that layout.
  auto files = imagegen::FactorySet(variant, {.version = "1", .appLength = 0x2020});
  EXPECT_TRUE(files.has_value());
  std::vector<esp::Segment> out;
  for (auto& f : *files) out.push_back({static_cast<uint32_t>(f.address), f.data});
  if (!layout.empty()) {
    auto parts = imagegen::ParseLayout(layout);
    EXPECT_TRUE(parts.has_value());
    out[1].data = imagegen::Table(*parts);
  }
  return out;
}

TEST(CheckManifestSegments, AppliesEachVariantsRules) {
  for (const Variant& v : Variants()) {
    EXPECT_TRUE(CheckManifestSegments(segmentsOf(v.str()), v).has_value()) << v.str();
  }
  // A layout with factory, cardid and imgava but no imguser, used to trip the standard edition's
  // imguser rule.
  const std::string std =
      "nvs:data:nvs:0x9000:0x6000,factory:app:factory:0x10000:0x300000,"
      "cardid:data:nvs:0x356000:0x4000,imgava:data:spiffs:0x3FA000:0x100000";
  auto with = [](std::vector<esp::Segment> s, esp::Segment extra) {
    s.push_back(std::move(extra));
    return s;
  };
  auto change = [](std::vector<esp::Segment> s, size_t i, size_t at, char c) {
    s[i].data[at] = c;
    return s;
  };
  auto resize = [](std::vector<esp::Segment> s, size_t i, size_t n) {
    s[i].data.resize(n);
    return s;
  };
  struct Case {
    std::string name;
    std::vector<esp::Segment> segs;
    Variant v;
    std::string text;
  } cases[] = {
      {"standard with recovery", segmentsOf("kestrel-default", "builtin"), kKestrelDefault,
       "standard CN firmware must not have recovery"},
      {"vela with imguser", segmentsOf("vela-default", "builtin"), kVelaDefault,
       "vela firmware must not have imguser"},
      {"standard without imguser", segmentsOf("kestrel-default", std), kKestrelDefault,
       "partition imguser mismatch"},
      {"avatar store not AVA1", change(segmentsOf("kestrel-default"), 3, 0, 'X'), kKestrelDefault,
       "imgava invalid"},
      {"short table", resize(segmentsOf("kestrel-default"), 1, 3071), kKestrelDefault,
       "partition table size 3071, want 3072"},
      {"app not an image", change(segmentsOf("kestrel-default"), 2, 0, 0), kKestrelDefault,
       "segment at 0x10000 is not an ESP image"},
      {"installer missing", segmentsOf("kestrel-default"), kKestrelDefaultIntl,
       "segment at 0x6c0000 is not an ESP image"},
      {"factory elsewhere", segmentsOf("kestrel-default", "factory:app:factory:0x20000:0x300000"),
       kKestrelDefault, "partition factory mismatch"},
      {"installer too big", resize(segmentsOf("kestrel-motion-cn"), 3, 0x140001), kKestrelMotionCN,
       "installer segment size invalid"},
      {"segment over the identity",
       with(segmentsOf("kestrel-default"), {0x355000, std::string(0x2000, '\0')}), kKestrelDefault,
       "segment at 0x355000 overlaps cardid"},
      {"segment past 8 MB",
       with(segmentsOf("kestrel-default"), {0x7FF000, std::string(0x2000, '\0')}), kKestrelDefault,
       "segment at 0x7ff000 exceeds 8 MB flash"},
  };
  // Each case breaks one rule of an otherwise valid set and expects that rule's message. This also
  // pins the order: the installer missing for the intl variant is caught by the app check before
  // any partition rule.
  for (const auto& c : cases) {
    auto st = CheckManifestSegments(c.segs, c.v);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(kIntegrity)) << c.name;
    EXPECT_EQ(st.error().text(), "factory firmware failed its integrity check: " + c.text)
        << c.name;
  }
}

// ---- The built-in image ----

TEST(Builtin, CarriesTheFactoryLayout) {
  const auto& files = BuiltinFiles();
  // The built-in image holds exactly four files at fixed offsets and sizes, and Verify must pass
  // on it.
  ASSERT_EQ(files.size(), 4u);
  struct Want {
    int64_t offset;
    std::string name;
    int64_t size;
  } want[] = {{0x0, "bootloader.bin", 22496},
              {0x8000, "partition-table.bin", 3072},
              {0x10000, "vela_card.bin", 2665312},
              {0x3FA000, "imgava.bin", 1048576}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(files[i].offset, want[i].offset);
    EXPECT_EQ(files[i].name, want[i].name);
    EXPECT_EQ(files[i].size, want[i].size);
  }
  auto st = Verify();
  EXPECT_TRUE(st.has_value()) << st.error().text();
  const base::EmbeddedFile* ava = factory_image::Find("firmware/imgava.bin");
  ASSERT_NE(ava, nullptr);
  EXPECT_TRUE(ava->data.starts_with("AVA1"));
}

TEST(Builtin, VerifyNamesTheFault) {
  const std::vector<BuiltinFile> files = BuiltinFiles();
  // Returns a finder that gives the supplied bytes for one firmware path, or nullptr for it when
  // the bytes are empty, and passes every other path to the real lookup. The substituted file
  // lives in a thread_local static, so each returned pointer is valid only until the next
  // substituted lookup on that thread.
  auto withFile = [&](const std::string& name, std::string_view data) -> Finder {
    return [name, data](std::string_view path) -> const base::EmbeddedFile* {
      static thread_local base::EmbeddedFile f;
      if (path == "firmware/" + name) {
        if (data.empty()) return nullptr;
        f = {path, data};
        return &f;
      }
      return factory_image::Find(path);
    };
  };
  const std::string_view boot = factory_image::Find("firmware/bootloader.bin")->data;
  std::string flipped(boot);
  // Flipping one bit keeps the size, so only the digest check can catch it.
  flipped[5] ^= 1;
  struct Case {
    std::string name;
    Finder find;
    std::string text;
  } cases[] = {
      {"missing", withFile("imgava.bin", ""), "imgava.bin missing"},
      {"short", withFile("bootloader.bin", boot.substr(1)),
       "bootloader.bin is 22495 bytes, want 22496"},
      {"other bytes", withFile("bootloader.bin", flipped), "bootloader.bin SHA-256 mismatch"},
  };
  for (const auto& c : cases) {
    // Each case must fail as kIntegrity, with a message naming the file and its fault.
    auto st = VerifyFiles(files, c.find);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(kIntegrity)) << c.name;
    EXPECT_EQ(st.error().text(), "factory firmware failed its integrity check: " + c.text)
        << c.name;
  }
}

TEST(Builtin, CheckLayoutRefusesIdentityAndFlashOverruns) {
  struct Case {
    BuiltinFile seg;
    std::string text;  // "" for success
  } cases[] = {
      {{0x350000, "a.bin", 0x6000, ""}, ""},
      {{0x350000, "a.bin", 0x6001, ""}, "a.bin overlaps the cardid identity area"},
      {{0x359FFF, "b.bin", 1, ""}, "b.bin overlaps the cardid identity area"},
      {{0x35A000, "c.bin", 0x1000, ""}, ""},
      {{0x7FF000, "d.bin", 0x1000, ""}, ""},
      {{0x7FF000, "e.bin", 0x1001, ""}, "e.bin does not fit in 8 MB flash"},
      {{-0x1000, "f.bin", 0x1000, ""}, "f.bin does not fit in 8 MB flash"},
  };
  // The cases bracket both limits with half-open ranges. 0x350000 plus 0x6000 ends at the identity
  // area's start and passes, while one more byte overlaps. A byte at 0x359FFF overlaps, but a
  // start at 0x35A000 does not. 0x7FF000 plus 0x1000 reaches 0x800000 and fits, one more byte does
  // not, and a negative offset never fits.
  for (const auto& c : cases) {
    auto st = CheckLayout({c.seg});
    if (c.text.empty()) {
      EXPECT_TRUE(st.has_value()) << c.seg.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.seg.name;
      EXPECT_EQ(st.error().text(), c.text);
      EXPECT_TRUE(st.error().Is(kIntegrity));
    }
  }
}

TEST(Builtin, ExtractWritesOnlyWhatDiffers) {
  testsupport::TempDir tmp;
  const auto dir = std::filesystem::path(tmp.path()) / "factory-extract";
  // The first Extract writes every built-in file into the labelled folder, and each copy's digest
  // must match BuiltinFiles().
  auto out = Extract(dir);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, dir / "Kestrel-Factory-Default-v1.1.2");
  for (const auto& f : BuiltinFiles()) {
    auto data = base::ReadFile(*out / f.name);
    ASSERT_TRUE(data.has_value()) << f.name;
    EXPECT_EQ(base::HexEncode(base::Sha256(*data)), f.sha256);
  }
  const auto app = *out / "vela_card.bin";
  const auto boot = *out / "bootloader.bin";
  // Backdating the correct app copy lets the second Extract prove it left that file untouched,
  // while the spoiled bootloader must be rewritten to its full 22496 bytes.
  auto old = std::filesystem::last_write_time(app) - std::chrono::hours(1);
  std::filesystem::last_write_time(app, old);
  ASSERT_TRUE(base::WriteFileAtomic(boot, "spoiled"));

  auto again = Extract(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *out);
  EXPECT_EQ(std::filesystem::last_write_time(app), old);  // a correct copy is kept
  EXPECT_EQ(std::filesystem::file_size(boot), 22496u);    // a wrong one replaced
}

}  // namespace
}  // namespace factory
