// The Bluetooth bridge: the computer's Bluetooth LE radio offered to the page
// as JSON over HTTP under "/api/ble/". It scans, lists advertising devices,
// keeps one GATT connection, reads, writes and subscribes by UUID, and hands
// notifications to long polls in order. It moves bytes and knows no device
// protocol.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "ble/clock.h"
#include "ble/radio.h"

namespace ble {

// Codes of the bridge's failures, as the page reads them.
inline constexpr base::Code kCodeUnavailable{"ble_unavailable"};
inline constexpr base::Code kCodeNotFound{"ble_not_found"};
inline constexpr base::Code kCodeConnect{"ble_connect"};
inline constexpr base::Code kCodeDisconnected{"ble_disconnected"};
inline constexpr base::Code kCodeGatt{"ble_gatt"};
// A request the bridge cannot read is refused with base::kRequest.

// Limits of the bridge.
inline constexpr auto kEnableRetry = std::chrono::seconds(3);
inline constexpr auto kScanMin = std::chrono::seconds(3);
inline constexpr auto kScanMax = std::chrono::seconds(60);
inline constexpr auto kScanTick = std::chrono::milliseconds(250);
inline constexpr auto kAdvertTTL = std::chrono::seconds(12);
inline constexpr auto kConnectWait = std::chrono::seconds(25);
inline constexpr auto kPollMax = std::chrono::seconds(25);
inline constexpr size_t kMaxQueued = 2000;
inline constexpr size_t kMaxBody = 1 << 20;

// A notification queued for the page.
struct Notification {
  int64_t seq = 0;
  std::string service;
  std::string chr;
  std::string data;
};

// The body of every POST; absent keys are zero.
struct BridgeRequest {
  double seconds = 0;
  std::string id;
  int64_t conn = 0;
  std::string service;
  std::string chr;
  std::vector<std::string> data;  // standard Base64 chunks
  int64_t after = 0;
  double wait = 0;  // seconds
};

// A duration of `seconds` clamped to [lo, hi] as a number first, so that huge,
// negative or non-finite input cannot overflow; NaN gives `lo`.
BridgeClock::Duration ClampSeconds(double seconds, BridgeClock::Duration lo,
                                   BridgeClock::Duration hi);

class Bridge {
 public:
  // `radio` may be null when the build has no Bluetooth. `clock` defaults to
  // the system clock and must outlive the bridge.
  explicit Bridge(std::unique_ptr<Radio> radio, BridgeClock* clock = nullptr);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Serves every request under "/api/ble/".
  void ServeHTTP(const base::http::Request& req, base::http::Response& res);

  // Stops any scan and closes the connection; called once at exit. Later
  // scans and connects are refused.
  void Close();

  // The operations behind the endpoints; failures carry the bridge's codes.
  base::Status Enable();
  base::Status StartScan(double seconds);
  void StopScan();
  std::vector<Advert> List();
  bool Scanning();

  struct Connected {
    int64_t conn = 0;
    std::string name;
    int mtu = 0;
    std::vector<std::string> services;
  };
  base::Result<Connected> Connect(const base::Context& ctx, const std::string& id);
  base::Result<std::string> Read(int64_t conn, const std::string& service, const std::string& chr);
  base::Status Write(int64_t conn, const std::string& service, const std::string& chr,
                     const std::vector<std::string>& base64Chunks);
  base::Status Subscribe(int64_t conn, const std::string& service, const std::string& chr);

  struct Polled {
    std::vector<Notification> events;
    bool connected = false;
  };
  // Long poll: events after `after`, waiting up to `wait` seconds (clamped to
  // 0..25) for one to arrive. Fails only when `ctx` ends first.
  base::Result<Polled> Events(const base::Context& ctx, int64_t conn, int64_t after, double wait);
  // Closes connection `conn`, or the current one for 0.
  void CloseConn(int64_t conn);

 private:
  struct Conn;
  struct ScanRun;
  struct Seen {
    Advert advert;
    BridgeClock::TimePoint at;
  };

  base::Result<std::shared_ptr<Conn>> NewConn(const std::string& id);
  base::Status Adopt(const std::shared_ptr<Conn>& c);
  void Found(const Advert& a);
  void RunScanner(ScanRun* run);
  void RunTimer(ScanRun* run);
  std::shared_ptr<Conn> Current(int64_t conn);
  base::Result<std::string> Gatt(int64_t conn,
                                 const std::function<base::Result<std::string>(Peripheral&)>& op);
  static void Shut(const std::shared_ptr<Conn>& c);

  void ServeState(base::http::Response& res);
  void ServeDevices(base::http::Response& res);
  void ServePost(const std::string& path, const base::http::Request& req,
                 base::http::Response& res);

  std::unique_ptr<Radio> radio_;
  BridgeClock* clock_;

  // State below is protected by mu_.
  std::mutex mu_;
  bool closed_ = false;
  bool enabled_ = false;
  std::optional<base::Error> enableErr_;
  BridgeClock::TimePoint triedAt_{};
  std::map<std::string, Seen> devices_;
  std::shared_ptr<ScanRun> scan_;
  BridgeClock::TimePoint scanUntil_{};
  std::optional<base::Error> scanErr_;
  std::shared_ptr<Conn> conn_;
  int64_t nextConn_ = 0;
};

// The JSON forms the page receives.
base::Json AdvertJson(const Advert& a);
base::Json EventJson(const Notification& e);
// Decodes a POST body (up to kMaxBody bytes); empty means every key absent.
base::Result<BridgeRequest> DecodeBridgeRequest(std::string_view body);

}  // namespace ble
