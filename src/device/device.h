// Serial ports as devices: the shared vocabulary of the USB device jobs
// (request, progress event, coded failure, device), the port listing the
// Device page offers, the check of a chosen port, and the default connector
// that opens a port, resets the chip and connects a loader. With jobs.h this
// is the package's face; its helpers live in internal.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "esp/loader.h"
#include "esp/port.h"
#include "esp/segment.h"
#include "firmware/firmware.h"

namespace device {

// One serial port as enumerated.
struct Candidate {
  std::string device;       // the port name, such as /dev/ttyACM0
  std::string description;  // the USB product string, or the port name
  int vid = 0;
  int pid = 0;
  std::string serialNumber;
};

// A port as the page lists it.
struct ListedPort {
  std::string path;  // the name, normalised by PortKey
  int vid = 0;
  int pid = 0;
  std::string serial;
  std::string label;
  bool recommended = false;  // an Espressif device seen under one identity
  bool conflict = false;     // two USB identities use this name
};
base::Json ToJson(const ListedPort& p);

// The parameters of a device job.
struct JobRequest {
  std::string command;  // "backup", or the job's default
  std::string port;
  std::string image;
  std::string sha256;
  int64_t size = 0;
  int baud = 0;  // 0 means 460800
  std::string backupDir;
  std::string firmwareDir;
  std::string onlineOrigin;
  std::string cacheDir;
  std::string variant;
  bool fullBackup = false;
  std::string expectMac;
};
base::Json ToJson(const JobRequest& r);
base::Result<JobRequest> RequestFromJson(const base::Json& j);

// One progress report from a running job.
struct JobEvent {
  std::string type;  // "stage", "log", "progress", "hint", "identified", "cardid", "complete"
  std::string stage;
  int percent = 0;
  std::string message;
  std::string code;
  std::string chip;
  std::string mac;
  std::string flash;
  std::string port;
  std::string session;
  std::string file;
  std::string cardid;
  std::string status;
  bool overwrite = false;
  bool restarted = false;
};
base::Json ToJson(const JobEvent& e);
// A "log" event: the line trimmed of surrounding white space and cut to its
// first 2000 bytes (at a character boundary).
JobEvent LogEvent(std::string_view line);
using EventFunc = std::function<void(const JobEvent&)>;

// Failure codes that the page translates: the device's own, and those it
// shares with the packages below, which declare them.
using base::kNetwork;
using base::kNotFound;
using firmware::kChecksum;
using firmware::kImage;
inline constexpr base::Code kNoDevice{"no_device"};
inline constexpr base::Code kPortConflict{"port_conflict"};
inline constexpr base::Code kPortPermission{"port_permission"};
inline constexpr base::Code kConnect{"connect"};
inline constexpr base::Code kWrongChip{"wrong_chip"};
inline constexpr base::Code kSecure{"secure"};
inline constexpr base::Code kFlashSize{"flash_size"};
inline constexpr base::Code kWrongDevice{"wrong_device"};
inline constexpr base::Code kImageChip{"image_chip"};
inline constexpr base::Code kWrite{"write"};
inline constexpr base::Code kBackup{"backup"};
inline constexpr base::Code kFirmware{"firmware"};
inline constexpr base::Code kRK{"rk"};
using base::kDiskSpace;
inline constexpr base::Code kCancelled{"cancelled"};
inline constexpr base::Code kCardIDChanged{"cardid_changed"};

inline constexpr base::Code kJobCodes[] = {
    kNoDevice,    kPortConflict, kPortPermission, kConnect,   kWrongChip,     kSecure,  kFlashSize,
    kWrongDevice, kImage,        kImageChip,      kChecksum,  kWrite,         kBackup,  kFirmware,
    kNetwork,     kRK,           kDiskSpace,      kCancelled, kCardIDChanged, kNotFound};

// The outermost of the codes above in `e`, or an empty Code when the failure
// has not been told apart for the page yet.
inline base::Code JobCodeOf(const base::Error& e) { return base::CodeOf(e, kJobCodes); }

// A connected chip in download mode.
class Device {
 public:
  virtual ~Device() = default;
  virtual base::Result<std::string> Chip() = 0;
  // Releases the port; safe from another task and more than once.
  virtual base::Status Close() = 0;
  virtual base::Result<std::string> MAC() = 0;
  virtual base::Result<std::string> MD5(uint32_t offset, uint32_t size) = 0;
  // Starts the stub, detects and attaches the flash and raises the baud
  // rate; returns the flash size, 0 when it was not detected.
  virtual base::Result<int64_t> Prepare(int baud) = 0;
  virtual base::Result<std::string> Read(uint32_t offset, uint32_t size,
                                         esp::Progress progress) = 0;
  // Restarts the chip into its firmware and releases the port.
  virtual base::Status Reset() = 0;
  virtual base::Result<esp::SecurityInfo> Security() = 0;
  // Writes the segments; what the device already holds may be skipped, so
  // callers verify the segments afterwards.
  virtual base::Status Write(const std::vector<esp::Segment>& segments, esp::Progress progress) = 0;
};

inline constexpr const char* kDefaultReset = "default-reset";
inline constexpr const char* kNoReset = "no-reset";

// (job context, port name, reset mode, attempts, log callback) -> a
// connected device. The port is closed as soon as the context ends, also
// while connecting.
using Connector = std::function<base::Result<std::unique_ptr<Device>>(
    const base::Context& ctx, const std::string& port, const std::string& mode, int attempts,
    esp::LogFunc log)>;
using Lister = std::function<base::Result<std::vector<Candidate>>()>;

// How serial devices are reached. The defaults open real ports; tests put a
// simulated chip and shorter pauses here.
struct SerialLink {
  std::function<base::Result<std::unique_ptr<esp::Port>>(const std::string& path, int baud)>
      open;     // empty: esp::OpenSerial
  Lister list;  // empty: the system's USB serial ports
  esp::Timing timing;
};

// The default connector over `link`.
Connector SerialConnector(SerialLink link);
// The default connector over real ports.
base::Result<std::unique_ptr<Device>> ConnectSerial(const base::Context& ctx,
                                                    const std::string& port,
                                                    const std::string& mode, int attempts,
                                                    esp::LogFunc log);

// The job runner.
struct Runner {
  Connector connect;  // empty: the serial connector over Candidates()
  Lister list;        // empty: the system's USB serial ports
  // Pulses a lone port into download mode during the device search; empty:
  // QuickBootloaderReset on the system's port.
  std::function<bool(const Candidate&)> capture;
  std::chrono::milliseconds waitTimeout{0};  // device search; 0 or less: 150 s
  // Development ports (see ParseExtraPorts) added to every listing, so that a
  // simulated Kestrel on a pseudo-terminal is offered like a USB port.
  std::vector<Candidate> extraPorts;
  // Lets an offline restore write a built-in factory set that is the
  // development stand-in (which does not run as firmware).
  bool allowStandInFactory = false;
  // Certificate authorities the community site's clients trust beside the
  // system's (a development switch); "" for none.
  std::string extraCAFile;

  // USB jobs are always offered.
  bool Available() const { return true; }
  // The port records the page lists.
  base::Result<std::vector<ListedPort>> Ports(const base::Context& ctx) const;
  // Whether a job may use the port `name`.
  base::Status CheckPort(const std::string& name) const;
  // The listing (list, or the system's USB serial ports) plus extraPorts.
  base::Result<std::vector<Candidate>> Candidates() const;
  // connect, or the serial connector whose USB check sees Candidates().
  Connector JobConnector() const;
};

// ---- Ports ----
// Parses development ports: entries "path=vid:pid:serial:product" (vid and
// pid in hexadecimal; the product may contain colons) separated by ";".
// Empty entries are skipped.
base::Result<std::vector<Candidate>> ParseExtraPorts(std::string_view text);

// Opens the candidate's port and pulses it into download mode; false when
// the port could not be opened.
bool QuickBootloaderReset(const Candidate& c, const SerialLink& link = {});

}  // namespace device
