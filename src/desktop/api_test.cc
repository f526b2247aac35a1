// The request record and the router's handling of bodies, in-process.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/server.h"
#include "kestrel/build_config.h"
#include "support/process.h"
#include "syncer/manager.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// The expected flags show that all three default to true and are only changed by an explicit
// boolean.
TEST(ApiRequestTest, Decoding) {
  struct Case {
    std::string body;
    bool ok;
    bool fullBackup, allowIdVault, allowRelocatorV2;
  } cases[] = {
      {"", true, true, true, true},
      {"  \n", true, true, true, true},
      {"null", true, true, true, true},
      {R"({"fullBackup":false,"allowIdVault":false})", true, false, false, true},
      {R"({"allowRelocatorV2":null,"other":[1,2]})", true, true, true, true},
      {R"({"allowIdVault":"false"})", false, true, true, true},
      {R"({"slugs":"a"})", false, true, true, true},
      {R"([{"slug":"a"}])", false, true, true, true},
      {"{", false, true, true, true},
  };
  for (const auto& c : cases) {
    auto r = DecodeApiRequest(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->fullBackup, c.fullBackup) << c.body;
    EXPECT_EQ(r->allowIdVault, c.allowIdVault) << c.body;
    EXPECT_EQ(r->allowRelocatorV2, c.allowRelocatorV2) << c.body;
  }
  // Only the first JSON value is used, and the trailing second object is ignored.
  auto r = DecodeApiRequest(R"({"slug":"a","slugs":["x","y"],"sn":"0A"} {"slug":"b"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->slug, "a");
  EXPECT_EQ(r->slugs, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r->sn, "0A");
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test has its own settings store in a temporary directory.
    auto store = settings::Store::Open(dir_ / "state");
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    // The catalog origin set here becomes the origin in force, which the policy test later expects
    // to see in img-src.
    sync_ = std::make_unique<syncer::Manager>(std::make_shared<syncer::CatalogClient>(
        syncer::CatalogClientOptions{.origin = "http://127.0.0.1:9", .userAgent = "test"}));
    server_ = std::make_unique<Server>("0.10.3", store_.get(), sync_.get(), nullptr, nullptr);
  }
  void TearDown() override {
    // The server is reset first because it is built from raw pointers to the store and the
    // manager.
    server_.reset();
    sync_.reset();
  }

  Response Post(const std::string& path, std::string body) {
    Request req;
    req.method = "POST";
    req.path = path;
    req.body = std::move(body);
    // Every request carries the server's token header.
    req.headers = {{"X-Plays-Token", server_->token()}};
    Response res;
    server_->ServeHTTP(req, res);
    return res;
  }

  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<syncer::Manager> sync_;
  std::unique_ptr<Server> server_;
};

TEST_F(RouterTest, BodyLimit) {
  // A body of exactly the limit is read; one byte more was cut short.
  std::string prefix = R"({"language":"zh","pad":")";
  // The padding is sized so that prefix + pad + "\"}" is exactly kMaxBody bytes.
  std::string atLimit = prefix + std::string(Server::kMaxBody - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(atLimit.size(), Server::kMaxBody);
  auto ok = Post("/api/settings", atLimit);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(store_->Get().language, "zh");

  // The body is cut to kMaxBody + 1 bytes, so it is refused with code "request" and the stored
  // language stays "zh".
  std::string over = R"({"language":"en","pad":")" + std::string(Server::kMaxBody, 'a');
  over.resize(Server::kMaxBody + 1);
  auto refused = Post("/api/settings", over);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find(R"("code":"request")"), std::string::npos) << refused.body;
  EXPECT_EQ(store_->Get().language, "zh");
}

TEST(PolicySourceTest, Forms) {
  struct Case {
    const char* origin;
    const char* source;
  } cases[] = {
      {"HTTPS://Mirror.Example:8443/base/", "https://mirror.example:8443"},
      {"https://mirror.example:443", "https://mirror.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"ftp://mirror.example", ""},
      {"mirror.example", ""},
      {"https://a.example;script-src*", ""},
      {"https://a.example%20'unsafe-inline'", ""},
      {"", ""},
  };
  // As the cases show, the scheme and host are lower-cased, the path is dropped, port 443 is
  // dropped, and anything other than a plain http(s) origin gives an empty source.
  for (const auto& c : cases) EXPECT_EQ(PolicySource(c.origin), c.source) << c.origin;
}

// Pictures of the site in force are allowed beside the configured ones,
// and the policy follows a switch of the site.
TEST_F(RouterTest, PolicyFollowsTheOriginInForce) {
  auto imgSrc = [&] {
    Request req;
    req.method = "GET";
    req.path = "/app.js";
    Response res;
    server_->ServeHTTP(req, res);
    std::string p = res.Header("Content-Security-Policy");
    auto at = p.find("img-src ");
    // Takes the img-src directive up to the next ';'.
    return p.substr(at, p.find(';', at) - at);
  };
  std::string configured = fmt::format(
      "img-src 'self' data: blob: {} {} {} {} {}", kestrel::kOriginDomestic, kestrel::kOriginIntl,
      kestrel::kFilesOrigin, kestrel::kCdnDomestic, kestrel::kCdnIntl);
  EXPECT_EQ(imgSrc(), configured + " http://127.0.0.1:9");
  auto r = Post("/api/settings", fmt::format(R"({{"origin":"{}"}})", kestrel::kOriginIntl));
  ASSERT_EQ(r.status, 200) << r.body;
  // After switching to the international origin nothing is appended, because that origin is
  // already among the configured sources.
  EXPECT_EQ(imgSrc(), configured);
}

// The hooks the server is made with are the ones its routes and its page
// use: the window's pickers make it native.
TEST_F(RouterTest, NativeHooksGivenWhenMade) {
  std::vector<std::string> calls;
  NativeHooks hooks;
  hooks.chooseDir = [&](const std::string& title, const std::string& current) {
    calls.push_back("dir " + title + " in " + current);
    return base::Result<std::string>("/home/ann/Plays");
  };
  hooks.chooseFile = [&](const std::string&) { return base::Result<std::string>("/tmp/a.bin"); };
  hooks.openURL = [&](const std::string& url) {
    calls.push_back("open " + url);
    return base::Status();
  };
  hooks.ble = [&](const Request& req, Response& res) { res.Text(200, "bridge " + req.path); };
  // The server is rebuilt so that it is made with the hooks; the library dir is set afterwards,
  // and the directory picker still receives it as its current folder.
  server_.reset();
  server_ = std::make_unique<Server>("0.10.3", store_.get(), sync_.get(), nullptr, nullptr,
                                     core::CoreOptions{}, std::move(hooks));
  ASSERT_TRUE(store_->Update([](settings::Settings& s) { s.libraryDir = "/data/lib"; }));

  auto get = [&](const std::string& path) {
    Request req;
    req.method = "GET";
    req.path = path;
    req.headers = {{"X-Plays-Token", server_->token()}};
    Response res;
    server_->ServeHTTP(req, res);
    return res;
  };
  // Being made with hooks turns on the native marker in the page and the "native" and "ble" flags
  // in the state.
  EXPECT_NE(get("/").body.find(R"(<meta name="plays-native" content="true">)"), std::string::npos);
  auto state = base::DecodeJSON(get("/api/state").body);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["native"], true);
  EXPECT_EQ((*state)["ble"], true);
  EXPECT_EQ(get("/api/ble/devices").body, "bridge /api/ble/devices\n");

  // Each picker route replies with the path its hook returned.
  EXPECT_EQ(Post("/api/library/choose", "").body, "{\"dir\":\"/home/ann/Plays\"}\n");
  EXPECT_EQ(Post("/api/file/choose", "").body, "{\"path\":\"/tmp/a.bin\"}\n");
  std::string release = std::string(kestrel::kUpdatePrefixReleases) + "/v0.10.4";
  EXPECT_EQ(Post("/api/open-update", fmt::format(R"({{"url":"{}"}})", release)).status, 200);
  // No picture picker was given.
  EXPECT_NE(Post("/api/image/choose", "").body.find("no_picker"), std::string::npos);
  // Only the directory picker and the link opener record calls, in the order the routes were hit.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"dir 选择玩法存储目录 / Choose library folder in /data/lib",
                                      "open " + release}));
}

TEST_F(RouterTest, DeviceRoutesWithoutJobManager) {
  // Without a job manager, resetting the flash state still succeeds, but a restore cannot be
  // cancelled.
  auto state = Post("/api/flash/reset", "");
  EXPECT_EQ(state.status, 200);
  auto cancel = Post("/api/restore/cancel", "");
  EXPECT_EQ(cancel.status, 400);
  EXPECT_NE(cancel.body.find("not_cancellable"), std::string::npos);
}

}  // namespace
}  // namespace desktop
