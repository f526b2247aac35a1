/*
 * Runs a private dbus-daemon and the Python fake BlueZ as child processes, and steers the fake
 * through method calls on its control object. Start builds the object and calls Launch, which
 * writes a bus configuration into the temporary directory, spawns the daemon, waits for its
 * socket, points DBUS_SYSTEM_BUS_ADDRESS at it and connects; SpawnFake then waits until
 * "org.bluez" has an owner. Every steering method except SetPowered goes through Control(), whose
 * proxy is dropped whenever the fake is stopped or restarted, so later calls reach the new
 * process. The destructor drops the proxy and the connection before stopping the fake and then the
 * daemon.
 */
#include "fake_bluez.h"

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

// Passed to posix_spawn, so a fake spawned after the setenv in Launch inherits the test bus
// address.
extern char** environ;

namespace fakebluez {

namespace {

using namespace std::chrono_literals;

// Interface of the fake's steering methods on the "/org/kestrel/fake" object.
constexpr char kControl[] = "org.kestrel.FakeBlueZ";

// Starts a program with its output appended to `log`.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers point into argv's strings, so argv must outlive the spawn; the trailing nullptr
  // ends the list as exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout is opened on the log first; the dup2 that follows copies that descriptor
  // onto stderr, so both streams append to one file.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be a full path; it returns the error number
  // instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::Errorf("start {}: {}", argv[0], strerror(rc)));
  return pid;
}

// Sends SIGTERM and polls 200 times at 10 ms (about 2 s) before SIGKILL and a blocking wait.
// Setting pid to -1 makes a second Stop, such as the destructor's after StopService, do nothing.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// A true result means the child was reaped, so callers set its pid to -1 rather than wait again.
bool Exited(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

}  // namespace

base::Result<std::unique_ptr<FakeBlueZ>> FakeBlueZ::Start(bool withBluez) {
  // Built with new because the constructor is private.
  std::unique_ptr<FakeBlueZ> f(new FakeBlueZ());
  RETURN_IF_FAILED(f->Launch(withBluez));
  return f;
}

base::Status FakeBlueZ::Launch(bool withBluez) {
  std::string socket = dir_ / "bus";
  address_ = "unix:path=" + socket;
  std::string config = dir_ / "bus.conf";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>)"
      << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  ASSIGN_OR_RETURN(
      daemon_, Spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config},
                     dir_ / "daemon.log"));
  // Waits up to 500 × 10 ms = 5 s for the socket file, failing at once if the daemon dies.
  for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; i++) {
    if (Exited(daemon_)) {
      daemon_ = -1;
      return base::Fail("dbus-daemon exited at start");
    }
    std::this_thread::sleep_for(10ms);
  }
  if (access(socket.c_str(), F_OK) != 0) return base::Fail("dbus-daemon did not listen");
  // Overwrites any existing value, so the system-bus connection below and later children use the
  // test bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  // The socket appears when it is bound, a moment before the daemon listens.
  for (int i = 0; !bus_; i++) {
    try {
      // A connect attempt that throws is retried every 10 ms; after the 201st failed attempt
      // Launch fails with that error.
      bus_ = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& e) {
      if (i == 200) return base::Fail(base::Errorf("connect to the test bus: {}", e.what()));
      std::this_thread::sleep_for(10ms);
    }
  }
  if (!withBluez) return {};
  return SpawnFake();
}

base::Status FakeBlueZ::SpawnFake() {
  ASSIGN_OR_RETURN(fake_, Spawn({"/usr/bin/python3", FAKE_BLUEZ_SCRIPT}, dir_ / "fake.log"));
  auto dbus = sdbus::createProxy(*bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  // Polls NameHasOwner up to 1000 × 10 ms = 10 s; a fake that exits meanwhile fails at once, with
  // its log in the message.
  for (int i = 0; i < 1000; i++) {
    bool owned = false;
    dbus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string("org.bluez"))
        .storeResultsTo(owned);
    if (owned) return {};
    if (Exited(fake_)) {
      fake_ = -1;
      std::ifstream in(dir_ / "fake.log");
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return base::Fail("fake_bluez.py exited at start: " + log);
    }
    std::this_thread::sleep_for(10ms);
  }
  return base::Fail("fake_bluez.py did not take its name");
}

FakeBlueZ::~FakeBlueZ() {
  // The proxy is built on *bus_, so it goes before the connection, and both go before the
  // processes they talk to.
  control_.reset();
  bus_.reset();
  Stop(fake_);
  Stop(daemon_);
}

sdbus::IProxy& FakeBlueZ::Control() {
  // Created on first use after a start or restart, so it binds to the running fake.
  if (!control_) control_ = sdbus::createProxy(*bus_, "org.bluez", "/org/kestrel/fake");
  return *control_;
}

void FakeBlueZ::SetConnectMode(const std::string& address, const std::string& mode,
                               uint32_t delayMs) {
  Control()
      .callMethod("SetConnectMode")
      .onInterface(kControl)
      .withArguments(address, mode, delayMs);
}

void FakeBlueZ::DropLink(const std::string& address) {
  Control().callMethod("DropLink").onInterface(kControl).withArguments(address);
}

void FakeBlueZ::Notify(const std::string& address, const std::string& chr,
                       const std::string& data) {
  // Bytes are sent unchanged as a D-Bus byte array.
  std::vector<uint8_t> bytes(data.begin(), data.end());
  Control().callMethod("Notify").onInterface(kControl).withArguments(address, chr, bytes);
}

std::vector<std::pair<std::string, std::string>> FakeBlueZ::Writes(const std::string& address,
                                                                   const std::string& chr) {
  std::vector<sdbus::Struct<std::string, std::vector<uint8_t>>> raw;
  Control()
      .callMethod("Writes")
      .onInterface(kControl)
      .withArguments(address, chr)
      .storeResultsTo(raw);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& w : raw) {
    const auto& bytes = std::get<1>(w);
    out.emplace_back(std::get<0>(w), std::string(bytes.begin(), bytes.end()));
  }
  return out;
}

void FakeBlueZ::SetValue(const std::string& address, const std::string& chr,
                         const std::string& data) {
  std::vector<uint8_t> bytes(data.begin(), data.end());
  Control().callMethod("SetValue").onInterface(kControl).withArguments(address, chr, bytes);
}

void FakeBlueZ::SetReadEcho(const std::string& mode) {
  Control().callMethod("SetReadEcho").onInterface(kControl).withArguments(mode);
}

void FakeBlueZ::SetTemporaryTimeout(uint32_t ms) {
  Control().callMethod("SetTemporaryTimeout").onInterface(kControl).withArguments(ms);
}

void FakeBlueZ::OfferConnectDevice(bool offered) {
  Control().callMethod("OfferConnectDevice").onInterface(kControl).withArguments(offered);
}

void FakeBlueZ::SetPowered(bool on) {
  // Uses the standard Properties interface on hci0, as a user's tool would, not the fake's
  // steering interface.
  auto adapter = sdbus::createProxy(*bus_, "org.bluez", "/org/bluez/hci0");
  adapter->callMethod("Set")
      .onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string("org.bluez.Adapter1"), std::string("Powered"), sdbus::Variant(on));
}

void FakeBlueZ::StopService() {
  control_.reset();
  Stop(fake_);
}

base::Status FakeBlueZ::StartService() {
  control_.reset();
  return SpawnFake();
}

std::vector<std::string> FakeBlueZ::Calls() {
  std::vector<std::string> calls;
  Control().callMethod("Calls").onInterface(kControl).storeResultsTo(calls);
  return calls;
}

}  // namespace fakebluez
