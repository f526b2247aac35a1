// The application started for real: command line, modes, the page frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/strings.h"
#include "support/app.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunningApp;
using testsupport::TempDir;

// Builds the path to the application binary inside the build's bin directory.
std::string Kestrel() { return testsupport::BinDir() + "/kestrel"; }

TEST(CommandLine, ExitStatuses) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of "},
      {{"-headless=yes"}, 2, "invalid boolean value"},
      {{"-h"}, 0, "  -state-dir string\n    \tOverride the private settings directory\n"},
      {{"-headless", "-listen", "localhost:0", "-state-dir", dir / "a"},
       1,
       "the UI listener must use 127.0.0.1\n"},
      {{"-headless", "-listen", "[::1]:0", "-state-dir", dir / "b"},
       1,
       "the UI listener must use 127.0.0.1\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {Kestrel()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // The first argument labels each failure, because each case starts with a different flag.
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << c.args[0] << ": " << r.err;
  }
}

TEST(CommandLine, SelfTestChecksBuiltInsWithoutTouchingState) {
  TempDir dir;
  // The running app holds the state lock. The self-test runs without -state-dir and must still
  // pass.
  RunningApp app(dir / "state");  // holds the lock; the self-test must not care
  auto r = testsupport::Run({Kestrel(), "-self-test"}, {{"HOME", dir / "home"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 returns 0 only when the output starts with the string, so this is a
  // prefix test.
  EXPECT_EQ(r.out.rfind("{\"passed\":true,\"version\":\"0.10.3\",\"edition\":\"global\","
                        "\"origin\":\"https://global.kestrel-plays.example\",\"chip\":\"ESP32-C3\","
                        "\"stub_bytes\":6084,",
                        0),
            0u)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(",\"factory\":\"Kestrel-Factory-Default-v1.1.2\"}\n")) << r.out;
  // HOME points at a directory that does not exist, and the self-test must not create it.
  EXPECT_FALSE(fs::exists(dir / "home"));
}

TEST(Headless, BannerLockAndSignals) {
  TempDir dir;
  std::string state = dir / "state";
  {
    RunningApp app(state);
    EXPECT_EQ(app.banner().rfind("Kestrel Global 0.10.3 http://127.0.0.1:", 0), 0u) << app.banner();
    EXPECT_EQ(app.url().back(), '/');
    // A second copy using the same state directory must exit 1 and print the message telling the
    // user to switch to the running window.
    auto second = testsupport::Run({Kestrel(), "-headless", "-state-dir", state});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("Kestrel 已在运行，请切换回已有窗口\n"), std::string::npos)
        << second.err;
    // The app is stopped inside the scope, so the lock checks below run after it has exited.
    EXPECT_EQ(app.process().Stop(SIGTERM), 0);
  }
  // The lock file stays, and a new copy starts.
  EXPECT_TRUE(fs::exists(state + "/instance.lock"));
  // A new copy starts even though instance.lock remains, so the file merely existing does not
  // block start-up.
  RunningApp again(state);
  EXPECT_EQ(again.process().Stop(SIGINT), 0);
}

class Frame : public ::testing::Test {
 protected:
  // One app and one library serve every test in the suite. The raw pointers are deleted in
  // TearDownTestSuite, the app before the directory.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // A library with one picture, a link pointing outside and a secret
    // outside the library.
    std::string lib = *dir_ / "lib";
    fs::create_directories(lib + "/plays/abc");
    fs::create_directories(lib + "/avatars");
    // thumb.png is the only real picture. link.png points outside the library, inner.png points
    // inside it, plays/out points at the whole temp dir, and firmware.bin is not a picture.
    std::ofstream(lib + "/plays/abc/thumb.png") << "PNGDATA";
    std::ofstream(*dir_ / "secret.png") << "SECRET";
    fs::create_symlink(*dir_ / "secret.png", lib + "/plays/abc/link.png");
    fs::create_symlink("thumb.png", lib + "/plays/abc/inner.png");  // a link that stays inside
    fs::create_symlink(dir_->path(), lib + "/plays/out");
    std::ofstream(lib + "/plays/abc/firmware.bin") << "FW";
    base::Json s = base::Json::object();
    s["libraryDir"] = lib;
    s["language"] = "auto";
    // The settings are written before the app starts, so it starts with this library.
    ASSERT_TRUE(base::WriteJSONAtomic(*dir_ / "state/settings.json", s));
    app_ = new RunningApp(*dir_ / "state");
  }
  static void TearDownTestSuite() {
    delete app_;
    delete dir_;
  }
  static TempDir* dir_;
  static RunningApp* app_;
};
TempDir* Frame::dir_;
RunningApp* Frame::app_;

TEST_F(Frame, PageCarriesTokenAndFlags) {
  auto page = app_->Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<meta name=\"plays-native\" content=\"false\">"), std::string::npos);
  EXPECT_NE(page.body.find("<meta name=\"plays-version\" content=\"0.10.3\">"), std::string::npos);
  // The token must be lowercase hexadecimal only.
  EXPECT_EQ(app_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(app_->Get("/index.html").body, page.body);
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(
      page.Header("Content-Security-Policy").rfind("default-src 'self'; script-src 'self'; ", 0),
      0u);
}

// Only the listener's own "127.0.0.1:PORT" is served: any other name, even
// one that begins like it, may be a site that rebinds its name to this
// machine.
TEST_F(Frame, HostMustBeTheListenersOwn) {
  std::string port = app_->url().substr(17, app_->url().size() - 18);
  // The neighbouring port wraps from 65535 to 1 so it stays a valid port.
  std::string other = std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1);
  // Each host is a near miss. The list covers another name, added suffixes, a wrong or missing
  // port, an extra digit, IPv6 and mapped forms, a doubled port, and hex or short IPv4 spellings.
  for (const std::string& host : std::vector<std::string>{
           "localhost:" + port, "127.0.0.1.evil.example:" + port, "127.0.0.1:" + other, "127.0.0.1",
           "127.0.0.1:" + port + "0", "127.0.0.1:" + port + ".evil.example", "[::1]:" + port,
           "[::1]", "[::ffff:127.0.0.1]:" + port, "127.0.0.1:" + port + ":" + port,
           "0x7f000001:" + port, "127.1:" + port}) {
    SCOPED_TRACE(host);
    auto page = app_->Get("/", {{"Host", host}});
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.body, "Invalid Host\n");
    auto api =
        app_->Send("GET", "/api/state", "", {{"Host", host}, {"X-Plays-Token", app_->token()}});
    EXPECT_EQ(api.status, 403);
    EXPECT_EQ(api.body, "Invalid Host\n");
  }
  EXPECT_EQ(app_->Get("/", {{"Host", "127.0.0.1:" + port}}).status, 200);
}

TEST_F(Frame, ApiNeedsTheExactToken) {
  std::string upper = base::AsciiUpper(app_->token());
  // Tokens of the right length that differ in one late or middle character.
  auto changed = [&](size_t at) {
    std::string t = app_->token();
    // A character other than '0' becomes '0' and a '0' becomes '1', so the token always differs
    // but keeps its length.
    t[at] = t[at] == '0' ? '1' : '0';
    return t;
  };
  std::string last = changed(app_->token().size() - 1), middle = changed(app_->token().size() / 2);
  // No token, an uppercased token, and tokens changed at the last or middle character must all get
  // 403 "Forbidden" with no-store.
  for (const auto& headers : std::vector<base::http::Headers>{{},
                                                              {{"X-Plays-Token", upper}},
                                                              {{"X-Plays-Token", last}},
                                                              {{"X-Plays-Token", middle}}}) {
    auto r = app_->Send("GET", "/api/state", "", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden\n");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }
  // A valid token on an unknown path gives 404, and a PUT on a known path gives 405.
  auto missing = app_->ApiGet("/api/no-such-endpoint");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("Cache-Control"), "no-store");
  EXPECT_EQ(app_->Send("PUT", "/api/state", "", {{"X-Plays-Token", app_->token()}}).status, 405);
}

TEST_F(Frame, StaticFiles) {
  auto js = app_->Get("/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  auto again = app_->Get("/app.js", {{"If-None-Match", js.Header("ETag")}});
  EXPECT_EQ(again.status, 304);
  // The range bytes=2-5 is inclusive, so it yields 4 bytes from offset 2, and Content-Range
  // reports the full length.
  auto part = app_->Get("/app.js", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, js.body.substr(2, 4));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-5/" + std::to_string(js.body.size()));
  // A range starting past the end of the file must answer 416.
  EXPECT_EQ(app_->Get("/app.js", {{"Range", "bytes=999999-"}}).status, 416);
  auto post = app_->Send("POST", "/app.js", "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method not allowed\n");
  auto none = app_->Get("/nothing.js");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
}

TEST_F(Frame, MediaServesOnlyLibraryPictures) {
  auto ok = app_->Get("/media/plays/abc/thumb.png");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "PNGDATA");
  EXPECT_EQ(ok.Header("Content-Type"), "image/png");
  EXPECT_EQ(ok.Header("Cache-Control"), "no-cache");
  EXPECT_FALSE(ok.Header("Last-Modified").empty());
  // The non-picture firmware.bin, both symlinks (even the one that stays inside), the symlinked
  // directory, a ".." path, a folder outside plays, a missing file and the bare prefix must all
  // give 404 and never the secret's bytes.
  for (const char* path :
       {"/media/plays/abc/firmware.bin", "/media/plays/abc/link.png", "/media/plays/abc/inner.png",
        "/media/plays/out/secret.png", "/media/../secret.png", "/media/other/x.png",
        "/media/plays/abc/none.png", "/media/"}) {
    auto r = app_->Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_NE(r.body, "SECRET") << path;
  }
}

}  // namespace
