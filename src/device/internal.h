// The device package's own helpers: port listing, connection, the pieces
// the install, restore and backup jobs share, and the files they leave. Only
// the device package includes this header; others use device.h and jobs.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "device/device.h"
#include "esp/segment.h"

namespace device {

// ---- Ports ----
// The USB serial ports, sorted by name.
base::Result<std::vector<Candidate>> ListCandidates();
// Candidates made by Espressif (vendor 0x303A, or "espressif" in the text).
std::vector<Candidate> EspressifCandidates(const std::vector<Candidate>& candidates);
// COM names case-folded; every other name as it is.
std::string PortKey(std::string_view name);
// One record per port name, Espressif devices first, then by name.
std::vector<ListedPort> CandidatePorts(const std::vector<Candidate>& candidates);
// Names of ports of devices the USB stack marked as failed; always empty
// here (the condition is detected only on the platform that has it).
std::vector<std::string> ProblemPortHints();
// ---- Connection ----
// Whether `path` is the chip's own USB-Serial/JTAG interface: unknown ports
// count as such.
bool IsUSBJTAG(const std::string& path, const Lister& list);
// Reset strategies: none for "no-reset", the USB-Serial/JTAG sequence, or
// the classic sequence with a short and a long final pause, alternated.
std::vector<esp::Reset> DefaultResets(const std::string& mode, bool usb,
                                      const esp::Timing& timing = {});
esp::Reset ClassicReset(std::chrono::milliseconds finalDelay, const esp::Timing& timing = {});
esp::Reset USBJTAGReset(std::chrono::milliseconds step = std::chrono::milliseconds(100),
                        const esp::Timing& timing = {});
// ---- Job helpers ----
bool IsESP32C3(std::string_view chip);
std::string CompactMAC(std::string_view mac);
bool PermissionDenied(const base::Error& e);
// "No permission to open <port>. ..." as a "port_permission" failure.
base::Error PermissionError(const std::string& port);
// Fails with "secure" and `refusal` when the chip has Secure Boot or Flash
// Encryption enabled, or when its settings cannot be read.
base::Status RefuseSecured(Device& dev, std::string_view refusal);
// A failure to connect to `port` as a job reports it: coded failures as
// they are, a refused open as PermissionError, the rest as "connect".
base::Error ConnectFailure(const base::Error& err, const std::string& port);
// Runs `job`; an exception escaping it becomes "internal error: <what>\n<stack>".
base::Status Guard(const std::function<base::Status()>& job);
// Runs `action` when `ctx` ends, unless the returned stop function was
// called first. Call stop (or drop the function) before what `action`
// touches goes away.
std::function<void()> OnDone(const base::Context& ctx, std::function<void()> action);
// Closes `dev` when `ctx` ends (OnDone).
std::function<void()> CloseOnDone(const base::Context& ctx, Device& dev);

// A job's hold on its device: closes it when `ctx` ends, and in any case
// when the hold goes out of scope.
class DeviceHold {
 public:
  DeviceHold(const base::Context& ctx, Device& dev) : stop_(CloseOnDone(ctx, dev)), dev_(dev) {}
  ~DeviceHold() {
    stop_();
    (void)dev_.Close();  // the job is over; a failed close changes nothing for it
  }
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;

 private:
  std::function<void()> stop_;
  Device& dev_;
};

// ---- Job events ----
JobEvent StageEvent(std::string stage);
JobEvent ProgressEvent(int percent);
JobEvent HintEvent(std::string code, std::string port = "");
JobEvent IdentifiedEvent(std::string chip, std::string mac, std::string flash);
// A write/read progress callback sending "progress" events with the
// rounded-down percent, only when it changes.
esp::Progress PercentProgress(const EventFunc& emit);
// The flash size as the logs name it, "unknown" when it has no name.
std::string SizeText(int64_t size);
// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// ---- Flash ----
// Flash addresses the jobs work with.
inline constexpr uint32_t kIdentityAddr = 0x356000;
inline constexpr uint32_t kIdentityLen = 0x4000;
inline constexpr uint32_t kVaultAddr = 0x6B4000;
inline constexpr uint32_t kInstallerAddr = 0x6C0000;
inline constexpr int64_t kMaxImage = 8388608;
inline constexpr int kDefaultBaud = 460800;

// Reads and checks the image of an install request; failures are coded.
base::Result<std::string> ValidateImage(const JobRequest& req);

// Checks the second-stage bootloader image at the start of `data`.
base::Status CheckBootloader(std::string_view data);

// Reads `size` bytes at `offset`, trying again after a failure or a short
// reply; fails only when every attempt failed.
base::Result<std::string> ReadArea(Device& dev, uint32_t offset, uint32_t size);

// Whether the device holds the resident wireless installer at 0x6C0000.
// Fails when the region cannot be read.
base::Result<bool> HasResidentInstaller(Device& dev);

// Compares the device's MD5 of every segment with the segment's bytes.
base::Status VerifySegments(Device& dev, const std::vector<esp::Segment>& segments);

// How WriteAndVerify reports its two steps, "write" and "verify".
struct WriteSteps {
  // Called as each step begins, with "writing" or "verifying"; may be empty.
  std::function<void(std::string_view stage)> begin;
  esp::Progress progress;  // of the write; may be empty
  // Names a failure of `step`; empty: the device's failure as it is.
  std::function<base::Error(std::string_view step, const base::Error& cause)> fail;
};

// Writes the segments and then verifies every one of them on the device,
// since a write may skip what the device already holds.
base::Status WriteAndVerify(Device& dev, const std::vector<esp::Segment>& segments,
                            const WriteSteps& steps = {});

// The status word of an identity area: "bad_length", "blank_ff",
// "blank_00", "keys" or "unknown".
std::string CardIDStatus(std::string_view area);

// Before a plain install: examines the identity area and the identity vault
// the image would overwrite and saves a verified copy of each under the
// backup folder. Fails with code "backup" when either cannot be read, or
// when keys would be overwritten without such a copy.
base::Status BackupCardID(Device& dev, std::string_view image, const std::string& mac,
                          const std::string& backupDir, const EventFunc& emit);

// Saves `area` as backupDir/cardid/<mac>/<sha256 prefix>.bin, owner-only,
// and reads it back; keeps an identical earlier copy. Returns the path.
base::Result<std::string> SaveIdentityCopy(std::string_view area, const std::string& mac,
                                           const std::string& backupDir);

// A copy that SaveIdentityCopy left.
struct SavedIdentity {
  std::string path;
  std::string area;
};
// The copies saved for the device `mac` that hold a valid identity record
// and still match the digest in their names, by path.
std::vector<SavedIdentity> SavedIdentities(const std::string& mac, const std::string& backupDir);

// The install job proper: connect, identify, write, verify and restart.
base::Status FlashImage(const base::Context& ctx, const Connector& connect, const EventFunc& emit,
                        const JobRequest& req);

// ---- Job files ----
// `dir`/`name`.
std::string JoinPath(const std::string& dir, const std::string& name);

// Reads at most `limit` bytes of a file.
base::Result<std::string> ReadAtMost(const std::string& path, size_t limit);

// Replaces `path` with an owner-only (0600) file holding `data`, through a
// hidden temporary file beside it (base::AtomicFile).
base::Status WritePrivateFile(const std::string& path, std::string_view data);

// Creates `dir` and its missing parents; the folders this creates are
// owner-only (0700).
base::Status MakePrivateDirs(const std::string& dir);

// Creates `dir`, owner-only; fails when it exists already.
base::Status MakeNewPrivateDir(const std::string& dir);

// Appends `line` and a line feed to `path`, creating the file when missing.
base::Status AppendLine(const std::string& path, std::string_view line);

// The report a restore or backup leaves in its session folder: one
// "key=value" line per fact, in the order added, ending "result=success".
class JobReport {
 public:
  explicit JobReport(std::string_view tool) { Add("tool", tool); }
  JobReport& Add(std::string_view key, std::string_view value);
  // Adds "result=success" and writes the report, owner-only; a failure has
  // the code "backup".
  base::Status Write(const std::string& path);

 private:
  std::string text_;
};

}  // namespace device
