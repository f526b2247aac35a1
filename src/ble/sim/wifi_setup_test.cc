/*
 * Checks the BluFi primitives and framer against fixed values, then drives the simulated device
 * through a Phone that frames, encrypts and reassembles the way the app does. Each WifiSetupTest
 * scenario calls Start, which builds a fresh simulated radio from FastOptions plus an optional
 * adjustment. Start then scans for and connects to the device and wraps the link in a Phone
 * subscribed to the notify characteristic. The tests negotiate a key, send control and data
 * packets, and check both the replies and the blufi record the device saves. Every Start replaces
 * both radio and phone, so each case begins a new session.
 */
#include "base/crypto.h"
#include "ble/sim/blufi_frame.h"
#include "ble/sim/kestrel.h"
#include "ble/sim/sim_test_util.h"

namespace ble::sim {
namespace {

using namespace testutil;
using testsupport::TempDir;
using testsupport::WaitFor;
using namespace blufi;

const std::string kAddress = "5A:1E:00:00:00:02";
const std::string kService = Uuid16(0xffff);
const std::string kWrite = Uuid16(0xff01);
const std::string kNotify = Uuid16(0xff02);

std::string Hex(std::string_view s) { return base::HexEncode(s); }
// This is the two-byte big-endian length the negotiation packets use; for example, 138 gives 00
// 8a.
std::string BE16(size_t n) { return {char(n >> 8), char(n & 0xFF)}; }

// This matches the device's data-format error code.
constexpr int kDataFormatError = 9;

TEST(BlufiPrimitivesTest, PublishedValues) {
  EXPECT_EQ(Crc16("123456789"), 0xD64E);  // CRC-16/GENIBUS check value
  // AES-128 of a zero block under a zero key, XORed onto zeros: the first
  // CFB block with the IV of frame 0.
  EXPECT_EQ(Hex(Encrypt(std::string(16, '\0'), 0, std::string(16, '\0'))),
            "66e94bd4ef8a2c3b884cfa59ca342b2e");
  std::string msg = "station password, longer than one block";
  // The frame index, 7 here, enters the IV. So the round trip holds, and index 8 gives different
  // ciphertext.
  EXPECT_EQ(Decrypt("0123456789abcdef", 7, Encrypt("0123456789abcdef", 7, msg)), msg);
  EXPECT_NE(Encrypt("0123456789abcdef", 7, msg), Encrypt("0123456789abcdef", 8, msg));
  EXPECT_EQ(Hex(Prime()),
            "cf5cf5c38419a724957ff5dd323b9c45c3cdd261eb740f69aa94b8bb1a5c96409153bd76b24222d03274"
            "e4725a5406092e9e82e9135c643cae98132b0d95f7d65347c68afc1e677da90e51bbab5f5cf429c291b4"
            "ba39c6b2dc5e8c7231e46aa7728e87664532cdf547be20c9a3fa8342be6e34371a27c06f7dc0edddd2f8"
            "6373");
  // 2^10 = 1024 = 0x0400, returned as minimal big-endian bytes.
  EXPECT_EQ(Hex(ModExp("\x02", "\x0a", Prime())), "0400");
}

TEST(BlufiFramerTest, FrameSizesFragmentsAndSequence) {
  struct Case {
    int mtu;
    size_t payload;
    bool secure;
    std::vector<size_t> dataSizes;
  };
  // Data length is at most the MTU less 3, less the 4-byte header, less 2 when checksummed. So 23
  // gives 16 plain and 14 secure, and 128 gives 119 secure. A fragmented packet spends 2 bytes of
  // its first frame on the total, so 120 secure bytes at MTU 128 go as 2 plus 117 in frame one and
  // 3 in frame two. An empty payload still makes one frame.
  const Case cases[] = {
      {128, 119, true, {119}},  {128, 120, true, {119, 3}}, {23, 16, false, {16}},
      {23, 17, false, {16, 3}}, {23, 14, true, {14}},       {23, 0, false, {0}},
  };
  for (const auto& c : cases) {
    Framer f;
    f.mtu = c.mtu;
    if (c.secure) f.key = "0123456789abcdef";
    auto frames = f.Frames(kData, kStationSSID, std::string(c.payload, 'x'), c.secure);
    ASSERT_EQ(frames.size(), c.dataSizes.size()) << c.mtu << "/" << c.payload;
    for (size_t i = 0; i < frames.size(); i++) {
      EXPECT_EQ(uint8_t(frames[i][3]), c.dataSizes[i]);
      // Each frame is the 4-byte header, the data, and a 2-byte checksum trailer when secure.
      EXPECT_EQ(frames[i].size(), 4 + c.dataSizes[i] + (c.secure ? 2 : 0));
      EXPECT_EQ(uint8_t(frames[i][2]), i);
    }
    if (frames.size() > 1) {
      EXPECT_TRUE(frames[0][1] & kFragment);
      if (!c.secure) {
        // In plain frames, the byte after the header is the low byte of the total, such as 17.
        // Secure frames are not checked here.
        EXPECT_EQ(uint8_t(frames[0][4]), c.payload);  // remaining length
      }
    }
    // The other end puts it back together.
    Framer back;
    back.key = f.key;
    std::optional<Packet> got;
    for (const auto& fr : frames) got = back.Receive(fr).packet;
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, std::string(c.payload, 'x'));
  }
  Framer f;
  // 256 frames use sequence numbers 0 to 255, so the next one wraps to 0.
  for (int i = 0; i < 256; i++) f.Frames(kControl, kGetWifiStatus, "", false);
  EXPECT_EQ(f.Frames(kControl, kGetWifiStatus, "", false)[0][2], 0);
}

// The phone's side of a session.
class Phone {
 public:
  // Phone keeps its own framer, with its own sequence numbers and key, and collects notifications
  // in inbox_.
  explicit Phone(TestLink link) : link_(std::move(link)) {
    framer_.mtu = link_.p->MTU();
    EXPECT_TRUE(link_.p->Subscribe(kService, kNotify, inbox_.Fn()));
  }

  bool Write(const std::string& frame) {
    return link_.p->Write(kService, kWrite, frame).has_value();
  }
  void Send(uint8_t type, uint8_t subtype, const std::string& payload, bool secure) {
    for (const auto& f : framer_.Frames(type, subtype, payload, secure)) EXPECT_TRUE(Write(f));
  }

  // The next packet, or a refusal, or nothing.
  Framer::Received Next(std::chrono::milliseconds within = 2000ms) {
    // Fragments that complete nothing are skipped. The loop ends once the inbox stays empty for
    // the whole wait.
    while (auto n = inbox_.Next(within)) {
      auto r = framer_.Receive(*n);
      if (r.packet || r.refusal != Refusal::kNone) return r;
    }
    return {};
  }
  std::optional<Packet> NextPacket(std::chrono::milliseconds within = 2000ms) {
    return Next(within).packet;
  }

  // Sends the group and our key; answers the device's key.
  std::optional<std::string> Offer(const std::string& ourKey) {
    // The parameters are p, then g = 2, then our key, each behind a two-byte length. They go as a
    // length packet and then a data packet, both in the clear.
    std::string params =
        BE16(Prime().size()) + Prime() + BE16(1) + "\x02" + BE16(ourKey.size()) + ourKey;
    Send(kData, kNegotiate, std::string(1, '\0') + BE16(params.size()), false);
    Send(kData, kNegotiate, "\x01" + params, false);
    // An error packet or silence yields nullopt.
    auto p = NextPacket();
    if (!p || p->type != kData || p->subtype != kNegotiate) return std::nullopt;
    return p->data;
  }

  bool Negotiate() {
    std::string secret = *base::RandomBytes(128);
    secret.back() |= 1;
    auto theirs = Offer(ModExp("\x02", secret, Prime()));
    if (!theirs) return false;
    // The key is derived as the device derives it, the MD5 of the shared secret, and only after
    // the offer, so the offer itself travels unencrypted. Security mode 3 then goes in a
    // checksummed control frame, the only form the device accepts.
    auto md5 = base::Md5(ModExp(*theirs, secret, Prime()));
    framer_.key.assign(reinterpret_cast<const char*>(md5.data()), 16);
    EXPECT_TRUE(Write(framer_.ChecksummedControl(kSetSecurityMode, "\x03")));
    return true;
  }

  Framer framer_;
  TestLink link_;
  Inbox inbox_;
};

class WifiSetupTest : public ::testing::Test {
 protected:
  // The radio is destroyed before the phone, so no radio thread notifies a dead inbox. The
  // adjustment runs on the options before the new radio is built.
  Phone& Start(const std::function<void(SimOptions&)>& adjust = nullptr) {
    SimOptions o = FastOptions(dir_.path());
    if (adjust) adjust(o);
    radio_.reset();
    phone_.reset();
    radio_ = NewSimRadio(o);
    auto l = Connect(*radio_, kAddress);
    EXPECT_TRUE(l.has_value());
    phone_ = std::make_unique<Phone>(std::move(*l));
    return *phone_;
  }
  // Returns a copy of the blufi record as the radio reports it.
  base::Json Record() { return radio_->Results("blufi")["blufi"]; }

  // The error code of the next packet, -2 for anything else.
  int NextError(std::chrono::milliseconds within = 1000ms) {
    auto p = phone_->NextPacket(within);
    if (!p || p->type != kData || p->subtype != kError) return -2;
    // -1 means an error packet with no code byte.
    return p->data.empty() ? -1 : uint8_t(p->data[0]);
  }

  std::unique_ptr<Phone> phone_;  // outlives the radio whose threads notify it
  TempDir dir_;
  std::unique_ptr<SimRadio> radio_;
};

TEST_F(WifiSetupTest, NegotiatesScansAndJoins) {
  Phone& ph = Start();
  // The demo options give an MTU of 128, which FastOptions leaves unchanged.
  EXPECT_EQ(ph.framer_.mtu, 128);
  ASSERT_TRUE(ph.Negotiate());
  EXPECT_EQ(Record()["publishedGroup"], true);

  ph.Send(kControl, kGetWifiList, "", false);
  auto list = ph.NextPacket();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->subtype, kWifiList);
  // A multimap is used because the demo list holds Kestrel Lab twice.
  std::multimap<std::string, int> seen;
  for (size_t at = 0; at < list->data.size();) {
    size_t len = uint8_t(list->data[at]);
    ASSERT_GE(len, 1u);
    // The length byte counts the RSSI byte, so the name is len - 1 bytes starting after the RSSI.
    seen.emplace(list->data.substr(at + 2, len - 1), int8_t(list->data[at + 1]));
    at += 1 + len;
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.count("Kestrel Lab"), 2u);
  EXPECT_EQ(seen.count("客厅的无线网络"), 1u);

  ph.Send(kControl, kSetOpMode, "\x01", false);
  ph.Send(kData, kStationSSID, "客厅的无线网络", true);
  ph.Send(kData, kStationPassword, "一二三四五六七八", true);
  ph.Send(kControl, kConnectWifi, "", false);
  auto status = ph.NextPacket();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->subtype, kWifiStatus);
  ASSERT_GE(status->data.size(), 2u);
  // This checks opmode 1 as set, and state 0, joined.
  EXPECT_EQ(status->data[0], 1);
  EXPECT_EQ(status->data[1], 0);

  auto rec = Record();
  EXPECT_EQ(rec["ssid"], "客厅的无线网络");
  EXPECT_EQ(rec["password"], "一二三四五六七八");
  EXPECT_EQ(rec["securityMode"], 3);
  EXPECT_EQ(rec["opMode"], 1);
  EXPECT_EQ(rec["connected"], true);
}

TEST_F(WifiSetupTest, WrongPasswordAndStatusFaults) {
  struct Case {
    std::string join;
    std::string password;
    int state;  // -1: no status at all
  };
  // A wrong password ends in state 1, not joined. Stuck reports 2, joining, both at once and when
  // asked. Silent answers neither.
  const Case cases[] = {
      {"", "wrong", 1},
      {"stuck", "kestrel-lab", 2},
      {"silent", "kestrel-lab", -1},
  };
  for (const auto& c : cases) {
    Phone& ph = Start([&](SimOptions& o) { o.wifiSetup.join = c.join; });
    ASSERT_TRUE(ph.Negotiate());
    ph.Send(kData, kStationSSID, "Kestrel Lab", true);
    ph.Send(kData, kStationPassword, c.password, true);
    ph.Send(kControl, kConnectWifi, "", false);
    auto s = ph.NextPacket(500ms);
    if (c.state < 0) {
      EXPECT_FALSE(s.has_value()) << c.join;
      ph.Send(kControl, kGetWifiStatus, "", false);
      EXPECT_FALSE(ph.NextPacket(200ms).has_value()) << c.join;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.join;
    EXPECT_EQ(s->data[1], c.state) << c.join;
    ph.Send(kControl, kGetWifiStatus, "", false);
    s = ph.NextPacket();
    ASSERT_TRUE(s.has_value()) << c.join;
    EXPECT_EQ(s->data[1], c.state) << c.join;
  }
}

TEST_F(WifiSetupTest, DeviceErrors) {
  // Out of order: the device expects sequence 0 first.
  Phone& ph = Start();
  // skip spends sequence 0, so the frame written carries 1 while the device expects 0, and the
  // answer is error 0.
  Framer skip;
  skip.Frames(kControl, kGetWifiStatus, "", false);
  EXPECT_TRUE(ph.Write(skip.Frames(kControl, kGetWifiStatus, "", false)[0]));
  EXPECT_EQ(NextError(), 0);

  // Credentials in the clear after the secure channel exists.
  Start();
  ASSERT_TRUE(phone_->Negotiate());
  // Sending plain data after security mode 3 gives decrypt error 2, and the SSID is not stored.
  phone_->Send(kData, kStationSSID, "Kestrel Lab", false);
  EXPECT_EQ(NextError(), 2);
  EXPECT_FALSE(Record().contains("ssid"));

  // A frame whose checksum is wrong.
  Start();
  ASSERT_TRUE(phone_->Negotiate());
  auto f = phone_->framer_.Frames(kData, kStationSSID, "Kestrel Lab", true)[0];
  // Flipping a bit of the last byte, the checksum trailer, gives checksum error 1.
  f.back() ^= 1;
  EXPECT_TRUE(phone_->Write(f));
  EXPECT_EQ(NextError(), 1);

  // Encrypted data before any key.
  Start();
  // The device has no key yet, so its framer refuses the encrypted frame with error 2.
  Framer early;
  early.key = "0123456789abcdef";
  EXPECT_TRUE(phone_->Write(early.Frames(kData, kStationSSID, "x", true)[0]));
  EXPECT_EQ(NextError(), 2);

  // Public keys that would force a known secret are refused.
  for (const std::string& key : {std::string("\x01"), MinusOne(Prime()), std::string("\x00", 1)}) {
    Start();
    EXPECT_FALSE(phone_->Offer(key).has_value());
    // Each key is refused with read-param error 7, and no public key comes back.
    EXPECT_EQ(Record().value("errorsSent", base::Json::array()).back(), 7);
  }
}

// Frames a device refuses on the secure channel, with the error it answers.
TEST_F(WifiSetupTest, RefusesMalformedFrames) {
  using Frames = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<Frames(Framer&)> frames;  // plain frames at MTU 23 unless said
    int error;                              // -2: no error
  };
  const Case cases[] = {
      {"a later fragment carrying the total",
       [](Framer& f) {
         auto fr = f.Frames(kControl, kGetWifiList, std::string(40, 'x'), false);
         // 40 bytes at MTU 23 go as 14, 14 and 12. The second frame should carry 26 remaining, so
         // 40 is wrong.
         fr[1][4] = 40;  // 26 remain
         return Frames{fr[0], fr[1]};
       },
       kDataFormatError},
      {"a last frame shorter than announced",
       [](Framer& f) {
         auto fr = f.Frames(kControl, kGetWifiList, std::string(20, 'x'), false);
         // 20 bytes go as 14 and 6. Shortening the last frame by one byte leaves the packet short
         // of its announced total.
         fr[1][3] = char(fr[1][3] - 1);
         fr[1].pop_back();
         return fr;
       },
       kDataFormatError},
      {"a fragment of one byte",
       [](Framer& f) {
         auto fr = f.Frames(kControl, kGetWifiList, std::string(20, 'x'), false);
         // A single byte cannot hold the two-byte total that a first fragment carries.
         fr[0][3] = 1;
         fr[0].resize(5);
         return Frames{fr[0]};
       },
       kDataFormatError},
      {"an encrypted control frame",
       [](Framer& f) { return f.Frames(kControl, kGetWifiStatus, "", true); }, 2},
      {"a security mode without its checksum",
       [](Framer& f) { return f.Frames(kControl, kSetSecurityMode, "\x03", false); }, 1},
      {"a well-formed packet in three frames",
       [](Framer& f) { return f.Frames(kControl, kGetWifiList, std::string(40, 'x'), false); }, -2},
  };
  for (const auto& c : cases) {
    Phone& ph = Start();
    ASSERT_TRUE(ph.Negotiate()) << c.name;
    // Negotiation ran at MTU 128. The malformed frames are built at 23 in the same framer, so
    // their sequence numbers continue.
    ph.framer_.mtu = 23;
    for (const auto& f : c.frames(ph.framer_)) EXPECT_TRUE(ph.Write(f)) << c.name;
    // For the well-formed case, the next packet is the Wi-Fi list rather than an error, so
    // NextError gives -2.
    EXPECT_EQ(NextError(), c.error) << c.name;
  }
}

TEST_F(WifiSetupTest, ErrorSwitchAnswersEachStep) {
  struct Case {
    std::string step;
    int code;
  };
  // Code 42 passes through unchanged, and -1 sends an empty error. For negotiate, the error takes
  // the place of the device's key, so Offer fails.
  for (const Case& c : {Case{"negotiate", 6}, Case{"scan", 11}, Case{"ssid", 9},
                        Case{"password", 2}, Case{"connect", 42}, Case{"scan", -1}}) {
    Phone& ph = Start([&](SimOptions& o) {
      o.wifiSetup.errorOn = c.step;
      o.wifiSetup.errorCode = c.code;
    });
    if (c.step == "negotiate") {
      EXPECT_FALSE(ph.Offer(ModExp("\x02", "\x05", Prime())).has_value());
      EXPECT_EQ(Record()["errorsSent"].back(), 6);
      continue;
    }
    ASSERT_TRUE(ph.Negotiate());
    ph.Send(kControl, kGetWifiList, "", false);
    // Unless the scan is the faulted step, the list reply is read off first, so that the next
    // packet is the step's error.
    if (c.step != "scan") ph.NextPacket();
    ph.Send(kData, kStationSSID, "Kestrel Lab", true);
    ph.Send(kData, kStationPassword, "kestrel-lab", true);
    ph.Send(kControl, kConnectWifi, "", false);
    EXPECT_EQ(NextError(), c.code) << c.step;
  }
}

TEST_F(WifiSetupTest, KeyAndChecksumFaults) {
  struct Case {
    std::string fault;
    std::string key;  // minimal big-endian
  };
  for (const Case& c :
       {Case{"zero", ""}, Case{"one", "\x01"}, Case{"pMinus1", MinusOne(Prime())}}) {
    Phone& ph = Start([&](SimOptions& o) { o.wifiSetup.publicKey = c.fault; });
    std::string secret = "\x33";
    // Whatever the fault, the reply is padded to 128 bytes, the prime's length, and its minimal
    // form is the forced key.
    auto theirs = ph.Offer(ModExp("\x02", secret, Prime()));
    ASSERT_TRUE(theirs.has_value()) << c.fault;
    EXPECT_EQ(theirs->size(), 128u);
    EXPECT_EQ(Minimal(*theirs), c.key) << c.fault;
  }

  Phone& silent = Start([](SimOptions& o) { o.wifiSetup.noPublicKey = true; });
  // There is no reply at all, so Offer times out.
  EXPECT_FALSE(silent.Offer(ModExp("\x02", "\x05", Prime())).has_value());

  Phone& sum = Start([](SimOptions& o) { o.wifiSetup.badChecksum = true; });
  ASSERT_TRUE(sum.Negotiate());
  sum.Send(kControl, kGetWifiList, "", false);
  // The list reply fails the phone's checksum check.
  EXPECT_EQ(sum.Next().refusal, Refusal::kChecksum);

  Phone& quiet = Start([](SimOptions& o) { o.wifiSetup.noWifiList = true; });
  ASSERT_TRUE(quiet.Negotiate());
  quiet.Send(kControl, kGetWifiList, "", false);
  EXPECT_FALSE(quiet.NextPacket(200ms).has_value());
}

TEST_F(WifiSetupTest, DropsTheLinkAtAStep) {
  Phone& ph = Start([](SimOptions& o) { o.wifiSetup.dropAt = "password"; });
  ASSERT_TRUE(ph.Negotiate());
  ph.Send(kData, kStationSSID, "Kestrel Lab", true);
  // The SSID step passes, the link drops on the password frames, and a later write then fails.
  EXPECT_FALSE(ph.link_.gone->load());
  for (const auto& f : ph.framer_.Frames(kData, kStationPassword, "kestrel-lab", true)) ph.Write(f);
  EXPECT_TRUE(ph.link_.gone->load());
  EXPECT_FALSE(ph.Write(ph.framer_.Frames(kControl, kConnectWifi, "", false)[0]));
}

}  // namespace
}  // namespace ble::sim
