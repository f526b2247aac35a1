// Drives the running application's Bluetooth API with the fake BlueZ on a
// private bus: scan, list, connect, read, write in chunks, subscribe, receive
// notifications by long polling in order, and see the link drop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "fake_bluez.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using fakebluez::FakeBlueZ;
using fakebluez::kInstaller;

constexpr char kSvc[] = "0000fff0-0000-1000-8000-00805f9b34fb";
constexpr char kChr[] = "0000fff1-0000-1000-8000-00805f9b34fb";

// The application under test, started headless in a private state folder.
class App {
 public:
  ~App() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) != pid_; i++) {
        std::this_thread::sleep_for(10ms);
      }
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) close(out_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts the binary and reads the page address from its first line.
  base::Status Start(const std::string& bin) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-e2e-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return base::Fail("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/state");
    std::filesystem::create_directories(dir_ + "/home");

    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("KESTREL_SIM_BLE=")) {
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("HOME=" + dir_ + "/home");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {bin, "-headless", "-state-dir", dir_ + "/state"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) return base::Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      return base::Fail(base::Errorf("start {}: {}", bin, strerror(rc)));
    }

    std::string line;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return base::Fail("no address line from the application");
      }
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return base::Fail("the application ended: " + line);
      line.append(buf, static_cast<size_t>(n));
    }
    // Keep reading so that the application never blocks on a full pipe.
    drain_ = std::thread([fd = out_] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:\d+/)"))) {
      return base::Fail("no address in: " + line);
    }
    base_ = m.str(0);
    base_.pop_back();  // no trailing slash
    return {};
  }

  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread drain_;
  std::string dir_;
  std::string base_;
};

class BleE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bins = std::getenv("KESTREL_BIN");
    std::string bin = std::string(bins ? bins : "") + "/kestrel";
    ASSERT_TRUE(bins && access(bin.c_str(), X_OK) == 0) << "no application binary at " << bin;

    auto f = FakeBlueZ::Start();
    ASSERT_TRUE(f) << f.error().text();
    fake = std::move(*f);  // also points the application at the fake's bus
    auto st = app.Start(bin);
    ASSERT_TRUE(st) << st.error().text();

    auto page = client.Do(base::Context::Background(), {"GET", app.base() + "/", {}, ""});
    ASSERT_TRUE(page) << page.error().text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page->body, m,
                                  std::regex(R"re(<meta name="plays-token" content="([^"]+)")re")))
        << "no token on the page";
    token = m.str(1);

    auto state = Call("GET", "state");
    ASSERT_EQ(state.status, 200) << state.body;
    ASSERT_TRUE(state.json.value("supported", false)) << "no Bluetooth: " << state.body;
  }

  struct Reply {
    int status = 0;
    std::string body;
    base::Json json;
  };
  Reply Call(const std::string& method, const std::string& path, const base::Json& body = nullptr) {
    base::http::ClientRequest req{method, app.base() + "/api/ble/" + path, {}, ""};
    req.headers.emplace_back("X-Plays-Token", token);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body.dump();
    }
    auto res = client.Do(base::Context::Background(), req);
    if (!res) return Reply{0, res.error().text(), {}};
    Reply r{res->status, res->body, {}};
    if (auto j = base::DecodeJSON(res->body)) r.json = *j;
    return r;
  }

  // Scans until the installer is listed, then connects to it.
  int64_t ConnectInstaller() {
    EXPECT_EQ(Call("POST", "scan", {{"seconds", 10}}).json, base::Json({{"ok", true}}));
    bool listed = false;
    for (int i = 0; i < 100 && !listed; i++) {
      auto devices = Call("GET", "devices");
      for (const auto& d : devices.json["devices"]) listed = listed || d["id"] == kInstaller;
      if (!listed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(listed) << "the fake installer was never listed";
    auto conn = Call("POST", "connect", {{"id", kInstaller}});
    EXPECT_EQ(conn.status, 200) << conn.body;
    return conn.json.value("conn", int64_t{0});
  }

  static base::http::ClientOptions Options() {
    base::http::ClientOptions o;
    o.timeout = 40s;
    return o;
  }

  std::unique_ptr<FakeBlueZ> fake;
  App app;
  base::http::Client client{Options()};
  std::string token;
};

TEST_F(BleE2ETest, ScanConnectReadWriteNotifyAndDrop) {
  ASSERT_EQ(Call("POST", "scan", {{"seconds", 10}}).json, base::Json({{"ok", true}}));
  base::Json installer;
  for (int i = 0; i < 100 && installer.is_null(); i++) {
    auto devices = Call("GET", "devices");
    for (const auto& d : devices.json["devices"]) {
      if (d["id"] == kInstaller) installer = d;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(installer.is_null()) << "the fake installer was never listed";
  EXPECT_EQ(installer["name"], "KESTREL-OTA-A1B2C3D4E5F6");
  EXPECT_EQ(installer["services"], base::Json::array({kSvc}));

  auto conn = Call("POST", "connect", {{"id", kInstaller}});
  ASSERT_EQ(conn.status, 200) << conn.body;
  int64_t c = conn.json["conn"];
  EXPECT_EQ(conn.json["name"], "KESTREL-OTA-A1B2C3D4E5F6");
  EXPECT_EQ(conn.json["mtu"], 247);
  EXPECT_EQ(conn.json["services"], base::Json::array({kSvc}));

  base::Json at = {{"conn", c}, {"service", kSvc}, {"char", kChr}};
  auto read = Call("POST", "read", at);
  EXPECT_EQ(read.json["data"], base::Base64Encode("ready")) << read.body;

  ASSERT_EQ(Call("POST", "subscribe", at).status, 200);
  base::Json write = at;
  write["data"] = {base::Base64Encode("one"), base::Base64Encode("two"),
                   base::Base64Encode("three")};
  ASSERT_EQ(Call("POST", "write", write).body, "{\"ok\":true}\n");
  auto writes = fake->Writes(kInstaller, kChr);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2], std::make_pair(std::string("request"), std::string("three")));

  // The fake echoes each write as a notification; then it sends one more.
  fake->Notify(kInstaller, kChr, "four");
  std::vector<std::string> got;
  int64_t after = 0;
  for (int i = 0; i < 20 && got.size() < 4; i++) {
    auto polled = Call("POST", "events", {{"conn", c}, {"after", after}, {"wait", 5}});
    ASSERT_EQ(polled.status, 200) << polled.body;
    for (const auto& e : polled.json["events"]) {
      EXPECT_EQ(e["seq"], after + 1);
      after = e["seq"];
      got.push_back(*base::Base64Decode(e["data"].get<std::string>()));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four"}));

  // A poll waiting when the link drops answers "connected": false.
  std::thread drop([&] {
    std::this_thread::sleep_for(300ms);
    fake->DropLink(kInstaller);
  });
  auto last = Call("POST", "events", {{"conn", c}, {"after", after}, {"wait", 20}});
  drop.join();
  EXPECT_EQ(last.json["connected"], false) << last.body;
  EXPECT_EQ(Call("POST", "read", at).json["code"], "ble_disconnected");
}

// The stack signals the value a read answers as it signals a notification;
// the page must receive only the device's notifications.
TEST_F(BleE2ETest, ReadOfASubscribedCharacteristicIsNoEvent) {
  int64_t c = ConnectInstaller();
  ASSERT_GT(c, 0);
  base::Json at = {{"conn", c}, {"service", kSvc}, {"char", kChr}};
  ASSERT_EQ(Call("POST", "subscribe", at).status, 200);
  fake->SetValue(kInstaller, kChr, "busy");
  EXPECT_EQ(Call("POST", "read", at).json["data"], base::Base64Encode("busy"));
  fake->Notify(kInstaller, kChr, "done");
  auto polled = Call("POST", "events", {{"conn", c}, {"wait", 5}});
  ASSERT_EQ(polled.json["events"].size(), 1u) << polled.body;
  EXPECT_EQ(polled.json["events"][0]["data"], base::Base64Encode("done"));
}

// bluetoothd restarts under the running application: Bluetooth reports
// itself unavailable, the link as dropped, and works again afterwards.
TEST_F(BleE2ETest, RecoversWhenTheBluetoothServiceRestarts) {
  int64_t c = ConnectInstaller();
  ASSERT_GT(c, 0);
  ASSERT_EQ(Call("GET", "state").json["ready"], true);

  fake->StopService();
  auto polled = Call("POST", "events", {{"conn", c}, {"wait", 10}});
  EXPECT_EQ(polled.json["connected"], false) << polled.body;
  auto state = Call("GET", "state");
  EXPECT_EQ(state.json["ready"], false) << state.body;
  EXPECT_EQ(state.json["error"], "bluetooth service stopped") << state.body;

  ASSERT_TRUE(fake->StartService());
  c = ConnectInstaller();
  ASSERT_GT(c, 0);
  EXPECT_EQ(Call("GET", "state").json["ready"], true);
  auto read = Call("POST", "read", {{"conn", c}, {"service", kSvc}, {"char", kChr}});
  EXPECT_EQ(read.json["data"], base::Base64Encode("ready")) << read.body;
}

}  // namespace
