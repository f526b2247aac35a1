/*
 * Tests version normalizing and comparison, release picking and summary decoding from manifests
 * built in-process, rejection of malformed manifests, and the full HTTP check against a local
 * server. File, Release and Manifest assemble manifest JSON with fmt, where doubled braces are
 * literal braces. Their defaults give every release a fixed date, padded Chinese and English
 * summaries and an HTTPS notes link. CheckTest serves the account site's manifest route and an
 * oversized route on a loopback port from a background thread.
 */
#include "core/update.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/codes.h"
#include "devsite_account/account_site.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// Every file has size 123, and the extra "sha256" key shows that fields the decoder does not read
// are ignored.
std::string File(const char* platform, const char* url, const char* name = "f.bin") {
  return fmt::format(R"({{"platform":"{}","name":"{}","size":123,"sha256":"ab","url":"{}"}})",
                     platform, name, url);
}

std::string Release(const char* version, const std::string& files,
                    const char* summary = R"({"zh":" 中文 ","en":" English "})",
                    const char* notes = "https://notes.example/v") {
  return fmt::format(
      R"({{"version":"{}","date":"2026-12-01","summary":{},"notes":"{}","files":[{}]}})", version,
      summary, notes, files);
}

// Puts the releases under one product, "desktop" by default, which is what the parse tests query.
std::string Manifest(const std::string& releases, const char* product = "desktop") {
  return fmt::format(R"({{"products":{{"{}":{{"releases":[{}]}}}}}})", product, releases);
}

TEST(VersionTest, NormalizeParseCompare) {
  struct Norm {
    const char* in;
    const char* want;
  } norms[] = {{" v1.2.3-beta+7 ", "1.2.3"},
               {"V2.0", "2.0"},
               {"vV3", "3"},
               {"1.0+b", "1.0"},
               {"dev", "dev"},
               {"-rc1", ""},
               {"", ""}};
  for (const Norm& n : norms) EXPECT_EQ(NormalizeVersion(n.in), n.want) << n.in;

  EXPECT_EQ(ParseSemver("v1.2.30"), (std::vector<int64_t>{1, 2, 30}));
  // "1.-2" is caught by the explicit sign check, and the twenty-digit number overflows int64_t.
  for (const char* bad : {"", "dev", "1..2", "1.2.", "1.x", "1.-2", "99999999999999999999"}) {
    EXPECT_FALSE(ParseSemver(bad)) << bad;
  }

  struct Cmp {
    const char* a;
    const char* b;
    bool newer;
  } cmps[] = {{"1.2.10", "1.2.9", true},  {"1.2.9", "1.2.10", false},
              {"1.2", "1.2.0", false},    {"1.2.0.1", "1.2", true},
              {"0.11.0", "0.10.3", true}, {"v0.12.0-rc1", "0.12.0", false},
              {"1.0", "dev", false},      {"dev", "1.0", false}};
  for (const Cmp& c : cmps) EXPECT_EQ(IsNewerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ParseTest, PicksNewestUsableRelease) {
  const std::string setup = File("windows-x64-setup", "https://dl.example/setup.exe", "setup.exe");
  // The upper-case platform checks the case-insensitive match; httpZip differs only in its
  // plain-http URL.
  const std::string zip = File("WINDOWS-X64-ZIP", "https://dl.example/app.zip", "app.zip");
  const std::string httpZip = File("windows-x64-zip", "http://dl.example/app.zip");
  const std::string deb = File("linux-amd64-deb", "https://dl.example/app.deb", "app.deb");
  const std::string armTar = File("linux-arm64-tar", "https://dl.example/arm.tgz", "arm.tgz");
  struct Case {
    const char* name;
    std::string manifest;
    const char* os;
    const char* arch;
    const char* current;
    bool available;
    const char* latest;
    const char* fileName;
  } cases[] = {
      {"suffix cut before comparing",
       Manifest(Release("0.10.3", setup) + "," + Release("0.11.0", setup) + "," +
                Release("v0.12.0-rc1", setup, R"("x")")),
       "windows", "amd64", "0.10.3", true, "0.12.0", "setup.exe"},
      {"http link skipped", Manifest(Release("0.11.0", httpZip)), "windows", "amd64", "0.10.3",
       false, "", ""},
      {"setup wins over zip whatever the order", Manifest(Release("0.11.0", zip + "," + setup)),
       "windows", "amd64", "0.10.3", true, "0.11.0", "setup.exe"},
      {"platform compared ignoring case", Manifest(Release("0.11.0", zip)), "windows", "386",
       "0.10.3", true, "0.11.0", "app.zip"},
      {"linux build takes the linux file", Manifest(Release("0.11.0", setup + "," + deb)), "linux",
       "amd64", "0.10.3", true, "0.11.0", "app.deb"},
      {"arm64 falls back to the tar", Manifest(Release("0.11.0", deb + "," + armTar)), "linux",
       "arm64", "0.10.3", true, "0.11.0", "arm.tgz"},
      {"linux never takes a windows installer", Manifest(Release("0.11.0", setup)), "linux",
       "amd64", "0.10.3", false, "", ""},
      {"unknown system", Manifest(Release("0.11.0", setup)), "plan9", "amd64", "0.10.3", false, "",
       ""},
      {"first of equal versions", Manifest(Release("0.11.0", zip) + "," + Release("v0.11", setup)),
       "windows", "amd64", "0.10.3", true, "0.11.0", "app.zip"},
      {"older newest release later in the list",
       Manifest(Release("0.13.0", deb) + "," + Release("0.12.0", deb)), "linux", "amd64", "0.10.3",
       true, "0.13.0", "app.deb"},
      {"dev build never updates", Manifest(Release("9.0.0", setup)), "windows", "amd64", "dev",
       false, "", ""},
      {"other product", Manifest(Release("0.11.0", setup), "desktop-global"), "windows", "amd64",
       "0.10.3", false, "", ""},
      {"no products", R"({})", "windows", "amd64", "0.10.3", false, "", ""},
  };
  // Every case queries "desktop". The expected currentVersion is the normalized "0.10.3", except
  // "dev", which normalizes to itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseDesktopReleaseForProduct(c.manifest, "desktop", c.current, c.os, c.arch);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->available, c.available);
    EXPECT_EQ(u->latestVersion, c.latest);
    EXPECT_EQ(u->fileName, c.fileName);
    EXPECT_EQ(u->currentVersion, std::string_view(c.current) == "dev" ? "dev" : "0.10.3");
  }
}

TEST(ParseTest, FillsRecordAndSummaries) {
  struct Case {
    const char* summary;
    const char* zh;
    const char* en;
  } cases[] = {
      {R"({"zh":" 中文 ","en":" English "})", "中文", "English"},
      {R"({"zh":"","en":"only"})", "", "only"},
      {R"(" plain ")", "plain", "plain"},
      {R"({"zh":"","en":""})", "", ""},
      {R"({"zh":1})", "", ""},
      {"null", "", ""},
      {"42", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    // Only the summary varies. The current version "v0.10.3" is normalized before it is compared.
    std::string m = Manifest(Release(
        "v0.11.0", File("linux-amd64-deb", "https://dl.example/a.deb", "a.deb"), c.summary));
    auto u = ParseDesktopReleaseForProduct(m, "desktop", "v0.10.3", "linux", "amd64");
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->summaryZh, c.zh);
    EXPECT_EQ(u->summaryEn, c.en);
  }

  std::string m =
      Manifest(Release("v0.11.0", File("Linux-AMD64-deb", "https://dl.example/a.deb", "a.deb"),
                       R"("s")", "http://x"));
  auto u = ParseDesktopReleaseForProduct(m, "desktop", "0.10.3", "linux", "amd64");
  ASSERT_TRUE(u);
  EXPECT_EQ(base::EncodeJSON(ToJson(*u)),
            R"({"available":true,"currentVersion":"0.10.3","latestVersion":"0.11.0",)"
            R"("date":"2026-12-01","summaryZh":"s","summaryEn":"s",)"
            R"("downloadUrl":"https://dl.example/a.deb","fileName":"a.deb","fileSize":123,)"
            R"("platform":"Linux-AMD64-deb"})");
  AppUpdate none;
  none.currentVersion = "0.10.3";
  // Only the two fields that are always present appear when nothing is offered.
  EXPECT_EQ(base::EncodeJSON(ToJson(none)), R"({"available":false,"currentVersion":"0.10.3"})");
}

TEST(ParseTest, BadManifests) {
  // Each manifest fails at a different level: JSON decoding, the top level not being an object,
  // products being an array, a numeric version, and a string file size.
  for (const char* m : {"", "not json", "[]", R"({"products":[]})",
                        R"({"products":{"desktop":{"releases":[{"version":3}]}}})",
                        R"({"products":{"desktop":{"releases":[{"files":[{"size":"big"}]}]}}})"}) {
    auto u = ParseDesktopReleaseForProduct(m, "desktop", "0.10.3", "linux", "amd64");
    ASSERT_FALSE(u) << m;
    EXPECT_TRUE(u.error().text().starts_with("invalid releases.json: ")) << u.error().text();
  }
}

TEST(PlatformTest, BuildIdentity) {
#if defined(__linux__)
  EXPECT_EQ(BuildOS(), "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "amd64");
  EXPECT_EQ(PlatformKeys(BuildOS(), BuildArch()),
            (std::vector<std::string>{"linux-amd64-deb", "linux-amd64-tar"}));
#endif
  EXPECT_EQ(DesktopProductKey(), kestrel::IsGlobalEdition() ? "desktop-global" : "desktop");
}

// The check over HTTP against the substitute site's manifest route.
class CheckTest : public testing::Test {
 protected:
  void SetUp() override {
    devsite::AccountSiteOptions options;
    options.manifestPath = "/releases.json";
    // The returned site lets the tests change the manifest's status and body between checks.
    site_ = devsite::RegisterAccountRoutes(srv_, options);
    srv_.Get("/huge.json", [](const httplib::Request&, httplib::Response& res) {
      // The first 4 MiB are all blanks, so the cut body holds no JSON value.
      res.set_content(std::string(5 * 1024 * 1024, ' ') + "{}", "application/json");
    });
    // Binding before the thread starts fixes port_ before Url is used; the loop then waits until
    // the server actually accepts requests.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // The server must be stopped before the join, or listen_after_bind never returns.
    srv_.stop();
    thread_.join();
  }
  std::string Url(const char* path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server srv_;
  std::shared_ptr<devsite::AccountSite> site_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CheckTest, OffersTheNextReleaseForThisBuild) {
  auto u = CheckAppUpdate(base::Context::Background(), nullptr, Url("/releases.json"));
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->currentVersion, kestrel::kVersion);
  // Availability is only asserted on a system with download keys, and the site's manifest is
  // expected to offer a newer HTTPS file for it.
  if (!PlatformKeys(BuildOS(), BuildArch()).empty()) {
    EXPECT_TRUE(u->available);
    EXPECT_TRUE(IsNewerVersion(u->latestVersion, kestrel::kVersion));
    EXPECT_TRUE(u->platform.starts_with(std::string(BuildOS()) + "-")) << u->platform;
    EXPECT_TRUE(u->downloadUrl.starts_with("https://"));
  }
}

TEST_F(CheckTest, Failures) {
  const auto ctx = base::Context::Background();
  site_->SetManifestStatus(404);
  auto notFound = CheckAppUpdate(ctx, nullptr, Url("/releases.json"));
  ASSERT_FALSE(notFound);
  EXPECT_EQ(base::CodeOf(notFound.error()), kNetwork);
  // The status check produces this exact text.
  EXPECT_EQ(notFound.error().text(), "release check returned HTTP 404");

  site_->SetManifestStatus(200);
  site_->SetManifest("<html>");
  auto garbled = CheckAppUpdate(ctx, nullptr, Url("/releases.json"));
  ASSERT_FALSE(garbled);
  // The body is read in full with status 200, so the failure comes from the parser and gets
  // kOther.
  EXPECT_EQ(base::CodeOf(garbled.error()), kOther);

  // Only the first 4 MiB are read: this one is all blanks there.
  auto huge = CheckAppUpdate(ctx, nullptr, Url("/huge.json"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(base::CodeOf(huge.error()), kOther);

  // Nothing answers on port 1, so the transport fails and the error is recoded as kNetwork.
  auto unreachable = CheckAppUpdate(ctx, nullptr, "http://127.0.0.1:1/releases.json");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(base::CodeOf(unreachable.error()), kNetwork);
}

}  // namespace
}  // namespace core
