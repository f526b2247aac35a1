// The local API driven as the page drives it: the real application started
// headless against the substitute community site, with a simulated Kestrel
// on a pseudo-terminal offered as a USB port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "devsite_account/account_site.h"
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

using Devsite = testsupport::RunningSite;

// A simulated Kestrel on a pseudo-terminal.
class Sim {
 public:
  // The simulator is started on a pseudo-terminal with a flash file and MAC. FirstLine waits up to
  // ten seconds for its first output line, which is kept as the pty path.
  Sim(const std::string& flashFile, const std::string& mac)
      : process_({Bin("kestrel-sim"), "--pty", "--flash-file", flashFile, "--mac", mac,
                  "--replug-pause", "100"}) {
    pty_ = process_.FirstLine(10s);
  }
  const std::string& pty() const { return pty_; }
  // The pty path is joined to a fixed port description. Tests pass this through
  // KESTREL_EXTRA_PORTS so the app lists the pty as a USB port.
  std::string extraPorts() const { return pty_ + "=303a:1001:SIM1:Kestrel Sim"; }

 private:
  Process process_;
  std::string pty_;
};

class ApiTest : public ::testing::Test {
 protected:
  // HOME and XDG_CONFIG_HOME are always overwritten so the app never reads the real user's
  // folders. The bus address uses try_emplace, so a caller's own value wins.
  void Start(std::map<std::string, std::string> env = {}) {
    env["HOME"] = dir_ / "home";
    env["XDG_CONFIG_HOME"] = dir_ / "home/.config";
    // No Bluetooth service is reachable on this bus, whatever the machine has.
    env.try_emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
    // Each app keeps its state under dir_/state, which Settings and the profile checks read
    // directly, and talks only to the substitute site's origin.
    app_ = std::make_unique<RunningApp>(dir_ / "state",
                                        std::vector<std::string>{"-origin", site_.origin()}, env);
  }

  // raw keeps the exact body text. It is used for failure messages and for checks on trailing
  // newlines or exact bytes.
  struct Answer {
    int status;
    Json body;
    std::string raw;
  };
  Answer Post(const std::string& path, const Json& body = Json::object()) {
    return PostRaw(path, base::EncodeJSON(body));
  }
  Answer PostRaw(const std::string& path, const std::string& body) {
    auto r = app_->ApiPost(path, body);
    return {r.status, DecodeOrNull(r.body), r.body};
  }
  Answer Get(const std::string& path) {
    auto r = app_->ApiGet(path);
    return {r.status, DecodeOrNull(r.body), r.body};
  }
  Json State() { return app_->ApiJSON("/api/state"); }

  // Expects a refusal with `code`.
  void Refused(const Answer& a, const std::string& code, int status = 400) {
    EXPECT_EQ(a.status, status) << a.raw;
    EXPECT_EQ(a.body.value("code", ""), code) << a.raw;
  }

  Json Settings() {
    auto text = base::ReadFile(dir_ / "state/settings.json");
    // Reads the settings file the app writes; a missing file gives a null Json.
    return text ? DecodeOrNull(*text) : Json();
  }

  // Syncs into `lib` and waits for the end.
  void Sync(const std::string& lib) {
    // These ASSERTs leave only this helper, so a failed sync still lets the calling test continue;
    // later checks there then fail.
    ASSERT_EQ(Post("/api/library/set", {{"dir", lib}}).status, 200);
    ASSERT_EQ(Post("/api/sync/start").status, 200);
    // Polling /api/state until sync.running is false, then requiring phase "done", separates a
    // finished sync from a cancelled or failed one.
    ASSERT_TRUE(WaitFor([&] { return !State()["sync"]["running"].get<bool>(); }));
    ASSERT_EQ(State()["sync"]["phase"], "done") << State()["sync"].dump();
  }

  // Downloads a play's firmware and waits until the ready list has it.
  std::string FetchInstallable() {
    auto catalog = DecodeOrNull(app_->ApiGet("/api/catalog").body);
    std::string slug;
    for (const auto& p : catalog["plays"]) {
      // The first downloadable play whose firmware format is "esp-merged-0x0" is chosen.
      // FirmwareInstallBackupAndRestore relies on picking the same play and compares the slugs.
      if (p["downloadable"].get<bool>() && p["firmware"]["format"] == "esp-merged-0x0") {
        slug = p["slug"];
        break;
      }
    }
    EXPECT_FALSE(slug.empty());
    EXPECT_EQ(Post("/api/firmware/fetch", {{"slug", slug}}).status, 200);
    // The fetch runs in the background; its end is seen only when the slug shows up in /api/ready.
    EXPECT_TRUE(WaitFor([&] {
      auto ready = Get("/api/ready").body["slugs"];
      return std::find(ready.begin(), ready.end(), slug) != ready.end();
    }));
    return slug;
  }

  // Waits for the device job to end; returns its final record.
  Json WaitJob() {
    Json flash;
    // The WaitFor result is ignored. After 120 s the last record is returned anyway, so a stuck
    // job shows up as a failed stage check in the caller.
    WaitFor(
        [&] {
          flash = State()["flash"];
          // Waiting for a non-idle stage as well avoids taking the idle record from before the job
          // started as its end.
          return !flash["active"].get<bool>() && flash["stage"] != "idle";
        },
        120s);
    return flash;
  }

  TempDir tmp_;
  // dir_ reads tmp_, which is declared and so constructed first.
  fs::path dir_{tmp_.path()};
  Devsite site_;
  // app_ is declared last, so it is destroyed before site_ and the temporary directory.
  std::unique_ptr<RunningApp> app_;
};

TEST_F(ApiTest, StateSnapshot) {
  Start();
  auto r = app_->ApiGet("/api/state");
  ASSERT_EQ(r.status, 200);
  // /api/state ends its body with a newline; /api/catalog in CatalogSyncAndFallback must not.
  EXPECT_EQ(r.body.back(), '\n');
  Json s = DecodeOrNull(r.body);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The expected keys are in alphabetical order, so a new state key has to be inserted at its
  // sorted place in this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"batch", "ble", "edition", "fetch", "flash",
                                            "installer", "language", "library", "native", "origin",
                                            "platform", "ready", "restore", "sync",
                                            "systemLanguage", "update", "version", "worker"}));
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["version"], "0.10.3");
  EXPECT_EQ(s["edition"], kestrel::kEdition);
  EXPECT_EQ(s["native"], false);
  EXPECT_EQ(s["ble"], true);  // the bridge is there; the radio answers for itself
  EXPECT_EQ(s["worker"], true);
  EXPECT_EQ(s["origin"], site_.origin());
  EXPECT_EQ(s["installer"], "community-bc6850b5");
  EXPECT_EQ(s["library"]["configured"], false);
  EXPECT_EQ(s["library"]["dir"], "");
  // The default library folder follows from the HOME that Start set: dir_/home/Documents/Kestrel
  // Global.
  EXPECT_EQ(s["library"]["defaultDir"], (dir_ / "home/Documents/Kestrel Global").string());
  EXPECT_FALSE(s["library"].contains("syncedAt"));
  EXPECT_EQ(s["flash"]["stage"], "idle");
  EXPECT_TRUE(s["flash"]["logs"].is_array());
  EXPECT_EQ(s["restore"]["firmware"], "Kestrel-Factory-Default-v1.1.2");
  EXPECT_EQ(s["restore"]["backupDir"], s["restore"]["defaultBackupDir"]);
  // Before any throttling, throttledUntil holds the year-one timestamp rather than being absent.
  EXPECT_EQ(s["sync"]["throttledUntil"], "0001-01-01T00:00:00Z");

  std::string backups = dir_ / "my-backups";
  ASSERT_EQ(Post("/api/backup/set", {{"dir", backups}}).status, 200);
  Json after = State();
  EXPECT_EQ(after["restore"]["backupDir"], backups);
  // Setting a backup folder changes backupDir only; defaultBackupDir keeps its first value.
  EXPECT_EQ(after["restore"]["defaultBackupDir"], s["restore"]["defaultBackupDir"]);
}

TEST_F(ApiTest, RouterFrameAndRefusals) {
  Start();
  // The PUT carries the API token, so the 405 comes from the method alone.
  auto put = app_->Send("PUT", "/api/state", "", {{"X-Plays-Token", app_->token()}});
  EXPECT_EQ(put.status, 405);
  auto missing = app_->ApiGet("/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // An unknown path with an empty body gets 404, but a malformed body "{" is refused as "request"
  // first, even on a missing route.
  EXPECT_EQ(PostRaw("/api/nothing", "").status, 404);
  Refused(PostRaw("/api/nothing", "{"), "request");
  // Without a reachable Bluetooth service the bridge refuses its work.
  Refused(Post("/api/ble/scan"), "ble_unavailable");
  Refused(Post("/api/ble/connect"), "ble_unavailable");

  // Bodies: the limit, the first value only, wrong types.
  std::string big = "{\"language\":\"" + std::string(1 << 20, 'a') + "\"}";
  Refused(PostRaw("/api/settings", big), "request");
  Refused(PostRaw("/api/community", big), "request");
  Refused(PostRaw("/api/settings", "[1]"), "request");
  Refused(PostRaw("/api/settings", "{\"language\":1}"), "request");
  Refused(PostRaw("/api/wireless/plan", "{\"slug\":\"a\",\"allowIdVault\":\"no\"}"), "request");
  // Only the first JSON value is read, so trailing text is accepted; this call also sets language
  // to "en", checked below.
  EXPECT_EQ(PostRaw("/api/settings", "{\"language\":\"en\"} trailing").status, 200);

  // Each case must get a 400 with this exact code and error text. Several show that a request is
  // refused as a whole, such as a language of "fr" sent together with a valid origin.
  struct Case {
    std::string path;
    Json body;
    std::string code, error;
  } cases[] = {
      {"/api/library/choose", {}, "no_picker", "native folder picker unavailable"},
      {"/api/backup/choose", {}, "no_picker", "native folder picker unavailable"},
      {"/api/file/choose", {}, "no_picker", "native file picker unavailable"},
      {"/api/image/choose", {}, "no_picker", "native file picker unavailable"},
      {"/api/open-update", {{"url", "https://evil.example/x"}}, "other", "not available"},
      {"/api/open-site", {{"target", "elsewhere"}}, "other", "not available"},
      {"/api/settings",
       {{"language", "fr"}, {"origin", kestrel::kOriginDomestic}},
       "other",
       "invalid language"},
      {"/api/settings",
       {{"origin", "https://elsewhere.example"}},
       "request",
       "invalid region origin"},
      {"/api/kestrel/product", {{"sn", "0123456789a"}}, "request", "invalid SN"},
      {"/api/kestrel/load", {{"sn", "xyz"}}, "other", "invalid SN"},
      {"/api/library/set", {{"dir", "relative/dir"}}, "path", "choose an absolute folder path"},
      {"/api/backup/set", {{"dir", ""}}, "path", "choose an absolute folder path"},
      {"/api/firmware/fetch", {{"slug", "Upper"}}, "invalid play", "invalid play"},
      {"/api/batch/start", {{"slugs", {"a"}}}, "target", "no library folder"},
      {"/api/flash/start", {{"slug", "no-such-play"}}, "not_found", "play not found"},
      {"/api/flash/file", {{"port", "/dev/null"}}, "image", "choose a firmware file"},
      {"/api/flash/file", {{"path", "/etc/hostname"}}, "port", "choose a serial port"},
      {"/api/backups/delete", {{"path", "/etc/hostname"}}, "not_found", "backup not found"},
      {"/api/backups/reveal", {{"path", "/etc/hostname"}}, "not_found", "backup not found"},
      {"/api/backups/restore", {{"path", "/etc/hostname"}}, "not_found", "backup not found"},
      {"/api/restore/cancel", {}, "not_cancellable", "the restore can no longer be stopped"},
      {"/api/reveal", {{"target", "play"}}, "other", "no library"},
  };
  for (const auto& c : cases) {
    // An empty brace initializer leaves the Json null, so those cases are sent as an empty object.
    auto a = Post(c.path, c.body.is_null() ? Json::object() : c.body);
    EXPECT_EQ(a.status, 400) << c.path << " " << a.raw;
    EXPECT_EQ(a.body.value("code", ""), c.code) << c.path << " " << a.raw;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.path << " " << a.raw;
  }
  // None of them changed the settings.
  Json settings = Settings();
  EXPECT_EQ(settings.value("libraryDir", ""), "");
  // "en" here comes from the accepted request with trailing text; none of the refused cases
  // overwrote it.
  EXPECT_EQ(settings.value("language", ""), "en");
  EXPECT_FALSE(settings.contains("origin"));
  EXPECT_FALSE(settings.contains("backupDir"));
  EXPECT_EQ(State()["origin"], site_.origin());

  // An empty settings object is accepted and answered with {"ok": true}.
  EXPECT_EQ(Post("/api/settings").body, (Json{{"ok", true}}));
  EXPECT_EQ(Post("/api/sync/cancel").status, 200);
  EXPECT_EQ(Post("/api/batch/cancel").status, 200);
  EXPECT_EQ(Post("/api/flash/reset").status, 200);
  EXPECT_EQ(Post("/api/update/check").status, 200);
  auto usage = Get("/api/library/usage");
  EXPECT_EQ(usage.status, 200);
  // With no library configured, usage reports zero files.
  EXPECT_EQ(usage.body["files"], 0);
}

TEST_F(ApiTest, CatalogSyncAndFallback) {
  Start();
  // No library yet: the site's catalog.
  auto online = Get("/api/catalog");
  ASSERT_EQ(online.status, 200);
  EXPECT_NE(online.raw.back(), '\n');
  size_t listed = online.body["plays"].size();
  ASSERT_GT(listed, 0u);

  Sync(dir_ / "lib");
  Json info = State()["library"];
  EXPECT_EQ(info["configured"], true);
  EXPECT_EQ(info["hasIndex"], true);
  // The synced index holds as many plays as the site listed.
  EXPECT_EQ(info["plays"], listed);

  site_.Control({{"add", 2}});
  EXPECT_EQ(Get("/api/catalog").body["plays"].size(), listed);
  EXPECT_EQ(Get("/api/catalog?refresh=true").body["plays"].size(), listed)
      << "only refresh=1 asks the site";
  // With two plays added, the cached catalog stays at listed, and only refresh=1 reaches the site
  // and returns listed + 2.
  EXPECT_EQ(Get("/api/catalog?refresh=1").body["plays"].size(), listed + 2);

  site_.Control({{"faults", {{{"pattern", "/api/"}, {"status", 503}, {"times", 0}}}}});
  auto fallback = Get("/api/catalog?refresh=1");
  EXPECT_EQ(fallback.status, 200);
  // With /api/ failing, the refresh falls back to listed plays, not listed + 2. So the fallback
  // reads the synced index, not the last successful refresh.
  EXPECT_EQ(fallback.body["plays"].size(), listed);
  // Without a library the site's failure reaches the page.
  ASSERT_EQ(Post("/api/library/set", {{"dir", dir_ / "empty"}}).status, 200);
  Refused(Get("/api/catalog?refresh=1"), "network", 502);
  site_.Control({{"clearFaults", true}});

  // A sync can be cancelled.
  ASSERT_EQ(Post("/api/library/set", {{"dir", dir_ / "lib"}}).status, 200);
  // The 300 ms latency keeps the sync running long enough for the busy refusals and the cancel
  // below.
  site_.Control({{"latencyMs", 300}});
  ASSERT_EQ(Post("/api/sync/start").status, 200);
  Refused(Post("/api/sync/start"), "busy");
  Refused(Post("/api/library/set", {{"dir", dir_ / "other"}}), "busy");
  Refused(Post("/api/settings", {{"origin", kestrel::kOriginDomestic}}), "busy");
  ASSERT_EQ(Post("/api/sync/cancel").status, 200);
  ASSERT_TRUE(WaitFor([&] { return !State()["sync"]["running"].get<bool>(); }));
  EXPECT_EQ(State()["sync"]["phase"], "cancelled");
  EXPECT_EQ(Settings()["libraryDir"], (dir_ / "lib").string());
  // The refused switch neither changed libraryDir nor created the other folder.
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

TEST_F(ApiTest, LibrarySwitchAndMove) {
  Start();
  std::string lib = dir_ / "lib";
  Sync(lib);

  // A batch download of the installable plays fills the ready list.
  std::vector<std::string> slugs;
  Json catalog = Get("/api/catalog").body;
  for (const auto& p : catalog["plays"]) {
    if (p["downloadable"].get<bool>()) slugs.push_back(p["slug"]);
  }
  ASSERT_FALSE(slugs.empty());
  ASSERT_EQ(Post("/api/batch/start", {{"slugs", slugs}}).status, 200);
  ASSERT_TRUE(WaitFor([&] { return !State()["batch"]["running"].get<bool>(); }));
  Json batch = State()["batch"];
  // Every selected slug must be downloaded, and the ready list must then hold exactly that many.
  EXPECT_EQ(batch["done"], slugs.size()) << batch.dump();
  EXPECT_EQ(Get("/api/ready").body["slugs"].size(), slugs.size());

  std::string full = dir_ / "full";
  fs::create_directories(full);
  std::ofstream(full + "/file.txt") << "x";
  // Moving into a non-empty folder is refused as "not_empty", and the setting keeps the old
  // library.
  Refused(Post("/api/library/set", {{"dir", full}, {"mode", "move"}}), "not_empty");
  EXPECT_EQ(Settings()["libraryDir"], lib);

  std::string moved = dir_ / "moved";
  ASSERT_EQ(Post("/api/library/set", {{"dir", moved}, {"mode", "move"}}).status, 200);
  // The move runs as a sync job, so its end is awaited through sync.running and phase "done".
  ASSERT_TRUE(WaitFor([&] { return !State()["sync"]["running"].get<bool>(); }));
  EXPECT_EQ(State()["sync"]["phase"], "done");
  EXPECT_EQ(Settings()["libraryDir"], moved);
  EXPECT_FALSE(fs::exists(lib));
  EXPECT_TRUE(fs::exists(moved + "/index.json"));
  EXPECT_EQ(State()["library"]["hasIndex"], true);

  // A plain switch leaves the old library where it is.
  std::string fresh = dir_ / "fresh";
  ASSERT_EQ(Post("/api/library/set", {{"dir", fresh}}).status, 200);
  EXPECT_TRUE(fs::exists(moved + "/index.json"));
  // The new folder has no index yet, while the moved one keeps its index.json.
  EXPECT_EQ(State()["library"]["hasIndex"], false);
  EXPECT_EQ(State()["library"]["dir"], fresh);
}

TEST_F(ApiTest, OriginSwitch) {
  Start();
  const std::string intl = kestrel::kOriginIntl, domestic = kestrel::kOriginDomestic;
  // A trailing slash here and a leading space below are accepted; State reports the origin without
  // them.
  ASSERT_EQ(Post("/api/settings", {{"origin", domestic + "/"}}).status, 200);
  // The settings file stores an origin only when it differs from the edition's own. The global
  // edition keeps the domestic one and writes "" for the international one; other editions do the
  // reverse.
  EXPECT_EQ(Settings().value("origin", ""), kestrel::IsGlobalEdition() ? domestic : "");
  EXPECT_EQ(State()["origin"], domestic);
  ASSERT_EQ(Post("/api/settings", {{"origin", " " + intl}}).status, 200);
  EXPECT_EQ(Settings().value("origin", ""), kestrel::IsGlobalEdition() ? "" : intl);
  EXPECT_EQ(State()["origin"], intl);
  // Back to the site this run started with is refused: it is neither
  // known origin.
  Refused(Post("/api/settings", {{"origin", site_.origin()}}), "request");
  EXPECT_EQ(State()["origin"], intl);
}

TEST_F(ApiTest, FirmwareInstallBackupAndRestore) {
  Sim sim(dir_ / "flash.bin", "aa:bb:cc:dd:ee:01");
  Start({{"KESTREL_EXTRA_PORTS", sim.extraPorts()}});
  auto ports = Get("/api/ports");
  ASSERT_EQ(ports.status, 200);
  // Only the simulator's pty is listed, so any other serial port on the machine would fail this
  // check.
  ASSERT_EQ(ports.body.size(), 1u) << ports.raw;
  EXPECT_EQ(ports.body[0]["path"], sim.pty());

  Sync(dir_ / "lib");
  std::string slug;
  {
    auto catalog = Get("/api/catalog").body;
    for (const auto& p : catalog["plays"]) {
      if (p["downloadable"].get<bool>() && p["firmware"]["format"] == "esp-merged-0x0") {
        slug = p["slug"];
        break;
      }
    }
  }
  ASSERT_FALSE(slug.empty());
  // The firmware check comes before the port check.
  Refused(Post("/api/flash/start", {{"slug", slug}}), "not_ready");
  Refused(Post("/api/wireless/plan", {{"slug", slug}}), "not_ready");
  // FetchInstallable picks the same first "esp-merged-0x0" play, so it must return this slug.
  EXPECT_EQ(FetchInstallable(), slug);
  Refused(Post("/api/flash/start", {{"slug", slug}}), "port");

  // A plain-HTTP site can never serve a device's own download.
  for (Json flags : {Json::object(), Json{{"allowIdVault", false}, {"allowRelocatorV2", false}}}) {
    flags["slug"] = slug;
    auto plan = Post("/api/wireless/plan", flags);
    Refused(plan, "wireless_image");
    EXPECT_EQ(plan.body["error"], "the firmware URL is not HTTPS");
  }

  // Install, followed through the state snapshot.
  ASSERT_EQ(Post("/api/flash/start", {{"slug", slug}, {"port", sim.pty()}}).status, 200);
  // While the device job runs, a backup, a sync and a backup-folder change are all refused as
  // busy.
  Refused(Post("/api/firmware-backup/start"), "busy");
  Refused(Post("/api/sync/start"), "busy");
  Refused(Post("/api/backup/set", {{"dir", dir_ / "b"}}), "busy");
  Json job = WaitJob();
  EXPECT_EQ(job["stage"], "done") << job.dump();
  EXPECT_EQ(job["kind"], "flash");
  EXPECT_EQ(job["slug"], slug);

  // Backup, listed with the device's MAC.
  ASSERT_EQ(Post("/api/firmware-backup/start").status, 200);
  job = WaitJob();
  ASSERT_EQ(job["stage"], "done") << job.dump();
  EXPECT_EQ(job["kind"], "backup");
  auto list = Get("/api/backups");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u) << list.raw;
  Json backup = list.body[0];
  // The MAC appears as lower-case hex without colons.
  EXPECT_EQ(backup["mac"], "aabbccddee01");
  EXPECT_EQ(backup["kind"], "backup");
  EXPECT_EQ(backup["path"], job["file"]);
  std::string path = backup["path"];

  // The .sha256 companion guards the restore; upper case and a file name
  // after the digest still match.
  auto digest = base::ReadFile(path + ".sha256");
  ASSERT_TRUE(digest);
  std::string hex = digest->substr(0, 64);
  // Sixty-four zeros followed by a file name cannot match the backup's digest, so the restore is
  // refused as "checksum".
  ASSERT_TRUE(base::WriteFileAtomic(path + ".sha256", std::string(64, '0') + "  x\n"));
  auto bad = Post("/api/backups/restore", {{"path", path}, {"port", sim.pty()}});
  Refused(bad, "checksum");
  EXPECT_EQ(bad.body["error"], "the backup no longer matches its .sha256 file");
  // With the same mismatched file but no port, the refusal is "port", so the port is checked
  // before the checksum.
  Refused(Post("/api/backups/restore", {{"path", path}}), "port");
  std::string upper = base::AsciiUpper(hex);
  ASSERT_TRUE(base::WriteFileAtomic(path + ".sha256", upper + "  backup.bin\n"));
  ASSERT_EQ(Post("/api/backups/restore", {{"path", path}, {"port", sim.pty()}}).status, 200);
  job = WaitJob();
  EXPECT_EQ(job["stage"], "done") << job.dump();

  // The reveal and delete of a listed backup; nothing else is touched.
  auto reveal = Post("/api/backups/reveal", {{"path", path}});
  // Opening a file manager may fail on this machine; the check only requires that the listed
  // backup is found.
  EXPECT_NE(reveal.body.value("code", ""), "not_found") << reveal.raw;
  ASSERT_EQ(Post("/api/backups/delete", {{"path", path}}).status, 200);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".sha256"));
  EXPECT_TRUE(Get("/api/backups").body.empty());

  // Factory restore with the defaults of an empty body.
  ASSERT_EQ(PostRaw("/api/restore/start", "").status, 200);
  job = WaitJob();
  EXPECT_EQ(job["kind"], "restore");
  EXPECT_EQ(job["stage"], "done") << job.dump();
  EXPECT_FALSE(job.value("session", "").empty());
  // A reset after a finished job returns the stage to idle.
  ASSERT_EQ(Post("/api/flash/reset").status, 200);
  EXPECT_EQ(State()["flash"]["stage"], "idle");
}

TEST_F(ApiTest, RestoreOfAnotherDevicesBackupIsRefusedByTheJob) {
  Sim sim(dir_ / "flash.bin", "aa:bb:cc:dd:ee:02");
  Start({{"KESTREL_EXTRA_PORTS", sim.extraPorts()}});
  std::string backups = dir_ / "backups";
  ASSERT_EQ(Post("/api/backup/set", {{"dir", backups}}).status, 200);
  // The folder name carries another device's MAC, a1b2c3d4e5f6; the simulator here is
  // aa:bb:cc:dd:ee:02.
  std::string session = backups + "/20240301-101500-a1b2c3d4e5f6";
  fs::create_directories(session);
  // A valid image, kept as the backup of the device a1:b2:c3:d4:e5:f6.
  auto made =
      testsupport::Run({Bin("kestrel-image"), "make", "play", session + "/x-full-flash.bin"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(
      Post("/api/backups/restore", {{"path", session + "/x-full-flash.bin"}, {"port", sim.pty()}})
          .status,
      200);
  Json job = WaitJob();
  // The request itself is accepted with 200. The refusal comes from the running job, as stage
  // "failed" with errorCode "wrong_device".
  EXPECT_EQ(job["stage"], "failed") << job.dump();
  EXPECT_EQ(job["errorCode"], "wrong_device") << job.dump();
  // The device was left as it was.
  auto flash = base::ReadFile(dir_ / "flash.bin");
  ASSERT_TRUE(flash);
  // Every byte of the flash file must still be 0xff. An empty file would pass this check too.
  EXPECT_EQ(flash->find_first_not_of('\xff'), std::string::npos);
}

TEST_F(ApiTest, DeviceProfilesKeepEightDevices) {
  Start();
  // For example, sn(8) is "00aabbcc0008". Profiles are stored under the upper-case SN, such as
  // 00AABBCC0008.
  auto sn = [](int i) { return fmt::format("00aabbcc{:04x}", i); };
  for (int i = 0; i < 9; i++) {
    Json save = {{"sn", sn(i)}, {"name", "Kestrel " + std::to_string(i)}};
    if (i == 0) save["avatar"] = base::Base64Encode("png-bytes");
    ASSERT_EQ(Post("/api/kestrel/save", save).status, 200) << i;
    // Distinct save times make the oldest profile, i = 0, the one dropped when the ninth save
    // exceeds eight.
    std::this_thread::sleep_for(5ms);  // distinct save times
  }
  // The dropped profile loads as a null record, and its folder is gone together with its avatar.
  EXPECT_EQ(Post("/api/kestrel/load", {{"sn", sn(0)}}).body["record"], nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "state/kestrel/00AABBCC0000"));
  EXPECT_TRUE(fs::exists(dir_ / "state/kestrel/00AABBCC0008"));
  auto last = Post("/api/kestrel/load", {{"sn", "00AABBCC0008"}});
  EXPECT_EQ(last.body["record"]["name"], "Kestrel 8");
  Refused(PostRaw("/api/kestrel/save", "{"), "request");
  // A well-formed body whose SN is too short is refused with code "other", unlike the malformed
  // JSON above, which gets "request".
  Refused(Post("/api/kestrel/save", {{"sn", "short"}}), "other");
}

// The account side of the substitute site, served in-process so that the
// test can make its anti-forgery tokens stale.
class AccountSite {
 public:
  // The server binds a free loopback port, listens on its own thread, and the constructor spins
  // until it is running, so requests cannot arrive early.
  AccountSite() {
    site_ = devsite::RegisterAccountRoutes(srv_);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The server must be stopped before the join, or listen_after_bind would never return.
  ~AccountSite() {
    srv_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  devsite::AccountSite& site() { return *site_; }

 private:
  httplib::Server srv_;
  std::shared_ptr<devsite::AccountSite> site_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ApiTest, CommunityProxy) {
  AccountSite account;
  // The app is built directly rather than through Start, so only HOME is set and the origin is the
  // in-process account site.
  app_ = std::make_unique<RunningApp>(dir_ / "state",
                                      std::vector<std::string>{"-origin", account.origin()},
                                      std::map<std::string, std::string>{{"HOME", dir_ / "home"}});
  auto proxy = [&](const Json& body) { return Post("/api/community", body); };

  // A lower-case method and a path outside those allowed are both refused with 403.
  Refused(proxy({{"method", "get"}, {"path", "/api/me"}}), "request", 403);
  Refused(proxy({{"method", "GET"}, {"path", "/admin"}}), "request", 403);
  Refused(PostRaw("/api/community", ""), "request");
  // A query containing a space is refused as a malformed request.
  Refused(proxy({{"path", "/api/me/likes"}, {"query", "a b"}}), "request");

  // The site's own status travels inside a 200.
  auto anonymous = proxy({{"path", "/api/me/likes"}});
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(anonymous.body["status"], 401) << anonymous.raw;

  auto code = proxy({{"method", "POST"},
                     {"path", "/api/auth/code-login/verification-code/request"},
                     {"body", {{"phone", "+8613800138000"}, {"channel", "phone"}}}});
  EXPECT_EQ(code.body["status"], 200) << code.raw;
  auto in = proxy({{"method", "POST"},
                   {"path", "/api/auth/code-login"},
                   {"body",
                    {{"phone", "+8613800138000"},
                     {"channel", "phone"},
                     {"verification_code", "246810"},
                     {"terms_accepted", true}}}});
  EXPECT_EQ(in.body["status"], 200) << in.raw;
  // The sign-in is kept, readable by the owner alone.
  fs::path cookies = dir_ / "state/session.json";
  ASSERT_TRUE(fs::exists(cookies));
  // Only the owner read and write bits may be set on the saved session file.
  EXPECT_EQ(fs::status(cookies).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A stale anti-forgery token is fetched again once, unseen by the page.
  account.site().RotateTokens();
  auto like = proxy({{"method", "PUT"}, {"path", "/api/engagement/official/neon-snake/heart"}});
  // The exact raw text is compared, so the retry after the rotated tokens must leave nothing the
  // page could see.
  EXPECT_EQ(like.raw, "{\"data\":{\"liked\":true,\"hearts\":1},\"status\":200}\n");
  auto mine = proxy({{"path", "/api/me/likes"}});
  EXPECT_EQ(mine.body["status"], 200);
  EXPECT_EQ(mine.body["data"]["items"][0]["slug"], "neon-snake");
}

TEST_F(ApiTest, AppUpdateCheckReadsTheSitesManifest) {
  // Only the path is kept from the built-in manifest URL, and it is served from the substitute
  // site through KESTREL_RELEASE_MANIFEST.
  std::string manifest = base::ParseUrl(kestrel::kReleaseManifestUrl)->path;
  Start({{"KESTREL_RELEASE_MANIFEST", site_.origin() + manifest}});
  auto update = Get("/api/app-update");
  ASSERT_EQ(update.status, 200) << update.raw;
  EXPECT_EQ(update.body["currentVersion"], kestrel::kVersion);
  EXPECT_EQ(update.body["available"], true) << update.raw;
  // The site announces the current release and the next minor one.
  std::string latest = update.body.value("latestVersion", "");
  EXPECT_NE(latest, kestrel::kVersion);
  EXPECT_FALSE(latest.empty());
  EXPECT_NE(devsite::DefaultManifest().find(latest), std::string::npos) << latest;

  // A manifest the site cannot serve is a network failure with its code.
  site_.Control({{"faults", {{{"pattern", manifest}, {"status", 503}, {"times", 0}}}}});
  Refused(Get("/api/app-update"), "network");
}

}  // namespace
