// The work-card play, as its firmware runs it: the identity record, frames
// on the command characteristic, the configuration document, the picture and
// tune streams with the firmware's checks, and the restart into install mode.
#include <regex>

#include "base/crypto.h"
#include "base/strings.h"
#include "ble/sim/kestrel.h"
#include "ble/sim/pictures.h"

namespace ble::sim {

namespace {

using base::Json;

// All four UUIDs share this base; the last two hex digits pick the service and each
// characteristic.
const std::string kCardBase = "56454c41-4341-5244-0000-0000000000";
const std::string kService = kCardBase + "00";
const std::string kCommand = kCardBase + "10";
const std::string kNotify = kCardBase + "11";
const std::string kIdentity = kCardBase + "12";

// A reply is two bytes, the type it answers followed by a status. Frame-layer errors use type 0.
enum FrameType : uint8_t {
  kFrameLayer = 0x00,
  kConfig = 0x01,
  kImage = 0x02,
  kScore = 0x03,
  kControl = 0x07,
};

enum CardStatus : uint8_t {
  kAck = 0x00,
  kDone = 0x01,
  kBadFrame = 0x10,
  kOutOfOrder = 0x12,
  kReadFailed = 0x13,
  kNoValidFields = 0x14,
  kTooLong = 0x15,
  kUnsupported = 0x18,
  kIncomplete = 0x1a,
  kBadAvatar = 0x1d,
};

enum StreamStep : uint8_t { kBegin = 0x00, kData = 0x01, kEnd = 0x02 };

// These are the frame payload limit and the largest stream chunk, both in bytes. kMaxScore caps a
// tune's announced total.
constexpr size_t kMaxPayload = 256;
constexpr size_t kMaxChunk = 220;
constexpr size_t kMaxScore = 1024;
// These limits count bytes of the UTF-8 text, not characters.
constexpr size_t kMaxNameBytes = 47;
constexpr size_t kMaxIntroBytes = 45;
constexpr size_t kIdentitySize = 72;

class WorkCard : public Protocol {
 public:
  explicit WorkCard(Host& host) : h_(host) {}

  Advert Advertise() const override {
    // With advertSerialOnly, the name is the bare serial and no service UUID is advertised.
    if (opt().advertSerialOnly) return Advert{"", h_.traits().serial, 0, {}};
    return Advert{"", "Vela Card_" + h_.traits().serial, 0, {kService}};
  }

  ServiceSpec Service() const override {
    ServiceSpec s{kService, {{kCommand, false, true, false}, {kNotify, false, false, true}}};
    // The identity characteristic is read-only and is left out entirely under the missing fault.
    if (opt().identity != "missing") s.chars.push_back({kIdentity, true, false, false});
    return s;
  }

  int MTU() const override { return opt().mtu; }

  void Connected() override {
    // A new link drops any partial frame and open stream; imgMode_ and the record stay.
    rx_.clear();
    stream_.reset();
    chunks_ = 0;
  }

  base::Result<std::string> Read(std::string_view) override { return Identity(); }

  // A frame starts at a write and may go on in the next ones; a write never
  // carries the end of one frame and the start of the next.
  base::Status Write(std::string_view, std::string_view data) override {
    rx_.append(data);
    if (rx_.empty()) return {};
    // A frame must begin with 0x01, and a wrong first byte drops everything buffered.
    if (uint8_t(rx_[0]) != 0x01) return FrameError(kBadFrame);
    if (rx_.size() < 4) return {};
    // The length is little-endian: bytes 10 01 give 272, which is over the 256 limit, so the
    // answer is kTooLong.
    size_t len = uint8_t(rx_[2]) | size_t(uint8_t(rx_[3])) << 8;
    if (len > kMaxPayload) return FrameError(kTooLong);
    // More bytes than header plus payload means a write carried the start of another frame, and
    // everything buffered is refused.
    if (rx_.size() > 4 + len) return FrameError(kBadFrame);
    if (rx_.size() < 4 + len) return {};
    uint8_t type = uint8_t(rx_[1]);
    // The payload starts after the 4-byte header of marker, type and length.
    std::string payload = rx_.substr(4);
    rx_.clear();
    Frame(type, payload);
    return {};
  }

 private:
  // Drops what was received of the frame and says why, at the frame layer.
  base::Status FrameError(uint8_t status) {
    rx_.clear();
    Reply(kFrameLayer, status);
    return {};
  }

  struct Stream {
    uint8_t type = 0;
    size_t total = 0;
    std::string data;
  };

  const WorkCardOptions& opt() const { return h_.options().workCard; }
  Json& Record() { return h_.Record("workcard"); }

  std::string Identity() const {
    std::string r(kIdentitySize, '\0');
    // Byte 0 is the record version and byte 1 the provisioned flag.
    r[0] = opt().identity == "version" ? 2 : 1;
    r[1] = opt().provisioned ? 1 : 0;
    if (opt().identity != "noSerial") {
      // Written the way the factory tool writes it: pairs split by colons.
      std::string sn;
      // A serial such as A1B2C3 is written as A1:B2:C3, starting at byte 2.
      for (size_t i = 0; i < h_.traits().serial.size(); i += 2) {
        if (i) sn += ':';
        sn += h_.traits().serial.substr(i, 2);
      }
      r.replace(2, sn.size(), sn);
    }
    // Up to 8 bytes of hardware name go at byte 58. The short fault cuts the record to 40 bytes.
    r.replace(58, std::min<size_t>(8, opt().hardware.size()), opt().hardware.substr(0, 8));
    if (opt().identity == "short") r.resize(40);
    return r;
  }

  void Reply(uint8_t type, uint8_t status) {
    h_.Notify(kNotify, std::string{char(type), char(status)});
  }

  // The last reply of an exchange, unless a fault switch says otherwise.
  void Finish(uint8_t type, uint8_t status) {
    // ackOnly wins over a configured status, and either one replaces the status the handler
    // computed.
    if (opt().ackOnly.contains(type)) return Reply(type, kAck);
    if (auto it = opt().status.find(type); it != opt().status.end()) {
      return Reply(type, uint8_t(it->second));
    }
    Reply(type, status);
  }

  // True when Finish will override the result, in which case the handlers skip their checks and
  // store nothing.
  bool Forced(uint8_t type) const {
    return opt().ackOnly.contains(type) || opt().status.contains(type);
  }

  void Frame(uint8_t type, const std::string& payload) {
    // Frames of noReply types are swallowed with no reply and no effect.
    if (opt().noReply.contains(type)) return;
    switch (type) {
      case kConfig:
        return Config(payload);
      case kImage:
      case kScore:
        return StreamFrame(type, payload);
      case kControl:
        return Control(payload);
      default:
        return Reply(type, kUnsupported);
    }
  }

  // ---- Configuration ----

  void Config(const std::string& text) {
    if (Forced(kConfig)) return Finish(kConfig, kDone);
    auto doc = base::DecodeJSON(text);
    // Anything but a JSON object fails the read.
    if (!doc || !doc->is_object()) return Finish(kConfig, kReadFailed);
    Json accepted = Json::object();
    for (const auto& [key, value] : doc->items()) {
      uint8_t st = Field(key, value, accepted);
      // The first bad field rejects the whole document, and nothing is stored.
      if (st) return Finish(kConfig, st);
    }
    if (accepted.empty()) return Finish(kConfig, kNoValidFields);
    Json& config = Record()["config"];
    if (!config.is_object()) config = Json::object();
    // Accepted keys merge into the stored config, with newer values replacing older ones.
    for (const auto& [key, value] : accepted.items()) config[key] = value;
    CountUp(Record(), "configs");
    // Later pictures on non-vela devices take their kind from this mode.
    if (accepted.contains("img_mode")) imgMode_ = accepted["img_mode"];
    h_.SaveRecord();
    Finish(kConfig, kDone);
  }

  // Checks one key; known and sound keys go into `accepted`, unknown ones
  // are passed over as the firmware does.
  uint8_t Field(const std::string& key, const Json& v, Json& accepted) {
    auto text = [&](size_t maxBytes) -> uint8_t {
      if (!v.is_string()) return kReadFailed;
      if (v.get<std::string>().size() > maxBytes) return kTooLong;
      accepted[key] = v;
      return 0;
    };
    auto whole = [&](int64_t lo, int64_t hi) -> uint8_t {
      if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi) {
        return kReadFailed;
      }
      accepted[key] = v;
      return 0;
    };
    // time is known only when the clock option is on; otherwise it is passed over.
    if (key == "time" && opt().clock) return whole(0, INT64_MAX);
    if (key == "sleep_min") return whole(0, 1440);
    if (key == "volume") return whole(0, 100);
    // Vela devices know only name and avatar_name beyond the shared keys. Nickname, title, intro
    // and img_mode are passed over there.
    if (opt().vela) {
      if (key == "name") return text(kMaxNameBytes);
      if (key == "avatar_name") {
        // avatar-01 to avatar-08 pass, while avatar-09 or a non-string gives kBadAvatar.
        static const std::regex kAvatar("avatar-0[1-8]");
        if (!v.is_string() || !std::regex_match(v.get<std::string>(), kAvatar)) return kBadAvatar;
        accepted[key] = v;
      }
      return 0;
    }
    if (key == "nickname" || key == "title") return text(kMaxNameBytes);
    if (key == "intro") return text(kMaxIntroBytes);
    if (key == "img_mode") {
      // Only avatar and fullscreen are valid modes.
      if (v != "avatar" && v != "fullscreen") return kReadFailed;
      accepted[key] = v;
    }
    return 0;
  }

  // ---- Streams ----

  void StreamFrame(uint8_t type, const std::string& p) {
    if (p.empty()) return Reply(type, kBadFrame);
    // The first payload byte picks begin, data or end.
    switch (uint8_t(p[0])) {
      case kBegin:
        return StreamBegin(type, p);
      case kData:
        return StreamData(type, p);
      case kEnd:
        return StreamEnd(type);
      default:
        return Reply(type, kBadFrame);
    }
  }

  // The total length, little-endian: four bytes for a picture, two for a tune.
  void StreamBegin(uint8_t type, const std::string& p) {
    size_t width = type == kImage ? 4 : 2;
    if (p.size() != 1 + width) return Reply(type, kBadFrame);
    // For example, a picture begin of 00 00 10 00 00 gives a total of 4096.
    size_t total = GetLE(p, 1, static_cast<int>(width));
    size_t limit = type == kImage ? kMaxScreenJPEG : kMaxScore;
    // A begin of the right length discards any earlier stream, even when its own total is then
    // refused.
    stream_.reset();
    if (total == 0) return Reply(type, kReadFailed);
    if (total > limit) return Reply(type, kTooLong);
    stream_ = Stream{type, total, {}};
    chunks_ = 0;
    Reply(type, kAck);
    // The card tells which picture mode it will show the picture in: a
    // reply of another type in the middle of the stream.
    if (type == kImage) Reply(kConfig, kDone);
  }

  void StreamData(uint8_t type, const std::string& p) {
    if (!stream_ || stream_->type != type) return Reply(type, kOutOfOrder);
    // p is never empty here, so the chunk is p.size() - 1 bytes and may be up to 220.
    if (p.size() - 1 > kMaxChunk) return Reply(type, kBadFrame);
    // Overrunning the announced total drops the stream, so the next data or end frame gets
    // kOutOfOrder.
    if (stream_->data.size() + p.size() - 1 > stream_->total) {
      stream_.reset();
      return Reply(type, kTooLong);
    }
    stream_->data.append(p, 1);
    Reply(type, kAck);
    // The ack goes out before the drop. chunks_ counts only image chunks since the last begin.
    if (type == kImage && ++chunks_ == opt().dropAfterChunks) h_.DropLink();
  }

  void StreamEnd(uint8_t type) {
    if (!stream_ || stream_->type != type) return Reply(type, kOutOfOrder);
    // The stream is closed whatever the result, so a short or failed stream must be begun again.
    Stream s = std::move(*stream_);
    stream_.reset();
    if (s.data.size() < s.total) return Finish(type, kIncomplete);
    if (Forced(type)) return Finish(type, kDone);
    Finish(type, type == kImage ? Picture(s.data) : Tune(s.data));
  }

  uint8_t Picture(const std::string& data) {
    std::string kind = imgMode_;
    // Vela devices judge by content. Data starting with the JPEG start-of-image marker is
    // fullscreen; anything else is an avatar, which they refuse.
    if (opt().vela) kind = data.starts_with("\xff\xd8") ? "fullscreen" : "avatar";
    if (kind == "avatar" && opt().vela) return kUnsupported;  // avatars are chosen by name
    uint8_t st = kind == "fullscreen" ? CheckScreenJPEG(data) : CheckAvatarPNG(data);
    if (st) return st;
    std::string file = kind == "fullscreen" ? "fullscreen.jpg" : "avatar.png";
    // The record names the saved file with the device key as a prefix, and holds its size and
    // SHA-256 in hex.
    Record()[kind] = Json{{"file", h_.traits().key + "-" + file},
                          {"size", data.size()},
                          {"sha256", base::HexEncode(base::Sha256(data))}};
    h_.SaveFile(file, data);
    h_.SaveRecord();
    return kDone;
  }

  uint8_t Tune(const std::string& data) {
    // The tune needs three colon-separated parts with a note letter a to g, or p, in the last. For
    // example, tune:d=4:8c,8e passes and tune:d=4 fails.
    static const std::regex kRTTTL(R"([^:]*:[^:]*:[^:]*[a-gpA-GP][^:]*)");
    std::string text(base::Trim(data, " \t\r\n"));
    // The bare a: clears the stored score.
    if (text == "a:") {
      text.clear();
    } else if (!std::regex_match(text, kRTTTL)) {
      return kReadFailed;
    }
    Record()["score"] = text;
    h_.SaveFile("score.txt", text);
    h_.SaveRecord();
    return kDone;
  }

  // ---- Device control ----

  void Control(const std::string& p) {
    // Only the single byte 0x01 asks for install mode.
    if (p != std::string(1, '\x01')) return Finish(kControl, kUnsupported);
    if (Forced(kControl)) return Finish(kControl, kDone);
    CountUp(Record(), "installModeRequests");
    h_.SaveRecord();
    Reply(kControl, kDone);
    // The done reply goes out first, and the restart into the installer follows 100 duration units
    // later.
    h_.After(Duration(100), [this] { h_.Restart(Mode::kInstaller); });
  }

  Host& h_;
  std::string rx_;  // bytes of the frame being received
  std::optional<Stream> stream_;
  int chunks_ = 0;
  // This is the picture kind for non-vela devices, set by img_mode in a config.
  std::string imgMode_ = "avatar";
};

}  // namespace

std::unique_ptr<Protocol> NewWorkCard(Host& host) { return std::make_unique<WorkCard>(host); }

}  // namespace ble::sim
