// The resident wireless installer, as the device runs it: info and status
// records, transfers of Wi-Fi credentials and install orders, a Wi-Fi scan,
// and the install itself, which downloads the play, checks it and writes it
// into the flash beside the installer.
#include <thread>

#include "base/crypto.h"
#include "base/http.h"
#include "ble/sim/kestrel.h"
#include "firmware/firmware.h"

namespace ble::sim {

namespace {

// Written as the first byte of the status record.
enum InstallerState : uint8_t {
  kIdle = 0,
  kVerifying = 2,
  kReady = 3,
  kError = 4,
  kConnecting = 5,
  kWifiReady = 6,
  kDownloading = 7,
};

// Written as the second byte of the status record, and saved as "error" in the install record.
enum InstallError : uint8_t {
  kNone = 0,
  kFailed = 1,
  kWrongSize = 2,
  kWrongOffset = 3,
  kDownloadFailed = 4,
  kVerifyFailed = 5,
  kInvalidImage = 6,
};

// The first byte of any write to a characteristic other than kControl.
enum Command : uint8_t {
  kAbort = 0x03,
  kReboot = 0x04,
  kStatusCmd = 0x05,
  kScanWifi = 0x09,
  kBegin = 0x0A,
  kChunk = 0x0B,
  kCommit = 0x0C,
};

// kMaxChunk plus the 3-byte chunk header equals kMaxWrite.
constexpr size_t kMaxWrite = 48;
constexpr size_t kMaxChunk = 45;
constexpr size_t kMaxPayload = 552;
constexpr size_t kMaxURL = 512;
constexpr int kTypeWifi = 1;
constexpr int kTypeInstall = 2;

const std::string kService = Uuid16(0xfff0);
const std::string kControl = Uuid16(0xfff1);
const std::string kStatus = Uuid16(0xfff3);
const std::string kInfo = Uuid16(0xfff4);
const std::string kWifiList = Uuid16(0xfff5);
const std::string kCommand = Uuid16(0xfff6);

struct InstallOrder {
  uint32_t appOffset = 0;
  uint32_t size = 0;
  std::string sha256;  // hexadecimal
  std::string url;
};

// Runs on the host's callbacks and timers. The download thread hands its progress and its result
// back through the host's poster instead of changing state_ itself.
class Installer : public Protocol {
 public:
  explicit Installer(Host& host) : h_(host) {
    // Starts as already joined, so an install can be ordered without a Wi-Fi transfer first.
    if (opt().wifiReady) {
      state_ = kWifiReady;
      joined_ = true;
    }
  }
  // Joins the download thread before the members it captures through `this` are destroyed.
  ~Installer() override { StopDownload(); }

  Advert Advertise() const override {
    return Advert{"", "KESTREL-OTA-" + h_.traits().serial, 0, {kService}};
  }

  ServiceSpec Service() const override {
    return {kService,
            {{kControl, false, true, false},
             {kStatus, true, false, true},
             {kInfo, true, false, false},
             {kWifiList, false, false, true},
             {kCommand, false, true, false}}};
  }

  int MTU() const override { return opt().mtu; }

  // Any characteristic other than kInfo reads the status record.
  base::Result<std::string> Read(std::string_view chr) override {
    if (chr == kInfo) return Info();
    return StatusRecord();
  }

  // Every path returns success: failures show only in the status record, through Refuse.
  base::Status Write(std::string_view chr, std::string_view data) override {
    if (data.empty()) return {};
    if (chr == kControl) {
      // On kControl only the reboot byte acts; any other byte is ignored.
      if (static_cast<uint8_t>(data[0]) == kReboot) Reboot();
      return {};
    }
    if (data.size() > kMaxWrite) {
      Refuse(kWrongSize);
      return {};
    }
    switch (static_cast<uint8_t>(data[0])) {
      case kAbort:
        StopDownload();
        transfer_.reset();
        // Abort returns to Wi-Fi ready when joined, and to idle otherwise.
        Set(joined_ ? kWifiReady : kIdle, kNone);
        break;
      case kReboot:
        Reboot();
        break;
      case kStatusCmd:
        Publish();
        break;
      case kScanWifi:
        h_.After(h_.options().timing.wifiScan, [this] { SendWifiList(); });
        break;
      case kBegin:
        Begin(data);
        break;
      case kChunk:
        Chunk(data);
        break;
      case kCommit:
        Commit();
        break;
      default:
        Refuse(kFailed);
    }
    return {};
  }

 private:
  struct Transfer {
    int type = 0;
    size_t total = 0;
    std::string data;
  };

  const InstallerOptions& opt() const { return h_.options().installer; }

  // 4-byte magic, protocol, flags, 2-byte version, four 4-byte little-endian fields, then the
  // serial padded or cut to 13 bytes: 37 bytes, padded to 40. With shortInfo the 32-byte cut
  // leaves only 8 bytes of serial.
  std::string Info() const {
    std::string r = opt().badMagic ? "XRCV" : "KRCV";
    r.push_back(static_cast<char>(opt().protocol));
    r.push_back(static_cast<char>(opt().flags));
    PutLE(r, opt().version, 2);
    PutLE(r, opt().flashSize, 4);
    PutLE(r, opt().netcfgOffset, 4);
    PutLE(r, opt().recoveryOffset, 4);
    PutLE(r, firmware::kRecoverySize, 4);
    std::string serial = h_.traits().serial;
    serial.resize(13, '\0');
    r += serial;
    r.resize(opt().shortInfo ? 32 : 40, '\0');
    return r;
  }

  // State, error, two zero bytes, then received and total as 4-byte little-endian values: 12
  // bytes. shortStatus keeps 8, which drops total.
  std::string StatusRecord() const {
    std::string r;
    r.push_back(static_cast<char>(state_));
    r.push_back(static_cast<char>(error_));
    r.append(2, '\0');
    PutLE(r, received_, 4);
    PutLE(r, total_, 4);
    if (opt().shortStatus) r.resize(8);
    return r;
  }

  // silent suppresses notifications only; reads still report the status.
  void Publish() {
    if (!opt().silent) h_.Notify(kStatus, StatusRecord());
  }

  // The counts default to zero, so a change of state without numbers clears the progress.
  void Set(InstallerState s, InstallError e, uint32_t received = 0, uint32_t total = 0) {
    state_ = s;
    error_ = e;
    received_ = received;
    total_ = total;
    Publish();
  }

  // Any refusal discards the whole transfer under way.
  void Refuse(InstallError code) {
    transfer_.reset();
    Set(kError, code);
  }

  // Stops the download first, so its thread is joined before the restart.
  void Reboot() {
    StopDownload();
    CountUp(Record(), "reboots");
    h_.SaveRecord();
    h_.Restart(h_.traits().playMode);
  }

  base::Json& Record() { return h_.Record("installer"); }

  // Each record holds the auth byte, the RSSI as a signed byte, the SSID length and up to 32 SSID
  // bytes. A lone 0xFF ends the list unless scanNoEnd is set.
  void SendWifiList() {
    if (opt().silent) return;
    for (const auto& n : h_.options().networks) {
      std::string rec;
      std::string ssid = n.ssid.substr(0, 32);
      rec.push_back(static_cast<char>(n.auth));
      rec.push_back(static_cast<char>(static_cast<int8_t>(n.rssi)));
      rec.push_back(static_cast<char>(ssid.size()));
      rec += ssid;
      h_.Notify(kWifiList, rec);
    }
    if (!opt().scanNoEnd) h_.Notify(kWifiList, std::string(1, '\xff'));
  }

  // ---- Transfers ----

  void Begin(std::string_view d) {
    // Command, type, then a 2-byte little-endian length. A valid Begin replaces any unfinished
    // transfer.
    if (d.size() != 4) return Refuse(kWrongSize);
    int type = static_cast<uint8_t>(d[1]);
    size_t len = GetLE(d, 2, 2);
    if (type != kTypeWifi && type != kTypeInstall) return Refuse(kFailed);
    if (state_ == kDownloading || state_ == kVerifying) return Refuse(kFailed);
    if (len == 0 || len > kMaxPayload) return Refuse(kWrongSize);
    // Small transfers leave the reported state alone: it tells of Wi-Fi and
    // installs, not of the bytes on the way.
    transfer_ = Transfer{type, len, {}};
  }

  void Chunk(std::string_view d) {
    if (!transfer_) return Refuse(kFailed);
    // At least one data byte must follow the 3-byte header.
    if (d.size() < 4 || d.size() - 3 > kMaxChunk) return Refuse(kWrongSize);
    size_t offset = GetLE(d, 1, 2);
    std::string_view bytes = d.substr(3);
    // Chunks must arrive in order, without gaps or repeats: after 45 bytes, the next offset must
    // be 45.
    if (offset != transfer_->data.size()) return Refuse(kWrongOffset);
    if (offset + bytes.size() > transfer_->total) return Refuse(kWrongSize);
    bool first = transfer_->data.empty();
    transfer_->data += bytes;
    if (first && opt().dropAt == "transfer") h_.DropLink();
  }

  void Commit() {
    if (!transfer_) return Refuse(kFailed);
    if (transfer_->data.size() != transfer_->total) return Refuse(kWrongSize);
    // Moved out before acting, so a new Begin can start while the transfer is being handled.
    Transfer t = std::move(*transfer_);
    transfer_.reset();
    if (t.type == kTypeWifi) return Join(t.data);
    Install(t.data);
  }

  // ---- Wi-Fi ----

  void Join(std::string_view p) {
    // p is never empty here: Begin requires a length of at least 1, and Commit requires the full
    // length. The layout is SSID length, password length, SSID, then password, so "ab" with
    // "12345678" takes 2 + 2 + 8 = 12 bytes.
    size_t ssidLen = static_cast<uint8_t>(p[0]);
    size_t passLen = p.size() > 1 ? static_cast<uint8_t>(p[1]) : 0;
    if (p.size() < 2 || p.size() != 2 + ssidLen + passLen) return Refuse(kWrongSize);
    if (ssidLen < 1 || ssidLen > 32 || passLen > 64) return Refuse(kFailed);
    std::string ssid(p.substr(2, ssidLen));
    std::string password(p.substr(2 + ssidLen, passLen));
    base::Json& wifi = Record()["wifi"];
    // Saved as not yet joined, before the outcome is known.
    wifi = base::Json{{"ssid", ssid}, {"password", password}, {"joined", false}};
    h_.SaveRecord();
    // "ignore" stores the credentials and leaves the state alone; "stuck" stays in kConnecting.
    if (opt().join == "ignore") return;
    joined_ = false;
    Set(kConnecting, kNone);
    if (opt().join == "stuck") return;
    // A newer join makes the older timer give up. The state check also cancels the timer after an
    // abort or a refusal in between.
    uint64_t gen = ++joinGen_;
    h_.After(h_.options().timing.wifiJoin, [this, gen, ssid, password] {
      if (gen != joinGen_ || state_ != kConnecting) return;
      bool ok = false;
      for (const auto& n : h_.options().networks) {
        // Joins only when a configured network matches both the SSID and the password exactly.
        if (n.ssid == ssid && n.password == password) ok = true;
      }
      joined_ = ok;
      Record()["wifi"]["joined"] = ok;
      h_.SaveRecord();
      if (ok) {
        Set(kWifiReady, kNone);
      } else {
        Set(kError, kFailed);
      }
    });
  }

  // ---- Install ----

  void Install(std::string_view p) {
    // 4-byte app offset, 4-byte size, 32-byte SHA-256 and the URL in the rest. The minimum of 41
    // bytes leaves room for at least one URL byte.
    if (!joined_) return Refuse(kFailed);
    if (p.size() < 41) return Refuse(kWrongSize);
    InstallOrder order;
    order.appOffset = GetLE(p, 0, 4);
    order.size = GetLE(p, 4, 4);
    order.sha256 = base::HexEncode(p.substr(8, 32));
    order.url = std::string(p.substr(40));
    // The offset must be 0, or a multiple of 0x10000 that is at least 0x10000: 0x20000 passes,
    // 0x18000 is refused.
    if (order.appOffset != 0 && (order.appOffset < 0x10000 || order.appOffset % 0x10000 != 0)) {
      return Refuse(kWrongOffset);
    }
    if (order.size == 0 || order.size > firmware::kFlashSize) return Refuse(kWrongSize);
    bool secure = order.url.starts_with("https://");
    bool plain = order.url.starts_with("http://") && opt().allowHttp;
    if (order.url.size() > kMaxURL || !(secure || plain)) return Refuse(kFailed);
    auto& installs = Record()["installs"];
    if (!installs.is_array()) installs = base::Json::array();
    // Finish later updates this last entry with the result.
    installs.push_back(base::Json{{"url", order.url},
                                  {"size", order.size},
                                  {"sha256", order.sha256},
                                  {"appOffset", order.appOffset},
                                  {"result", "downloading"}});
    h_.SaveRecord();
    order_ = order;
    Set(kDownloading, kNone, 0, order.size);
    StartDownload(order);
  }

  void StartDownload(const InstallOrder& order) {
    StopDownload();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // Callbacks carry this number, so anything posted by an older download is ignored once
    // StopDownload raises downloadGen_.
    uint64_t gen = ++downloadGen_;
    auto post = h_.Poster();
    bool stuck = opt().install == "stuck";
    download_ = std::thread([this, ctx, order, gen, post, stuck] {
      // Shared so the body outlives the thread and reaches the verify timer.
      auto body = std::make_shared<std::string>();
      bool ok = Download(
          ctx, order, body,
          [this, gen, post](uint32_t n) { post([this, gen, n] { Progress(gen, n); }); }, stuck);
      post([this, gen, ok, body] { Downloaded(gen, ok, body); });
    });
  }

  // On the download thread: fetches the play into `body`, reporting each new
  // percent; a stuck download stops halfway until cancelled.
  bool Download(const base::Context& ctx, const InstallOrder& order,
                const std::shared_ptr<std::string>& body,
                const std::function<void(uint32_t)>& progress, bool stuck) {
    base::http::ClientOptions co;
    co.timeout = std::chrono::minutes(10);
    co.connectTimeout = std::chrono::seconds(20);
    co.maxBody = int64_t(order.size) + 1;
    co.userAgent = "KestrelInstaller/1.2";
    co.extraCAFile = opt().caFile;
    base::http::Client client(co);
    base::http::ClientRequest req;
    req.url = order.url;
    int shown = -1;
    auto r = client.Stream(
        ctx, req,
        [](const base::http::ClientResponse& head) -> base::Status {
          if (head.status != 200) return base::Fail(base::Errorf("HTTP {}", head.status));
          return {};
        },
        [&](std::string_view chunk) -> base::Status {
          body->append(chunk);
          // With an order of 1000 bytes, 250 received gives 25. Progress is posted only when the
          // percent changes, and never past the ordered size.
          int percent = static_cast<int>(body->size() * 100 / order.size);
          if (percent != shown && body->size() <= order.size) {
            shown = percent;
            progress(static_cast<uint32_t>(body->size()));
          }
          // Blocks the thread until StopDownload cancels the context, then fails.
          if (stuck && percent >= 50) {
            ctx.Wait();
            return base::Fail("stopped");
          }
          return {};
        });
    return r.has_value();
  }

  void StopDownload() {
    if (cancel_) cancel_();
    if (download_.joinable()) download_.join();
    cancel_ = nullptr;
    // Raising the generation voids any Progress or Downloaded already posted.
    downloadGen_++;
  }

  void Progress(uint64_t gen, uint32_t received) {
    if (gen != downloadGen_ || state_ != kDownloading) return;
    Set(kDownloading, kNone, received, total_);
    // Compares by multiplication rather than division. With dropPercent 40 and a total of 1000,
    // the link drops once 400 bytes have arrived; Linked keeps later progress from dropping it
    // again.
    if (opt().dropAt == "download" && Linked() &&
        uint64_t(received) * 100 >= uint64_t(opt().dropPercent) * total_) {
      h_.DropLink();
    }
  }

  bool Linked() const { return h_.Linked(); }

  void Downloaded(uint64_t gen, bool ok, std::shared_ptr<std::string> body) {
    if (gen != downloadGen_) return;
    // The thread has already posted its last callback, so the join returns promptly.
    if (download_.joinable()) download_.join();
    if (!ok) return Finish(kDownloadFailed);
    Set(kVerifying, kNone, total_, total_);
    if (opt().dropAt == "verify") h_.DropLink();
    // The generation check drops the verification if an abort or reboot came during the delay.
    h_.After(h_.options().timing.verify, [this, gen, body] {
      if (gen != downloadGen_) return;
      Finish(Check(*body));
    });
  }

  InstallError Check(const std::string& file) {
    // A configured installError overrides every check.
    if (opt().installError != 0) return static_cast<InstallError>(opt().installError);
    if (file.size() != order_.size) return kWrongSize;
    if (!base::HexEqualFold(base::HexEncode(base::Sha256(file)), order_.sha256)) {
      return kVerifyFailed;
    }
    // Flag bits 0x10 and 0x20 are passed as the vault and relocator capabilities.
    bool vault = opt().flags & 0x10, relocator = opt().flags & 0x20;
    auto img = firmware::InspectRecoveryWithCaps(file, order_.sha256, vault, relocator);
    if (!img) return kInvalidImage;
    if (img->appOffset != order_.appOffset) return kWrongOffset;
    return WriteFlash(file, *img);
  }

  // Lays the play out beside the installer, keeping the identity area.
  InstallError WriteFlash(const std::string& file, const firmware::RecoveryImage& img) {
    std::string& flash = h_.Flash();
    // Copies the identity area into the vault area.
    auto vaultIdentity = [&] {
      flash.replace(firmware::kVaultOffset, firmware::kVaultSize,
                    flash.substr(firmware::kIdentityOffset, firmware::kIdentitySize));
    };
    if (img.hasTable) {
      auto plan = firmware::BuildUSBPlan(file);
      if (!plan) return kInvalidImage;
      if (plan->vaultIdentity) vaultIdentity();
      for (const auto& seg : plan->segments) {
        // Each segment must end at or before the vault area.
        if (seg.offset < 0 || seg.offset + int64_t(seg.data.size()) > firmware::kVaultOffset) {
          return kDownloadFailed;
        }
        flash.replace(seg.offset, seg.data.size(), seg.data);
      }
    } else {
      if (img.vaultIdentity) vaultIdentity();
      // Without a table, only the app region of the file is copied, to kAppOffset.
      flash.replace(firmware::kAppOffset, img.appLength, file.substr(img.appOffset, img.appLength));
    }
    h_.SaveFlash();
    return kNone;
  }

  void Finish(InstallError code) {
    // Updates the entry that Install appended last.
    base::Json& rec = Record()["installs"].back();
    rec["result"] = code == kNone ? "installed" : "error";
    if (code != kNone) rec["error"] = static_cast<int>(code);
    h_.SaveRecord();
    if (code != kNone) return Set(kError, code);
    Set(kReady, kNone, total_, total_);
    if (opt().dropAt == "ready") h_.DropLink();
    // A successful install reboots into the play after a delay.
    h_.After(h_.options().timing.rebootAfterInstall, [this] { Reboot(); });
  }

  Host& h_;
  InstallerState state_ = kIdle;
  InstallError error_ = kNone;
  uint32_t received_ = 0;
  uint32_t total_ = 0;
  bool joined_ = false;
  uint64_t joinGen_ = 0;
  std::optional<Transfer> transfer_;
  InstallOrder order_;  // the install under way

  std::thread download_;
  std::function<void()> cancel_;
  uint64_t downloadGen_ = 0;
};

}  // namespace

// The installer protocol for a simulated device on `host`.
std::unique_ptr<Protocol> NewInstaller(Host& host) { return std::make_unique<Installer>(host); }

}  // namespace ble::sim
