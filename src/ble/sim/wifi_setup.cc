// Wi-Fi setup as the device runs it: the secure form of the ESP-IDF BluFi
// protocol with its Diffie-Hellman exchange, encrypted and checksummed data,
// the station SSID and password, the connect step with its status reports
// and the Wi-Fi list, and the device's error packets.
#include <array>
#include <optional>

#include "base/crypto.h"
#include "ble/sim/blufi_frame.h"
#include "ble/sim/kestrel.h"

namespace ble::sim {

namespace {

using namespace blufi;

// These are the service and its two characteristics. The phone writes frames to the first, and the
// device answers by notification on the second.
const std::string kService = Uuid16(0xffff);
const std::string kWrite = Uuid16(0xff01);
const std::string kNotify = Uuid16(0xff02);

// Error codes the device reports.
enum DeviceError : int {
  // Each code goes out as the single payload byte of an error packet, and SendError also records
  // it under errorsSent.
  kSequence = 0,
  kChecksumError = 1,
  kDecrypt = 2,
  kDHParam = 6,
  kReadParam = 7,
  kDataFormat = 9,
};

// Station connection states in status reports.
enum ConnState : uint8_t { kJoined = 0, kNotJoined = 1, kJoining = 2 };

// The negotiation packet kinds.
constexpr uint8_t kParamLength = 0x00;
// This is the first payload byte of a negotiation packet: kParamLength announces the size of the
// parameters, and kParamData carries them.
constexpr uint8_t kParamData = 0x01;

// One instance serves every link to the device. Connected resets the session, but opMode_, ssid_
// and password_ carry over from one link to the next.
class WifiSetup : public Protocol {
 public:
  explicit WifiSetup(Host& host) : h_(host), framer_(kToPhone) {}

  Advert Advertise() const override { return Advert{"", "BLUFI_TavrinKestrel", 0, {kService}}; }

  ServiceSpec Service() const override {
    return {kService, {{kWrite, false, true, false}, {kNotify, false, false, true}}};
  }

  int MTU() const override { return opt().mtu; }

  // Each link starts a new session, as the firmware does.
  void Connected() override {
    framer_.Reset();
    framer_.mtu = opt().mtu;
    expectSeq_ = 0;
    paramLength_.reset();
    secure_ = false;
    state_ = kNotJoined;
    // Bumping the generation makes any join scheduled on the previous link return without
    // reporting.
    joinGen_++;
  }

  base::Result<std::string> Read(std::string_view) override {
    return base::Fail("read: not permitted");
  }

  base::Status Write(std::string_view, std::string_view frame) override {
    // A frame shorter than the four-byte header is dropped with no error and uses no sequence
    // number.
    if (frame.size() < 4) return {};
    uint8_t seq = uint8_t(frame[2]);
    // A mismatch leaves the expected number unchanged, so the phone's next frame must still carry
    // it. The counter is a uint8_t and wraps from 255 to 0, as the framer's does.
    if (seq != expectSeq_) {
      SendError(kSequence);
      return {};
    }
    // The number is consumed before any other check, so a frame refused below still uses up its
    // sequence number.
    expectSeq_++;
    uint8_t type = uint8_t(frame[0]) & 0x03, subtype = uint8_t(frame[0]) >> 2;
    uint8_t fc = uint8_t(frame[1]);
    // Control frames travel in the clear; the security mode carries its
    // checksum all the same.
    if (type == kControl && (fc & kEncrypted)) {
      SendError(kDecrypt);
      return {};
    }
    if (type == kControl && subtype == kSetSecurityMode && !(fc & kChecksum)) {
      SendError(kChecksumError);
      return {};
    }
    // The framer decrypts, verifies the checksum and joins fragments. A non-final fragment yields
    // neither a packet nor a refusal.
    auto r = framer_.Receive(frame);
    switch (r.refusal) {
      case Refusal::kNoKey:
        SendError(kDecrypt);
        return {};
      case Refusal::kChecksum:
        SendError(kChecksumError);
        return {};
      case Refusal::kTooLarge:
      case Refusal::kBadFragment:
        SendError(kDataFormat);
        return {};
      case Refusal::kNone:
        break;
    }
    if (!r.packet) return {};
    // This is taken from the last frame's flags. Credentials count only when that frame was both
    // encrypted and checksummed.
    bool secured = (uint8_t(frame[1]) & (kEncrypted | kChecksum)) == (kEncrypted | kChecksum);
    if (r.packet->type == kControl) {
      Control(r.packet->subtype, r.packet->data);
    } else {
      Data(r.packet->subtype, r.packet->data, secured);
    }
    return {};
  }

 private:
  const WifiSetupOptions& opt() const { return h_.options().wifiSetup; }
  base::Json& Record() { return h_.Record("blufi"); }

  // Only data packets are protected, and only once the phone chose security mode 3 and a key
  // exists. The badChecksum fault flips the last byte, the checksum trailer, of each protected
  // frame.
  void Send(uint8_t type, uint8_t subtype, std::string_view payload) {
    bool secure = type == kData && secure_ && !framer_.key.empty();
    for (auto& f : framer_.Frames(type, subtype, payload, secure)) {
      if (secure && opt().badChecksum) f.back() ^= 0x5A;
      h_.Notify(kNotify, std::move(f));
    }
  }

  void SendError(int code) {
    Record()["errorsSent"].push_back(code);
    h_.SaveRecord();
    // A negative code sends an empty error payload, which the tests read as -1.
    Send(kData, kError, code < 0 ? std::string() : std::string(1, char(code)));
  }

  // The fault switch for `step`: true when the step was answered by it.
  bool Faulted(const char* step) {
    if (opt().dropAt == step) {
      h_.DropLink();
      return true;
    }
    if (opt().errorOn == step) {
      SendError(opt().errorCode);
      return true;
    }
    return false;
  }

  void Control(uint8_t subtype, const std::string& data) {
    switch (subtype) {
      case kSetSecurityMode:
        if (data.size() != 1) return SendError(kDataFormat);
        // Both low bits must be set: 0x03 turns on encryption and checksums together, while 0x01
        // or 0x02 alone leaves secure_ false.
        secure_ = (data[0] & 0x03) == 0x03;
        Record()["securityMode"] = uint8_t(data[0]);
        h_.SaveRecord();
        return;
      case kSetOpMode:
        // Values 0 to 3 are accepted. The value comes back as the first byte of every status
        // report.
        if (data.size() != 1 || uint8_t(data[0]) > 3) return SendError(kDataFormat);
        opMode_ = uint8_t(data[0]);
        Record()["opMode"] = opMode_;
        h_.SaveRecord();
        return;
      case kConnectWifi:
        return Connect();
      case kGetWifiStatus:
        // Under the silent join fault, status queries get no answer at all.
        if (opt().join != "silent") SendStatus();
        return;
      case kGetWifiList:
        if (Faulted("scan") || opt().noWifiList) return;
        // The list is sent after the configured scan delay from a timer, so SendList checks the
        // link first.
        h_.After(h_.options().timing.wifiScan, [this] { SendList(); });
        return;
      default:
        return;  // the other controls change nothing here
    }
  }

  void Data(uint8_t subtype, const std::string& data, bool secured) {
    if (subtype == kNegotiate) return Negotiate(data);
    if (subtype != kStationSSID && subtype != kStationPassword) return;
    // Credentials travel only on the secure channel.
    if (!secure_ || !secured) return SendError(kDecrypt);
    bool ssid = subtype == kStationSSID;
    if (Faulted(ssid ? "ssid" : "password")) return;
    // Limits are in bytes. The seven-character Chinese SSID in the tests is 21 UTF-8 bytes, so it
    // passes the 32-byte limit.
    if (data.size() > (ssid ? 32u : 64u)) return SendError(kDataFormat);
    (ssid ? ssid_ : password_) = data;
    Record()[ssid ? "ssid" : "password"] = data;
    h_.SaveRecord();
  }

  void Negotiate(const std::string& d) {
    if (d.empty()) return SendError(kDataFormat);
    // A length packet is three bytes; for example, 00 00 8a announces 138 parameter bytes. It
    // replaces any earlier announcement.
    if (uint8_t(d[0]) == kParamLength) {
      if (d.size() != 3) return SendError(kDataFormat);
      paramLength_ = size_t(uint8_t(d[1])) << 8 | uint8_t(d[2]);
      return;
    }
    if (uint8_t(d[0]) != kParamData) return SendError(kDataFormat);
    // Parameter data that arrives before any length was announced is a DH parameter error.
    if (!paramLength_) return SendError(kDHParam);
    if (Faulted("negotiate")) return;
    std::string_view params(d);
    params.remove_prefix(1);
    if (params.size() != *paramLength_) return SendError(kDataFormat);
    paramLength_.reset();
    auto fields = ReadParams(params);
    if (!fields) return SendError(kReadParam);
    Exchange((*fields)[0], (*fields)[1], (*fields)[2]);
  }

  // The three length-prefixed fields: p, g and the peer's public key.
  static std::optional<std::array<std::string, 3>> ReadParams(std::string_view params) {
    // Each field is a two-byte big-endian length followed by that many bytes. A zero length, or a
    // field running past the end, fails the whole read.
    std::array<std::string, 3> fields;
    for (auto& field : fields) {
      if (params.size() < 2) return std::nullopt;
      size_t n = size_t(uint8_t(params[0])) << 8 | uint8_t(params[1]);
      if (params.size() < 2 + n || n == 0) return std::nullopt;
      field = params.substr(2, n);
      params.remove_prefix(2 + n);
    }
    return fields;
  }

  // The key exchange: checks the peer's key, derives the session key and
  // answers with the device's own public key.
  void Exchange(const std::string& p, const std::string& g, const std::string& theirs) {
    // The peer's key must lie in [2, p-2].
    if (!Less(std::string(1, '\x01'), theirs) || !Less(theirs, MinusOne(p))) {
      return SendError(kReadParam);
    }
    // With noPublicKey there is no reply and no key is derived, so the phone's offer times out.
    if (opt().noPublicKey) return;
    auto secret = base::RandomBytes(p.size());
    if (!secret) return SendError(kReadParam);
    std::string mine = ModExp(g, *secret, p);
    std::string shared = ModExp(theirs, *secret, p);
    // The session key is the 16-byte MD5 of the shared secret with its leading zero bytes removed.
    auto md5 = base::Md5(Minimal(shared));
    framer_.key.assign(reinterpret_cast<const char*>(md5.data()), md5.size());
    Record()["negotiated"] = true;
    // This is true only when p is the published prime and g is 2, each compared without leading
    // zeros.
    Record()["publishedGroup"] = Minimal(p) == Prime() && Minimal(g) == "\x02";
    h_.SaveRecord();

    // These faults change only what is sent; the session key derived above still comes from the
    // real exponent.
    if (opt().publicKey == "zero") mine = "";
    if (opt().publicKey == "one") mine = "\x01";
    if (opt().publicKey == "pMinus1") mine = MinusOne(p);
    // The key is left-padded with zeros to p's length, so for the 128-byte published prime the
    // zero fault sends 128 zero bytes.
    mine.insert(0, p.size() - std::min(p.size(), mine.size()), '\0');  // as long as p
    Send(kData, kNegotiate, mine);
  }

  void Connect() {
    if (Faulted("connect")) return;
    // The request is counted before the join faults apply, so stuck and silent requests are
    // counted too.
    CountUp(Record(), "connectRequests");
    state_ = kJoining;
    // With stuck, the device reports joining once and never finishes; with silent, it reports
    // nothing.
    if (opt().join == "stuck") return SendStatus();
    if (opt().join == "silent") return;
    uint64_t gen = ++joinGen_;
    // The credentials are copied now, so ones written after the request do not change its outcome.
    std::string ssid = ssid_, password = password_;
    h_.After(h_.options().timing.wifiJoin, [this, gen, ssid, password] {
      if (gen != joinGen_) return;
      bool ok = false;
      for (const auto& n : h_.options().networks) {
        // The join succeeds only when a configured network has both this SSID and this password.
        // An empty SSID never joins.
        if (n.ssid == ssid && n.password == password && !ssid.empty()) ok = true;
      }
      state_ = ok ? kJoined : kNotJoined;
      Record()["connected"] = ok;
      h_.SaveRecord();
      SendStatus();
    });
  }

  void SendStatus() {
    // The report holds the opmode, the connection state and a zero byte. When joined, an SSID item
    // follows: the subtype, the length and the SSID bytes.
    std::string s{char(opMode_), char(state_), '\0'};
    if (state_ == kJoined) s += {char(kStationSSID), char(ssid_.size())};
    if (state_ == kJoined) s += ssid_;
    Send(kData, kWifiStatus, s);
  }

  void SendList() {
    if (!h_.Linked()) return;
    std::string list;
    for (const auto& n : h_.options().networks) {
      // Each entry is a length byte counting the RSSI byte and the name, then the RSSI as a signed
      // byte, then at most 32 name bytes. For example, Kestrel Lab gives 12, the RSSI and 11
      // bytes.
      std::string ssid = n.ssid.substr(0, 32);
      list.push_back(char(ssid.size() + 1));
      list.push_back(char(int8_t(n.rssi)));
      list += ssid;
    }
    Send(kData, kWifiList, list);
  }

  Host& h_;
  Framer framer_;
  uint8_t expectSeq_ = 0;
  std::optional<size_t> paramLength_;
  bool secure_ = false;  // data frames encrypted and checksummed
  uint8_t opMode_ = 0;
  std::string ssid_, password_;
  ConnState state_ = kNotJoined;
  // This is the generation of the latest join. A timer whose generation no longer matches returns
  // without effect.
  uint64_t joinGen_ = 0;
};

}  // namespace

std::unique_ptr<Protocol> NewWifiSetup(Host& host) { return std::make_unique<WifiSetup>(host); }

}  // namespace ble::sim
