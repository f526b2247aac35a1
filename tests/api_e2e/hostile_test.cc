// The real application against a hostile substitute site and hostile page
// bodies: every case ends in a clear failure (or a readable answer), and
// the application stays up and keeps answering "/api/state" throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.h"
#include "base/url.h"
#include "kestrel/build_config.h"
#include "support/app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using testsupport::Bin;
using testsupport::DecodeOrNull;
using testsupport::Process;
using testsupport::RunningApp;
using testsupport::TempDir;
using testsupport::WaitFor;

// The substitute site, with its hostile switches.
class Devsite : public testsupport::RunningSite {
 public:
  // Wraps the given switches in a single "hostile" key and hands them to the inherited Control.
  // Tests call it before Start, or partway through as in the redirect case, to change how the site
  // answers from then on.
  void Hostile(const Json& switches) { Control({{"hostile", switches}}); }
};

// Asks "/api/state" every 100 ms on its own thread and remembers the
// slowest answer and every failure.
class Watch {
 public:
  // The polling thread starts inside the constructor, so checks begin as soon as Start builds the
  // Watch. The lambda captures this, so the destructor must join before the members go away.
  explicit Watch(RunningApp& app) : app_(app) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto start = std::chrono::steady_clock::now();
        try {
          // A non-200 status and a thrown exception, such as a refused connection, count the same,
          // and TearDown expects zero of either.
          if (app_.ApiGet("/api/state").status != 200) failures_++;
        } catch (const std::exception&) {
          failures_++;
        }
        auto took = std::chrono::steady_clock::now() - start;
        // Dividing the duration by 1ms yields a whole count of milliseconds, truncated: 1.7 ms
        // counts as 1. Only this thread writes slowest_, so the read-then-store in max cannot lose
        // another writer's value.
        slowest_ = std::max<int64_t>(slowest_, took / 1ms);
        // The sleep comes after the check, so checks start 100 ms plus the request time apart.
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  // Stopping here means resetting watch_ in Start, or destroying the fixture, never destroys a
  // joinable std::thread, which would call std::terminate.
  ~Watch() { Stop(); }
  // stop_ is read only at the top of the loop, so Stop can wait for one request plus one 100 ms
  // sleep. A second call is harmless because join is guarded by joinable.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int failures() const { return failures_; }
  int64_t slowestMs() const { return slowest_; }

 private:
  // The RunningApp must outlive this Watch. Start resets watch_ before app_, and watch_ is
  // declared after app_ so it is destroyed first.
  RunningApp& app_;
  // These are atomic because the polling thread writes them while the test thread reads them.
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::atomic<int64_t> slowest_{0};
  std::thread thread_;
};

class HostileTest : public ::testing::Test {
 protected:
  // HOME and XDG_CONFIG_HOME are always forced inside the temp dir, overriding any caller value.
  // The bus address is set only when the caller gave none, because try_emplace keeps an existing
  // key. The watch is reset before the app so the poller never queries a destroyed app.
  void Start(std::map<std::string, std::string> env = {}) {
    watch_.reset();
    app_.reset();
    env["HOME"] = dir_ / "home";
    env["XDG_CONFIG_HOME"] = dir_ / "home/.config";
    env.try_emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
    // Every start uses the same state directory and points the app at the substitute site with
    // -origin.
    app_ = std::make_unique<RunningApp>(dir_ / "state",
                                        std::vector<std::string>{"-origin", site_.origin()}, env);
    watch_ = std::make_unique<Watch>(*app_);
  }
  // TearDown returns early when Start never ran. The watch is stopped before its counters are read
  // so they are final, then one direct query shows the app still answers after the test body.
  void TearDown() override {
    if (!app_) return;
    watch_->Stop();
    EXPECT_EQ(watch_->failures(), 0) << "/api/state went unanswered";
    // Generous: this is a liveness check on a shared machine, not a benchmark.
    EXPECT_LT(watch_->slowestMs(), 1000);
    EXPECT_EQ(app_->ApiGet("/api/state").status, 200);
  }

  struct Answer {
    int status;
    Json body;
    std::string raw;
  };
  // The body is sent verbatim, so tests can post text that no Json value would encode, such as
  // 400000 nested brackets. raw keeps the reply for failure messages when decoding gives null.
  Answer PostRaw(const std::string& path, const std::string& body) {
    auto r = app_->ApiPost(path, body);
    return {r.status, DecodeOrNull(r.body), r.body};
  }
  Answer Post(const std::string& path, const Json& body = Json::object()) {
    return PostRaw(path, base::EncodeJSON(body));
  }
  Answer Get(const std::string& path) {
    auto r = app_->ApiGet(path);
    return {r.status, DecodeOrNull(r.body), r.body};
  }
  // Each call fetches a fresh snapshot, which the WaitFor predicates rely on to see progress.
  Json State() { return app_->ApiJSON("/api/state"); }

  std::string Lib() const { return (dir_ / "library").string(); }
  // Runs a sync into the library and returns the final sync record.
  Json SyncToEnd(std::chrono::milliseconds limit = 120s) {
    // The library must be set before the sync can start; both calls only EXPECT, so a failure
    // still lets the wait run.
    EXPECT_EQ(Post("/api/library/set", {{"dir", Lib()}}).status, 200);
    EXPECT_EQ(Post("/api/sync/start").status, 200);
    // On timeout the EXPECT fails, but the function still returns whatever sync record is current.
    EXPECT_TRUE(WaitFor([&] { return !State()["sync"]["running"].get<bool>(); }, limit));
    return State()["sync"];
  }
  int64_t LibraryBytes() const {
    int64_t total = 0;
    // Only regular files are summed. The recursive iterator throws if the library directory is
    // missing, so callers check fs::exists first.
    for (const auto& e : fs::recursive_directory_iterator(Lib())) {
      if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
    }
    return total;
  }

  TempDir tmp_;
  // dir_ depends on tmp_ being built first, which its earlier declaration guarantees. site_ is
  // declared before app_, so the app is destroyed before the site it talks to.
  fs::path dir_{tmp_.path()};
  Devsite site_;
  std::unique_ptr<RunningApp> app_;
  std::unique_ptr<Watch> watch_;
};

// Nested(3) gives "[[[1]]]", which is 2*depth+1 bytes, so Nested(400000) is 800001 bytes.
std::string Nested(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST_F(HostileTest, DeepPageBodiesAreRefused) {
  Start();
  std::string deep = Nested(400000);
  auto community =
      PostRaw("/api/community", R"({"method":"POST","path":"/api/me/likes","body":)" + deep + "}");
  EXPECT_EQ(community.status, 400) << community.raw;
  EXPECT_EQ(community.body.value("code", ""), "request") << community.raw;
  // The deep value sits under a key the settings call does not name, and it must still be refused
  // with 400.
  auto settings = PostRaw("/api/library/set", R"({"dir":"/tmp","x":)" + deep + "}");
  EXPECT_EQ(settings.status, 400) << settings.raw;
}

TEST_F(HostileTest, DeepListingsFailTheListingAndWriteNothingLarge) {
  struct Case {
    int64_t depth;
    bool synced;
  } cases[] = {{300000, false}, {20000, false}, {500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    // The switch is set before Start, so the new app meets the depth from its first request to the
    // site.
    site_.Hostile({{"deepJson", c.depth}});
    Start();
    Json sync = SyncToEnd();
    // Comparing the boolean outcome to c.synced lets one line check both the failing and the
    // succeeding cases.
    EXPECT_EQ(sync["phase"] == "done", c.synced) << sync.dump();
    // Pretty-printed records grow with depth; bounded depth bounds them.
    if (fs::exists(Lib())) {
      // 64 << 20 is 67108864 bytes, 64 MiB.
      EXPECT_LT(LibraryBytes(), 64 << 20);
    }
    auto refresh = Get("/api/catalog?refresh=1");
    // A refresh may succeed or report 502, and any other status fails.
    EXPECT_TRUE(refresh.status == 200 || refresh.status == 502) << refresh.raw.substr(0, 200);
  }
  // The update check (it also runs at every start) reads the same listing.
  site_.Hostile({{"deepJson", 300000}});
  Start();
  ASSERT_EQ(Post("/api/update/check").status, 200);
  // The check must finish and record a time. A stuck "checking" or a null checkedAt fails within
  // WaitFor's default limit.
  EXPECT_TRUE(WaitFor([&] {
    auto u = State()["update"];
    return !u["checking"].get<bool>() && !u["checkedAt"].is_null();
  }));
}

TEST_F(HostileTest, DeepAccountAndManifestAnswersAreRefused) {
  // Only the path of the built-in manifest URL is kept, so the same path can be requested from the
  // substitute site's origin.
  std::string manifest = base::ParseUrl(kestrel::kReleaseManifestUrl)->path;
  site_.Hostile({{"deepJson", 300000}});
  Start({{"KESTREL_RELEASE_MANIFEST", site_.origin() + manifest}});
  auto update = Get("/api/app-update");
  EXPECT_EQ(update.status, 400) << update.raw;
  // A deep manifest is classed "other", unlike the redirect case, which is "network".
  EXPECT_EQ(update.body.value("code", ""), "other") << update.raw;
  EXPECT_NE(update.raw.find("nested deeper"), std::string::npos) << update.raw;
  // The community proxy passes the site's status on, without the body.
  auto likes = Post("/api/community", {{"method", "GET"}, {"path", "/api/me/likes"}});
  EXPECT_EQ(likes.status, 200) << likes.raw.substr(0, 200);
  EXPECT_TRUE(likes.body["data"].contains("detail")) << likes.raw.substr(0, 200);
  // The 1000-byte bound shows the deep body is not copied into the proxy's reply.
  EXPECT_LT(likes.raw.size(), 1000u);
}

TEST_F(HostileTest, EndlessListingFails) {
  site_.Hostile({{"endless", true}});
  Start();
  Json sync = SyncToEnd();
  EXPECT_EQ(sync["phase"], "failed") << sync.dump();
  // The sync must fail with a message containing "does not end", and a direct catalog refresh then
  // reports 502.
  EXPECT_NE(sync.value("error", "").find("does not end"), std::string::npos) << sync.dump();
  auto refresh = Get("/api/catalog?refresh=1");
  EXPECT_EQ(refresh.status, 502) << refresh.raw.substr(0, 200);
}

TEST_F(HostileTest, InvalidUtf8ReadsAsReplacement) {
  site_.Hostile({{"badUtf8", true}});
  Start();
  Json sync = SyncToEnd();
  ASSERT_EQ(sync["phase"], "done") << sync.dump();
  auto catalog = Get("/api/catalog");
  ASSERT_EQ(catalog.status, 200);
  int replaced = 0;
  for (const auto& p : catalog.body["plays"]) {
    std::string zh = p["title"].value("zh", "");
    // "\xEF\xBF\xBD" is U+FFFD, the Unicode replacement character, in UTF-8. The count is of
    // titles containing at least one, and exactly one title is expected to.
    if (zh.find("\xEF\xBF\xBD") != std::string::npos) replaced++;
  }
  EXPECT_EQ(replaced, 1) << catalog.raw.substr(0, 3000);
}

TEST_F(HostileTest, RedirectsToAnotherHostAreRefused) {
  Start();
  ASSERT_EQ(SyncToEnd()["phase"], "done");
  std::string slug;
  Json catalog = Get("/api/catalog").body;
  for (const auto& p : catalog["plays"]) {
    // The site is not yet hostile, so the catalog is real. The last downloadable play in catalog
    // order is the one kept.
    if (p["downloadable"].get<bool>()) slug = p["slug"];
  }
  ASSERT_FALSE(slug.empty());
  // Redirects start only after the sync, so only the firmware download under /files/ meets them.
  site_.Hostile({{"redirect", "^/files/"}});
  ASSERT_EQ(Post("/api/firmware/fetch", {{"slug", slug}}).status, 200);
  ASSERT_TRUE(WaitFor([&] { return !State()["fetch"]["running"].get<bool>(); }));
  Json fetch = State()["fetch"];
  EXPECT_FALSE(fetch["done"].get<bool>()) << fetch.dump();
  EXPECT_NE(fetch.value("error", "").find("refusing redirect"), std::string::npos) << fetch.dump();
  auto ready = Get("/api/ready").body["slugs"];
  // A refused fetch must not leave the play listed as ready or leave a firmware file on disk.
  EXPECT_EQ(std::find(ready.begin(), ready.end(), slug), ready.end());
  EXPECT_FALSE(fs::exists(fs::path(Lib()) / "plays" / slug / "firmware.bin"));
}

TEST_F(HostileTest, ManifestRedirectIsRefused) {
  std::string manifest = base::ParseUrl(kestrel::kReleaseManifestUrl)->path;
  // The pattern is anchored to the manifest path, so only the manifest request is redirected.
  site_.Hostile({{"redirect", "^" + manifest}});
  Start({{"KESTREL_RELEASE_MANIFEST", site_.origin() + manifest}});
  auto update = Get("/api/app-update");
  EXPECT_EQ(update.status, 400) << update.raw;
  EXPECT_EQ(update.body.value("code", ""), "network") << update.raw;
  EXPECT_NE(update.raw.find("refusing redirect"), std::string::npos) << update.raw;
}

TEST_F(HostileTest, OversizeListingFails) {
  site_.Hostile({{"oversize", true}});
  Start();
  Json sync = SyncToEnd();
  // The dump is cut to 300 characters so a failure message cannot flood the log.
  EXPECT_EQ(sync["phase"], "failed") << sync.dump().substr(0, 300);
  // The failure kept in the state quotes none of the body.
  EXPECT_LT(sync.value("error", "").size(), 1000u);
}

TEST_F(HostileTest, TricklingListingCanBeCancelled) {
  site_.Hostile({{"trickle", true}});
  Start();
  ASSERT_EQ(Post("/api/library/set", {{"dir", Lib()}}).status, 200);
  ASSERT_EQ(Post("/api/sync/start").status, 200);
  std::this_thread::sleep_for(2s);  // the watch keeps asking meanwhile
  // After two seconds of trickling the sync must still be running, which shows the slow listing
  // has not been abandoned on its own.
  EXPECT_TRUE(State()["sync"]["running"].get<bool>());
  ASSERT_EQ(Post("/api/sync/cancel").status, 200);
  // Cancellation must end the sync within 10 s even though the site is still sending.
  EXPECT_TRUE(WaitFor([&] { return !State()["sync"]["running"].get<bool>(); }, 10s));
}

// The site over HTTPS with its own test authority, trusted only through the
// development switch.
TEST(HttpsSite, TrustedThroughTheExtraCASwitch) {
  TempDir tmp;
  fs::path dir(tmp.path());
  std::string ca = dir / "ca.pem";
  // The site writes its test authority to ca.pem. -products maps the serial AABBCCDDEEFF to a
  // product for the device lookup.
  Process site({Bin("kestrel-devsite"), "-plays", "8", "-tls-ca", ca, "-products",
                "aabbccddeeff=kestrel_motion"});
  // The site's first output line is its origin, which must be HTTPS.
  std::string origin = site.FirstLine(10s);
  ASSERT_TRUE(origin.starts_with("https://")) << origin;
  std::string lib = dir / "library";
  // The untrusted pass runs first. Each pass builds its app inside the loop body with its own
  // state directory, so that app is destroyed at the end of the pass, even after continue.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    std::map<std::string, std::string> env = {
        {"HOME", dir / "home"},
        {"XDG_CONFIG_HOME", dir / "home/.config"},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
    // Only the trusted pass receives the authority, through KESTREL_EXTRA_CA.
    if (trusted) env["KESTREL_EXTRA_CA"] = ca;
    RunningApp app(dir / (trusted ? "state-trusted" : "state"), {"-origin", origin}, env);
    auto post = [&](const std::string& path, const Json& body) {
      auto r = app.ApiPost(path, base::EncodeJSON(body));
      return std::make_pair(r.status, DecodeOrNull(r.body));
    };
    // The device lookup asks the same site through the same trust.
    auto product = post("/api/kestrel/product", {{"sn", "AABBCCDDEEFF"}});
    ASSERT_EQ(product.first, 200) << product.second.dump();
    // Without the authority the lookup still answers 200 but reports "unknown" instead of
    // "motion".
    EXPECT_EQ(product.second.value("product", ""), trusted ? "motion" : "unknown");
    ASSERT_EQ(post("/api/library/set", {{"dir", lib}}).first, 200);
    ASSERT_EQ(post("/api/sync/start", Json::object()).first, 200);
    ASSERT_TRUE(WaitFor([&] { return !app.ApiJSON("/api/state")["sync"]["running"].get<bool>(); }));
    Json sync = app.ApiJSON("/api/state")["sync"];
    if (!trusted) {
      EXPECT_EQ(sync["phase"], "failed") << sync.dump();
      continue;
    }
    ASSERT_EQ(sync["phase"], "done") << sync.dump();
    Json catalog = DecodeOrNull(app.ApiGet("/api/catalog").body);
    std::string slug;
    for (const auto& p : catalog["plays"]) {
      // Only plays in the esp-merged-0x0 format qualify, and the last match in catalog order is
      // kept.
      if (p["downloadable"].get<bool>() && p["firmware"]["format"] == "esp-merged-0x0") {
        slug = p["slug"];
      }
    }
    ASSERT_FALSE(slug.empty());
    ASSERT_EQ(post("/api/firmware/fetch", {{"slug", slug}}).first, 200);
    ASSERT_TRUE(
        WaitFor([&] { return !app.ApiJSON("/api/state")["fetch"]["running"].get<bool>(); }));
    EXPECT_TRUE(app.ApiJSON("/api/state")["fetch"]["done"].get<bool>());
    // The wireless plan takes HTTPS firmware URLs only.
    auto plan = post("/api/wireless/plan", {{"slug", slug}});
    ASSERT_EQ(plan.first, 200) << plan.second.dump();
    // The plan's URL must be on the same HTTPS origin, followed by a path.
    EXPECT_TRUE(plan.second.value("url", "").starts_with(origin + "/")) << plan.second.dump();
  }
}

}  // namespace
