// kestrel-sim: a simulated Kestrel on a pseudo-terminal.
//
//   kestrel-sim --pty [options]
//
// Prints the pseudo-terminal's path on the first line of standard output and
// serves until killed.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "contents.h"
#include "sim.h"

namespace {

// Set by the signal handler, which can reach nothing but a global.
std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

constexpr const char* kUsage = R"(usage: kestrel-sim --pty [options]
  --flash-file PATH      keep the flash in PATH (created or grown to the flash size)
  --flash-init PATH      copy this image to flash offset 0 at start
  --flash-size SIZE      flash size: bytes, or with KB or MB (default 8MB)
  --flash-id HEX         JEDEC identification to answer (default from the size)
  --mac MAC              factory MAC (aa:bb:cc:dd:ee:ff)
  --chip-id N            chip id in the security information (default 5, ESP32-C3)
  --secure-boot          secure boot fuse set
  --flash-encryption     flash encryption fuse set
  --uart-bridge          a USB-to-UART bridge rather than USB-Serial/JTAG
  --rate BYTES           link rate limit in bytes per second (default unlimited)
  --no-timing            flash operations take no time (by default they take as long as on a chip)
  --boot-watchdog MS     RTC watchdog after a reset into USB-Serial/JTAG download mode (default 5000; 0 off)
  --replug-pause MS      after a reset into the firmware, back in download mode after MS (default 5000)
  --fail-block N         refuse compressed data block N...
  --fail-times K         ...K times (default 1)
  --wrong-md5            answer flash MD5 requests wrongly
  --drop-after N         drop the link after N bytes
  --drop-at POINT        drop the link at a point of a job: stub (upload), begin (a write's
                         region erased), data (inside a write), verify (the digest after a
                         write), read (inside a flash read) or reset (leaving the stub)
  --drop-address ADDR    ...only for a write, read or digest whose region covers ADDR
  --drop-skip N          ...letting N such operations pass first
  --drop-bytes N         ...data, read: this many bytes into the region
  --replug-after-drop MS after a drop, plug the device back in after MS, in download mode
                         with the flash as the drop left it, on a new pseudo-terminal
  --link PATH            keep a symbolic link at PATH to the current pseudo-terminal
  --mute                 never answer
  --installer            the resident wireless installer at 0x6C0000
  --identity KIND        identity area at 0x356000: keys (valid), broken or blank
  --vault                a valid identity in the vault at 0x6B4000
)";

bool ParseInt(std::string_view text, int64_t& out) {
  try {
    size_t used = 0;
    std::string t(text);
    out = std::stoll(t, &used, 0);
    return used == t.size();
  } catch (const std::exception&) {
    return false;
  }
}

int ErrorExit(const std::string& message) {
  std::fprintf(stderr, "kestrel-sim: %s\n", message.c_str());
  return 2;
}

// The command line.
struct Args {
  sim::ChipOptions options;
  bool pty = false;
  bool help = false;
  bool installer = false;
  bool vault = false;
  std::string identity;  // "", "keys", "broken" or "blank"
  int failTimes = 1;     // --fail-times, for --fail-block
  // After a drop, back after this pause; none: the program ends.
  std::optional<std::chrono::milliseconds> replugAfterDrop;
  std::string link;  // --link
};

// An option without a value; false when `a` is none of them.
bool ReadSwitch(std::string_view a, Args& args) {
  sim::ChipOptions& o = args.options;
  if (a == "--pty") {
    args.pty = true;
  } else if (a == "--secure-boot") {
    o.secureBoot = true;
  } else if (a == "--flash-encryption") {
    o.flashEncryption = true;
  } else if (a == "--uart-bridge") {
    o.usbJtag = false;
  } else if (a == "--no-timing") {
    o.timing = false;
  } else if (a == "--wrong-md5") {
    o.faults.wrongMD5 = true;
  } else if (a == "--mute") {
    o.faults.mute = true;
  } else if (a == "--installer") {
    args.installer = true;
  } else if (a == "--vault") {
    args.vault = true;
  } else {
    return false;
  }
  return true;
}

// An option with a value; false when `a` is none of them. A failure's text
// is for the user.
base::Result<bool> ReadValued(std::string_view a, std::string_view value, Args& args) {
  sim::ChipOptions& o = args.options;
  int64_t n = 0;
  // A number for `a`; with `min` 0, no negative one either.
  auto number = [&](std::optional<int64_t> min = std::nullopt) {
    return ParseInt(value, n) && (!min || n >= *min);
  };
  auto bad = [&] { return base::Fail(fmt::format("bad {}", a)); };
  if (a == "--flash-file") {
    o.flashFile = value;
  } else if (a == "--flash-init") {
    o.initialImage = value;
  } else if (a == "--flash-size") {
    ASSIGN_OR_RETURN(o.flashSize, sim::ParseSize(value));
  } else if (a == "--flash-id") {
    if (!number()) return bad();
    o.flashId = static_cast<uint32_t>(n);
  } else if (a == "--mac") {
    ASSIGN_OR_RETURN(o.mac, sim::ParseMAC(value));
  } else if (a == "--chip-id") {
    if (!number()) return bad();
    o.chipId = static_cast<uint32_t>(n);
  } else if (a == "--boot-watchdog") {
    if (!number(0)) return bad();
    o.bootWatchdog = std::chrono::milliseconds(n);
  } else if (a == "--rate") {
    if (!number(0)) return bad();
    o.rate = n;
  } else if (a == "--replug-pause") {
    if (!number(0)) return bad();
    o.returnToDownload = std::chrono::milliseconds(n);
  } else if (a == "--fail-block") {
    if (!number()) return bad();
    o.faults.failBlock = static_cast<int>(n);
  } else if (a == "--fail-times") {
    if (!number()) return bad();
    args.failTimes = static_cast<int>(n);
  } else if (a == "--drop-after") {
    if (!number()) return bad();
    o.faults.dropAfter = n;
  } else if (a == "--drop-at") {
    ASSIGN_OR_RETURN(o.faults.drop.at, sim::ParseDropAt(value));
  } else if (a == "--drop-address") {
    if (!number(0)) return bad();
    o.faults.drop.address = n;
  } else if (a == "--drop-skip") {
    if (!number(0)) return bad();
    o.faults.drop.skip = static_cast<int>(n);
  } else if (a == "--drop-bytes") {
    if (!number(0) || n > UINT32_MAX) return bad();
    o.faults.drop.bytes = static_cast<uint32_t>(n);
  } else if (a == "--replug-after-drop") {
    if (!number(0)) return bad();
    args.replugAfterDrop = std::chrono::milliseconds(n);
  } else if (a == "--link") {
    args.link = value;
  } else if (a == "--identity") {
    args.identity = value;
    if (args.identity != "keys" && args.identity != "broken" && args.identity != "blank") {
      return base::Fail("bad --identity (keys, broken or blank)");
    }
  } else {
    return false;
  }
  return true;
}

// Reads the command line. A failure's text is for the user; an empty one
// asks for the usage.
base::Result<Args> ParseArgs(int argc, char** argv) {
  Args args;
  args.options.returnToDownload = std::chrono::milliseconds(5000);
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      args.help = true;
      return args;
    }
    if (ReadSwitch(a, args)) continue;
    // A missing value reads as empty, which every valued option refuses
    // but the two paths.
    std::string_view value = i + 1 < argc ? argv[i + 1] : "";
    ASSIGN_OR_RETURN(bool known, ReadValued(a, value, args));
    if (!known) return base::Fail("");
    if (i + 1 < argc) i++;
  }
  sim::Faults& f = args.options.faults;
  if (f.failBlock >= 0) f.failTimes = args.failTimes;
  return args;
}

// The flash contents the command line asks for.
void PutContents(sim::Chip& chip, const Args& args) {
  if (args.installer) sim::PutInstaller(chip);
  if (args.identity == "keys") sim::PutIdentity(chip, sim::IdentityArea());
  if (args.identity == "broken") sim::PutIdentity(chip, sim::BrokenKeysArea());
  if (args.identity == "blank") sim::EraseIdentity(chip);
  if (args.vault) sim::PutVault(chip, sim::IdentityArea("KST-VAULT"));
}

// Points `link` at `target` (replacing what was there), or removes it when
// `target` is empty.
base::Status UpdateLink(const std::string& link, const std::string& target) {
  if (link.empty()) return {};
  std::error_code ec;
  std::filesystem::remove(link, ec);
  if (target.empty()) return {};
  std::filesystem::create_symlink(target, link, ec);
  if (ec) return base::Fail(base::Errorf("link {}: {}", link, ec.message()));
  return {};
}

// Waits `pause`, or less when a signal asks to stop.
void PauseUnlessStopped(std::chrono::milliseconds pause) {
  auto until = std::chrono::steady_clock::now() + pause;
  while (!gStop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Serves `chip` on a new pseudo-terminal, whose path goes to standard
// output (a line for each time the device is plugged in), until SIGINT or
// SIGTERM, or until the link drops unless the device comes back.
int Serve(std::shared_ptr<sim::Chip> chip, const Args& args) {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  for (;;) {
    auto server = sim::PtyServer::Open(chip);
    if (!server) return ErrorExit(server.error().text());
    if (auto st = UpdateLink(args.link, (*server)->path()); !st) {
      return ErrorExit(st.error().text());
    }
    std::printf("%s\n", (*server)->path().c_str());
    std::fflush(stdout);
    base::Logf("kestrel-sim: serving on {}", (*server)->path());
    auto s = (*server)->Serve(gStop);
    if (!s) return ErrorExit(s.error().text());
    if (!chip->LinkDropped()) break;
    base::Log("kestrel-sim: link dropped");
    // Like a device node, the link goes with the device.
    (void)UpdateLink(args.link, "");
    if (!args.replugAfterDrop) return 0;
    PauseUnlessStopped(*args.replugAfterDrop);
    if (gStop) return 0;
    chip->Replug(/*holdBoot=*/true);
    base::Log("kestrel-sim: plugged back in");
  }
  (void)UpdateLink(args.link, "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (args && args->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args && !args->pty) args = base::Fail("");
  if (!args) {
    if (!args.error().text().empty()) return ErrorExit(args.error().text());
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto chip = sim::Chip::Create(args->options);
  if (!chip) return ErrorExit(chip.error().text());
  PutContents(**chip, *args);
  return Serve(*chip, *args);
}
