// Records, coded failures and the helpers every device job uses.
#include <atomic>
#include <thread>

#include "base/strings.h"
#include "device/internal.h"
#include "platform/runtime.h"

namespace device {
namespace {

// Empty strings are left out, so the JSON holds only the fields that are set.
void PutIf(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

base::Json ToJson(const ListedPort& p) {
  base::Json j = base::Json::object();
  j["path"] = p.path;
  j["vid"] = p.vid;
  j["pid"] = p.pid;
  j["serial"] = p.serial;
  j["label"] = p.label;
  j["recommended"] = p.recommended;
  // conflict appears only when true, unlike recommended, which is always present.
  if (p.conflict) j["conflict"] = true;
  return j;
}

base::Json ToJson(const JobRequest& r) {
  base::Json j = base::Json::object();
  j["command"] = r.command;
  PutIf(j, "port", r.port);
  PutIf(j, "image", r.image);
  PutIf(j, "sha256", r.sha256);
  // Zero size and baud, and a false fullBackup, are left out like empty strings.
  if (r.size != 0) j["size"] = r.size;
  if (r.baud != 0) j["baud"] = r.baud;
  PutIf(j, "backupDir", r.backupDir);
  PutIf(j, "firmwareDir", r.firmwareDir);
  PutIf(j, "onlineOrigin", r.onlineOrigin);
  PutIf(j, "cacheDir", r.cacheDir);
  PutIf(j, "variant", r.variant);
  if (r.fullBackup) j["fullBackup"] = true;
  PutIf(j, "expectMac", r.expectMac);
  return j;
}

base::Result<JobRequest> RequestFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("request: not a JSON object");
  JobRequest r;
  int64_t size = 0;
  int baud = 0;
  // The braced list evaluates every ReadField left to right before the loop checks any of them, so
  // all fields are read even when an early one fails; the first failure is then reported, wrapped
  // as "request".
  for (auto s :
       {base::ReadField(j, "command", r.command), base::ReadField(j, "port", r.port),
        base::ReadField(j, "image", r.image), base::ReadField(j, "sha256", r.sha256),
        base::ReadField(j, "size", size), base::ReadField(j, "baud", baud),
        base::ReadField(j, "backupDir", r.backupDir),
        base::ReadField(j, "firmwareDir", r.firmwareDir),
        base::ReadField(j, "onlineOrigin", r.onlineOrigin),
        base::ReadField(j, "cacheDir", r.cacheDir), base::ReadField(j, "variant", r.variant),
        base::ReadField(j, "fullBackup", r.fullBackup),
        base::ReadField(j, "expectMac", r.expectMac)}) {
    if (!s) return base::Fail(base::Error::Wrap("request", s.error()));
  }
  // size and baud are read into locals of the JSON-side types and copied into the request
  // afterwards.
  r.size = size;
  r.baud = baud;
  return r;
}

base::Json ToJson(const JobEvent& e) {
  base::Json j = base::Json::object();
  j["type"] = e.type;
  PutIf(j, "stage", e.stage);
  if (e.percent != 0) j["percent"] = e.percent;
  PutIf(j, "message", e.message);
  PutIf(j, "code", e.code);
  PutIf(j, "chip", e.chip);
  PutIf(j, "mac", e.mac);
  PutIf(j, "flash", e.flash);
  PutIf(j, "port", e.port);
  PutIf(j, "session", e.session);
  PutIf(j, "file", e.file);
  PutIf(j, "cardid", e.cardid);
  PutIf(j, "status", e.status);
  if (e.overwrite) j["overwrite"] = true;
  if (e.restarted) j["restarted"] = true;
  return j;
}

JobEvent LogEvent(std::string_view line) {
  line = base::Trim(line);
  // The line is kept to at most 2000 bytes; line[2000] is in range because the size is above 2000.
  if (line.size() > 2000) {
    size_t cut = 2000;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut--;
    line = line.substr(0, cut);
  }
  JobEvent e;
  e.type = "log";
  e.message = std::string(line);
  return e;
}

// "ESP32-C3" becomes "esp32c3" and matches; the dashes are removed before case folding.
bool IsESP32C3(std::string_view chip) {
  std::string s;
  for (char c : chip) {
    if (c != '-') s.push_back(c);
  }
  return base::AsciiLower(s) == "esp32c3";
}

// "AA:BB-cc" gives "aabbcc".
std::string CompactMAC(std::string_view mac) {
  std::string out;
  for (char c : base::AsciiLower(mac)) {
    if (c != ':' && c != '-') out.push_back(c);
  }
  return out;
}

// Either the error's code or its text can mark a refused open, whichever the lower layer supplied.
bool PermissionDenied(const base::Error& e) {
  return e.Is(esp::kPermissionDenied) ||
         base::AsciiLower(e.text()).find("permission denied") != std::string::npos;
}

base::Error PermissionError(const std::string& port) {
  return base::Error(
      kPortPermission,
      fmt::format("No permission to open {}. Install the .deb package (it adds a udev "
                  "rule) and replug the device, or add yourself to the dialout group "
                  "and log in again.",
                  port));
}

base::Status Guard(const std::function<base::Status()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("internal error: {}\n{}", e.what(), platform::StackTrace()));
  } catch (...) {
    return base::Fail(
        base::Errorf("internal error: {}\n{}", "unknown exception", platform::StackTrace()));
  }
}

// A thread waits on a child of ctx. The child ends when ctx ends, or when stop cancels it. The
// action runs only if stop was not called and ctx itself is done.
std::function<void()> OnDone(const base::Context& ctx, std::function<void()> action) {
  struct Watch {
    std::atomic<bool> stopped{false};
    std::function<void()> cancel;
    std::thread thread;
    ~Watch() { Stop(); }
    void Stop() {
      // stopped is set before cancelling, so the woken thread skips the action; the join means
      // that, once stop returns, the action has finished or will never run.
      stopped = true;
      if (cancel) cancel();
      if (thread.joinable()) thread.join();
    }
  };
  auto w = std::make_shared<Watch>();
  auto child = base::Context::WithCancel(ctx);
  w->cancel = child.cancel;
  Watch* raw = w.get();
  // raw stays valid because the Watch destructor joins the thread before its memory is freed.
  w->thread = std::thread([raw, ctx, inner = child.ctx, action = std::move(action)] {
    inner.Wait();
    if (!raw->stopped && ctx.Done()) action();
  });
  return [w] { w->Stop(); };
}

std::function<void()> CloseOnDone(const base::Context& ctx, Device& dev) {
  // The context's end is the failure the job reports, not the close.
  return OnDone(ctx, [&dev] { (void)dev.Close(); });
}

}  // namespace device
