#include "app/app.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "account/client.h"
#include "app/flags.h"
#include "app/loopback.h"
#include "app/window.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "ble/bridge.h"
#include "ble/native/radio.h"
#include "ble/sim/sim.h"
#include "desktop/server.h"
#include "device/device.h"
#include "esp/loader.h"
#include "factory/factory.h"
#include "firmware/firmware.h"
#include "flasher/manager.h"
#include "instance/instance.h"
#include "kestrel/build_config.h"
#include "platform/platform.h"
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

struct Options {
  bool headless = false;
  std::string listen = "127.0.0.1:0";
  bool selfTest = false;
  std::string stateDir;
  std::string origin;
};

// Blocks the termination signals in every thread, so that the main thread
// alone receives them through sigwait.
sigset_t BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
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
  if (!server.openURL) {
    server.openURL = [](const std::string& url) -> base::Status {
      base::Log("open " + url);
      return {};
    };
  }
  listener.Start([&server](const base::http::Request& req, base::http::Response& res) {
    server.ServeHTTP(req, res);
  });
  std::cout << kestrel::ProductTitle() << " " << kestrel::kVersion << " http://127.0.0.1:" << *bound
            << "/" << std::endl;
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
  Options opt;
  FlagSet flags("kestrel");
  flags.Bool("headless", &opt.headless,
             "Serve the UI on a private loopback HTTP listener (development)");
  flags.String("listen", &opt.listen, "Loopback listener for -headless");
  flags.Bool("self-test", &opt.selfTest,
             "Check the bundled flasher stub and factory firmware, print JSON and exit");
  flags.String("state-dir", &opt.stateDir, "Override the private settings directory");
  flags.String("origin", &opt.origin, "Community site origin");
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
  if (opt.selfTest) return RunSelfTest(BuiltInChecks());

  sigset_t signals = BlockTerminationSignals();

  std::string stateDir = opt.stateDir;
  if (stateDir.empty()) {
    auto found = settings::StateDir();
    if (found.error) Fatal(found.error->text());
    stateDir = found.path;
  }
  auto store = settings::Store::Open(stateDir);
  if (!store) Fatal(store.error().text());
  auto release = instance::Acquire(stateDir);
  if (!release) Fatal(release.error().text());
  if (auto r = (*store)->MigrateLibrary(); !r) base::Log("library: " + r.error().text());

  std::string origin = opt.origin.empty() ? (*store)->Get().EffectiveOrigin() : opt.origin;
  // Development switch: certificate authorities trusted beside the system's
  // by every site client (the substitute site's test CA).
  std::string extraCA;
  if (const char* ca = std::getenv("KESTREL_EXTRA_CA"); ca && *ca) extraCA = ca;
  std::string version = kestrel::kVersion;

  // The long-lived objects, in this order: catalog client and sync manager,
  // device runner and job manager, the server with its Core, the account
  // client.
  syncer::ClientOptions catalogOptions;
  catalogOptions.origin = origin;
  catalogOptions.userAgent = "KestrelPlays/" + version + " (offline desktop)";
  catalogOptions.timeout = std::chrono::seconds(180);
  catalogOptions.extraCAFile = extraCA;
  syncer::Manager sync(std::make_shared<syncer::Client>(catalogOptions), 8, 2);
  sync.CheckFirmware = [](const std::string& path, int64_t size, const std::string& sha256) {
    return firmware::Verify(path, size, sha256);
  };

  device::Runner runner;
  if (const char* extra = std::getenv("KESTREL_EXTRA_PORTS"); extra && *extra) {
    auto ports = device::ParseExtraPorts(extra);
    if (!ports) Fatal("KESTREL_EXTRA_PORTS: " + ports.error().text());
    runner.extraPorts = std::move(*ports);
  }

  // Read once: a development build may restore its stand-in factory set.
  if (const char* allow = std::getenv("KESTREL_ALLOW_STANDIN_FACTORY")) {
    runner.allowStandInFactory = std::string_view(allow) == "1";
  }
  flasher::JobManager flash(flasher::DeviceRunner(runner));

  desktop::Server server(version, store->get(), &sync, &flash, &runner);
  server.reveal = platform::RevealFolder;
  server.core().StateDir = stateDir;
  server.core().ExtraCAFile = extraCA;
  // Development switch: the demo announces releases from the substitute site.
  if (const char* manifest = std::getenv("KESTREL_RELEASE_MANIFEST"); manifest && *manifest) {
    server.core().ReleaseManifestURL = manifest;
  }

  auto accountClient = account::Client::New(origin, account::DesktopUserAgent(),
                                            account::AccountFolder(stateDir, origin), extraCA);
  if (accountClient) {
    server.SetAccount(*accountClient);
  } else {
    base::Log("account: " + accountClient.error().text());
  }

  // The simulated radio is a development switch for the demo and the tests:
  // "1" keeps the simulated devices in memory, anything else names the folder
  // of their control file and results.
  std::unique_ptr<ble::Radio> radio;
  if (const char* simBLE = std::getenv("KESTREL_SIM_BLE"); simBLE && *simBLE) {
    ble::sim::Options simOptions = ble::sim::DemoOptions();
    if (std::string_view(simBLE) != "1") {
      std::error_code ec;
      if (!std::filesystem::is_directory(simBLE, ec)) {
        Fatal(std::string("KESTREL_SIM_BLE: no such folder: ") + simBLE);
      }
      auto loaded = ble::sim::LoadOptions(simBLE);
      if (!loaded) Fatal("KESTREL_SIM_BLE: " + loaded.error().text());
      simOptions = std::move(*loaded);
    }
    // The simulated installer downloads from the same site as we do.
    if (simOptions.installer.caFile.empty()) simOptions.installer.caFile = extraCA;
    radio = ble::sim::NewSimRadio(std::move(simOptions));
  } else {
    radio = ble::native::NewRadio();
  }
  ble::Bridge bridge(std::move(radio));
  server.ble = [&bridge](const base::http::Request& req, base::http::Response& res) {
    bridge.ServeHTTP(req, res);
  };

  server.core().CheckUpdatesInBackground();

  Loopback listener;
  if (opt.headless) {
    ServeLoopback(server, opt.listen, listener);
    int sig = 0;
    sigwait(&signals, &sig);
  } else {
    WindowHooks hooks;
    hooks.busy = [&flash] { return flash.Active(); };
    hooks.shutdown = [&sync] { sync.Cancel(); };
    if (const char* probe = std::getenv("KESTREL_WINDOW_PROBE"); probe && *probe) {
      hooks.probe = ReadWindowProbe(probe);
    }
    if (auto r = RunUI(server, hooks); !r) Fatal(r.error().text());
  }
  bridge.Close();
  (*release)();
  return 0;
}

SelfTestChecks BuiltInChecks() {
  SelfTestChecks checks;
  checks.stubSize = [] { return esp::StubSize(); };
  checks.factoryVerify = [] { return factory::Verify(); };
  return checks;
}

}  // namespace app
