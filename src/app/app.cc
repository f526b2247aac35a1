#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "account/client.h"
#include "app/dev_switches.h"
#include "app/flags.h"
#include "app/loopback.h"
#include "app/window.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "ble/bridge.h"
#include "ble/native/radio.h"
#include "desktop/server.h"
#include "device/device.h"
#include "esp/loader.h"
#include "factory/factory.h"
#include "firmware/firmware.h"
#include "flasher/manager.h"
#include "instance/instance.h"
#include "kestrel/build_config.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "syncer/client.h"
#include "syncer/manager.h"

namespace app {
namespace {

[[noreturn]] void Fatal(const std::string& message) {
  base::Log(message);
  std::fflush(stdout);
  std::_Exit(1);
}

// The command line.
struct CommandLine {
  bool headless = false;
  std::string listen = "127.0.0.1:0";
  bool selfTest = false;
  std::string stateDir;
  std::string origin;
};

// The development switches, read once here and passed down.
struct DevSwitches {
  // Certificate authorities trusted beside the system's by every site
  // client (the substitute site's test CA).
  std::string extraCa;
  // "1" lets a development build restore its stand-in factory set; unset
  // leaves the runner's default.
  std::optional<std::string> allowStandInFactory;
  std::string releaseManifest;  // the demo announces releases from the substitute site
  std::string windowProbe;      // see ReadWindowProbe
  BuildSwitches build;          // only in development builds, see dev_switches.h
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

DevSwitches ReadDevSwitches() {
  DevSwitches d;
  d.extraCa = Env("KESTREL_EXTRA_CA");
  if (const char* allow = std::getenv("KESTREL_ALLOW_STANDIN_FACTORY"))
    d.allowStandInFactory = allow;
  d.releaseManifest = Env("KESTREL_RELEASE_MANIFEST");
  d.windowProbe = Env("KESTREL_WINDOW_PROBE");
  auto build = ReadBuildSwitches();
  if (!build) Fatal(build.error().text());
  d.build = std::move(*build);
  return d;
}

// Parses the command line. Returns the exit status when the program ends
// here (help, a wrong flag).
std::optional<int> ParseCommandLine(const std::vector<std::string>& args, CommandLine& cmd) {
  FlagSet flags("kestrel");
  flags.Bool("headless", &cmd.headless,
             "Serve the UI on a private loopback HTTP listener (development)");
  flags.String("listen", &cmd.listen, "Loopback listener for -headless");
  flags.Bool("self-test", &cmd.selfTest,
             "Check the bundled flasher stub and factory firmware, print JSON and exit");
  flags.String("state-dir", &cmd.stateDir, "Override the private settings directory");
  flags.String("origin", &cmd.origin, "Community site origin");
  std::string err;
  switch (flags.Parse(args, err)) {
    case FlagSet::Outcome::kHelp:
      std::cerr << err;
      return 0;
    case FlagSet::Outcome::kError:
      std::cerr << err;
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  return std::nullopt;
}

// The state folder with its settings, held by this instance alone.
struct StateFolder {
  std::string dir;
  std::unique_ptr<settings::Store> store;
  std::function<void()> release;  // of the single-instance lock
};

StateFolder OpenState(const std::string& stateDirFlag) {
  StateFolder state;
  state.dir = stateDirFlag;
  if (state.dir.empty()) {
    auto found = settings::StateDir();
    if (found.error) Fatal(found.error->text());
    state.dir = found.path;
  }
  auto store = settings::Store::Open(state.dir);
  if (!store) Fatal(store.error().text());
  state.store = std::move(*store);
  auto release = instance::Acquire(state.dir);
  if (!release) Fatal(release.error().text());
  state.release = std::move(*release);
  if (auto r = state.store->MigrateLibrary(); !r) base::Log("library: " + r.error().text());
  return state;
}

std::unique_ptr<syncer::Manager> NewSyncManager(const std::string& origin,
                                                const std::string& version,
                                                const std::string& extraCA) {
  syncer::CatalogClientOptions catalogOptions;
  catalogOptions.origin = origin;
  catalogOptions.userAgent = "KestrelPlays/" + version + " (offline desktop)";
  catalogOptions.timeout = std::chrono::seconds(180);
  catalogOptions.extraCAFile = extraCA;
  syncer::ManagerOptions syncOptions;
  syncOptions.catalogWorkers = 8;
  syncOptions.firmwareWorkers = 2;
  syncOptions.checkFirmware = [](const std::string& path, int64_t size, const std::string& sha256) {
    return firmware::Verify(path, size, sha256);
  };
  return std::make_unique<syncer::Manager>(std::make_shared<syncer::CatalogClient>(catalogOptions),
                                           std::move(syncOptions));
}

std::unique_ptr<device::Runner> NewRunner(const DevSwitches& dev) {
  auto runner = std::make_unique<device::Runner>();
  runner->extraPorts = dev.build.extraPorts;
  if (dev.allowStandInFactory) runner->allowStandInFactory = *dev.allowStandInFactory == "1";
  runner->extraCAFile = dev.extraCa;
  return runner;
}

// The account client of `origin`; without one the community features fail.
void ConnectAccount(desktop::Server& server, const std::string& origin, const std::string& stateDir,
                    const std::string& extraCA) {
  auto client = account::AccountClient::New(origin, account::DesktopUserAgent(),
                                            account::AccountFolder(stateDir, origin), extraCA);
  if (client) {
    server.SetAccount(*client);
  } else {
    base::Log("account: " + client.error().text());
  }
}

// The system's radio, or the simulated one a development build may be asked
// for (KESTREL_SIM_BLE).
std::unique_ptr<ble::Radio> NewRadio(const DevSwitches& dev) {
  if (dev.build.simBle.empty()) return ble::native::NewRadio();
  auto radio = NewSimRadio(dev.build.simBle, dev.extraCa);
  if (!radio) Fatal(radio.error().text());
  return std::move(*radio);
}

// What the server reaches on the desktop: the window's pickers and the
// system browser in the window, a logged URL headless; the file manager and
// the Bluetooth bridge in both.
desktop::NativeHooks NativeHooksFor(const CommandLine& cmd, WindowSlot& window,
                                    ble::Bridge& bridge) {
  desktop::NativeHooks hooks;
  if (cmd.headless) {
    hooks.openURL = [](const std::string& url) -> base::Status {
      base::Log("open " + url);
      return {};
    };
  } else {
    hooks = WindowNativeHooks(window);
  }
  hooks.reveal = platform::RevealFolder;
  hooks.ble = [&bridge](const base::http::Request& req, base::http::Response& res) {
    bridge.ServeHTTP(req, res);
  };
  return hooks;
}

// Development switch: KESTREL_WINDOW_PROBE names a folder holding probe.js,
// which runs in the window's page once it has loaded, and other .js files,
// served beside the page under /probe/. The answer goes to result.json and a
// snapshot of the window to snapshot.png in the same folder.
WindowProbe ReadWindowProbe(const std::string& folder) {
  namespace fs = std::filesystem;
  auto script = base::ReadFile(fs::path(folder) / "probe.js");
  if (!script) Fatal("KESTREL_WINDOW_PROBE: " + script.error().text());
  WindowProbe probe;
  probe.script = std::move(*script);
  probe.snapshotPath = (fs::path(folder) / "snapshot.png").string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name == "probe.js" || entry.path().extension() != ".js" || !entry.is_regular_file())
      continue;
    auto data = base::ReadFile(entry.path());
    if (!data) Fatal("KESTREL_WINDOW_PROBE: " + data.error().text());
    probe.files["/probe/" + name] = std::move(*data);
  }
  probe.done = [folder](base::Result<std::string> answer) {
    std::string text =
        answer ? *answer : "{\"error\":" + base::Json(answer.error().text()).dump() + "}";
    if (auto r = base::WriteFileAtomic(std::filesystem::path(folder) / "result.json", text); !r) {
      base::Log("window probe: " + r.error().text());
    }
    base::Log("window probe: done");
  };
  return probe;
}

void ServeLoopback(desktop::Server& server, const std::string& listen, Loopback& listener) {
  std::string host, port;
  if (!SplitHostPort(listen, host, port) || host != "127.0.0.1") {
    Fatal("the UI listener must use 127.0.0.1");
  }
  int portNumber = 0;
  if (!port.empty()) {
    try {
      size_t used = 0;
      portNumber = std::stoi(port, &used);
      if (used != port.size() || portNumber < 0 || portNumber > 65535)
        throw std::out_of_range(port);
    } catch (const std::exception&) {
      Fatal(fmt::format("listen tcp: address {}: invalid port", listen));
    }
  }
  auto bound = listener.Bind(host, portNumber);
  if (!bound) Fatal(bound.error().text());
  listener.Start([&server](const base::http::Request& req,
                           base::http::Response& res) { server.ServeHTTP(req, res); },
                 [&server](const base::http::Request& head, base::http::Response& res) {
                   return server.Admits(head, res);
                 });
  std::cout << kestrel::ProductTitle() << " " << kestrel::kVersion << " http://127.0.0.1:" << *bound
            << "/" << std::endl;
}

// Serves the page: on the loopback listener until an interrupt or
// termination signal (headless), else in the window until it closes. Every
// request has ended on return.
void Serve(desktop::Server& server, WindowSlot& window, const CommandLine& cmd,
           const DevSwitches& dev, flasher::JobManager& flash, syncer::Manager& sync) {
  if (cmd.headless) {
    Loopback listener;
    ServeLoopback(server, cmd.listen, listener);
    platform::WaitForTerminationSignal();
    return;
  }
  WindowHooks hooks;
  hooks.busy = [&flash] { return flash.Active(); };
  hooks.shutdown = [&sync] { sync.Cancel(); };
  if (!dev.windowProbe.empty()) hooks.probe = ReadWindowProbe(dev.windowProbe);
  if (auto r = RunUI(server, window, hooks); !r) Fatal(r.error().text());
}

}  // namespace

int RunSelfTest(const SelfTestChecks& checks) {
  auto fail = [](const std::string& why) {
    std::cerr << "self-test failed: " << why << std::endl;
    return 1;
  };
  if (!checks.stubSize) return fail("the flasher stub is not built into this binary");
  auto stub = checks.stubSize();
  if (!stub) return fail(stub.error().text());
  if (!checks.factoryVerify) return fail("the factory firmware is not built into this binary");
  if (auto r = checks.factoryVerify(); !r) return fail(r.error().text());
  std::cout << fmt::format(
      "{{\"passed\":true,\"version\":{:?},\"edition\":{:?},\"origin\":{:?},\"chip\":\"ESP32-C3\","
      "\"stub_bytes\":{},\"factory\":{:?}}}\n",
      std::string(kestrel::kVersion), std::string(kestrel::kEdition),
      std::string(kestrel::DefaultOrigin()), *stub, std::string(factory::kBuiltinLabel));
  std::cout.flush();
  return 0;
}

int Main(const std::vector<std::string>& args) {
  CommandLine cmd;
  if (auto exit = ParseCommandLine(args, cmd)) return *exit;
  if (cmd.selfTest) return RunSelfTest(BuiltInChecks());

  platform::BlockTerminationSignals();
  DevSwitches dev = ReadDevSwitches();
  StateFolder state = OpenState(cmd.stateDir);
  std::string origin = cmd.origin.empty() ? state.store->Get().EffectiveOrigin() : cmd.origin;
  std::string version = kestrel::kVersion;

  // The long-lived objects, in this order: catalog client and sync manager,
  // device runner and job manager, the Bluetooth bridge, the server with its
  // Core and native hooks, the account client.
  auto sync = NewSyncManager(origin, version, dev.extraCa);
  auto runner = NewRunner(dev);
  flasher::JobManager flash(flasher::DeviceRunner(*runner));
  ble::Bridge bridge(NewRadio(dev));
  WindowSlot window;
  core::CoreOptions coreOptions{.stateDir = state.dir, .extraCaFile = dev.extraCa};
  if (!dev.releaseManifest.empty()) coreOptions.releaseManifestUrl = dev.releaseManifest;
  desktop::Server server(version, state.store.get(), sync.get(), &flash, runner.get(),
                         std::move(coreOptions), NativeHooksFor(cmd, window, bridge));
  ConnectAccount(server, origin, state.dir, dev.extraCa);

  server.core().CheckUpdatesInBackground();

  Serve(server, window, cmd, dev, flash, *sync);
  bridge.Close();
  state.release();
  return 0;
}

SelfTestChecks BuiltInChecks() {
  SelfTestChecks checks;
  checks.stubSize = [] { return esp::StubSize(); };
  checks.factoryVerify = [] { return factory::Verify(); };
  return checks;
}

}  // namespace app
