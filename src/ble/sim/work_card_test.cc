/*
 * Tests the simulated work card end to end over a simulated radio link. It checks the identity
 * record, advertising, configuration frames, picture and tune streams, install mode and the fault
 * switches in `SimOptions`. Helpers build real PNG and JPEG bytes with zlib, wrap payloads in
 * frames, and split streams into BEGIN, DATA and END frames. The fixture's `Start` builds a fresh
 * radio, connects and subscribes to the notify characteristic. `Send` then writes frames, and
 * `Outcome` reads the next final reply from the shared `Inbox`.
 */
#include <zlib.h>

#include "base/crypto.h"
#include "base/file.h"
#include "ble/sim/kestrel.h"
#include "ble/sim/pictures.h"
#include "ble/sim/sim_test_util.h"

namespace ble::sim {
namespace {

using namespace testutil;
using testsupport::TempDir;
using testsupport::WaitFor;

const std::string kAddress = "5A:1E:00:00:00:03";
// Characteristic UUIDs are this prefix plus two hex digits, which fill its last group out to
// twelve.
const std::string kCard = "56454c41-4341-5244-0000-0000000000";
const std::string kService = kCard + "00";
const std::string kCommand = kCard + "10";
const std::string kNotify = kCard + "11";
const std::string kIdentity = kCard + "12";

// Four bytes, most significant first, the byte order PNG uses for chunk lengths and CRCs; BE32(13)
// gives 00 00 00 0D.
std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The length field counts only `data`, while the CRC covers the type and the data together.
std::string Chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  return BE32(uint32_t(data.size())) + body + BE32(uint32_t(crc));
}

// The avatar in the stored form the firmware reads.
std::string AvatarPNG(int width = 96, int height = 156, bool stored = true) {
  const uint8_t fill = 0x40;
  std::string rows;
  // Each row is a filter byte of 0 followed by three bytes per pixel, all set to one shade. The
  // shade differs from row to row (fill + y).
  for (int y = 0; y < height; y++) {
    rows.push_back(0);
    rows.append(size_t(width) * 3, char(fill + y));
  }
  // The Adler-32 of the uncompressed rows, appended big-endian after the block as the zlib
  // trailer.
  uLong adler = adler32(1, reinterpret_cast<const Bytef*>(rows.data()), uInt(rows.size()));
  // A stored block's length has only 16 bits, so only pictures whose rows total at most 65535
  // bytes fit. The default 96x156 gives 156 × (1 + 288) = 45084 bytes.
  uint16_t len = uint16_t(rows.size());
  // A two-byte zlib header, a byte opening a final stored block, then LEN in little-endian order
  // and its ones' complement.
  std::string z = {'\x78',
                   '\x01',
                   '\x01',
                   char(len & 0xFF),
                   char(len >> 8),
                   char(~len & 0xFF),
                   char((~len >> 8) & 0xFF)};
  z += rows + BE32(uint32_t(adler));
  // When `stored` is false, the whole stream is replaced by compress2 output at level 9, so the
  // data is compressed and no longer in stored form.
  if (!stored) {
    uLongf size = compressBound(uLong(rows.size()));
    z.assign(size, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size,
              reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()), 9);
    z.resize(size);
  }
  std::string ihdr = BE32(width) + BE32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // With the defaults the result is 8 + 25 (IHDR) + 45107 (IDAT holding 7 + 45084 + 4 bytes) + 12
  // (IEND) = 45152 bytes.
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", z) +
         Chunk("IEND", "");
}

// The structure of a JPEG: start, a frame header of `sof`, a scan and the end.
std::string JPEG(int width = 240, int height = 320, uint8_t sof = 0xC0, size_t scanBytes = 600) {
  std::string j = "\xff\xd8";
  j += std::string("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  // The frame header's marker byte is `sof`, and it carries the height and then the width, each
  // big-endian.
  j += {'\xff',
        char(sof),
        0,
        17,
        8,
        char(height >> 8),
        char(height),
        char(width >> 8),
        char(width),
        3,
        1,
        0x22,
        0,
        2,
        0x11,
        1,
        3,
        0x11,
        1};
  j += std::string("\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 14);
  // Filler bytes of 0x55 are never 0xFF, so no marker can appear inside the scan. With the
  // defaults the whole JPEG is 53 header bytes + 600 + 2 = 655 bytes.
  j += std::string(scanBytes, '\x55');
  j += "\xff\xd9";
  return j;
}

// A frame is 0x01, the type, the payload length as 16-bit little-endian, then the payload;
// Frame(9, "x") is 01 09 01 00 'x'.
std::string Frame(uint8_t type, const std::string& payload) {
  return std::string{'\x01', char(type), char(payload.size() & 0xFF), char(payload.size() >> 8)} +
         payload;
}

// BEGIN, DATA of up to 220 bytes, END.
std::vector<std::string> StreamFrames(uint8_t type, const std::string& content) {
  std::string total;
  // BEGIN carries the content size in little-endian order: four bytes for pictures (type 2), two
  // bytes for any other type.
  for (int i = 0; i < (type == 2 ? 4 : 2); i++) total.push_back(char(content.size() >> (8 * i)));
  std::vector<std::string> frames = {Frame(type, '\x00' + total)};
  // The 45152-byte avatar gives 206 DATA frames, the last one holding 52 bytes. Each frame is at
  // most 4 + 1 + 220 = 225 bytes, under Send's default 240.
  for (size_t at = 0; at < content.size(); at += 220) {
    frames.push_back(Frame(type, '\x01' + content.substr(at, 220)));
  }
  frames.push_back(Frame(type, "\x02"));
  return frames;
}

class WorkCardTest : public ::testing::Test {
 protected:
  // Can be called several times within one test; each call replaces the radio and the link with
  // new ones built from `adjust`.
  void Start(const std::function<void(SimOptions&)>& adjust = nullptr) {
    SimOptions o = FastOptions(dir_.path());
    if (adjust) adjust(o);
    radio_ = NewSimRadio(o);
    auto l = Connect(*radio_, kAddress);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    link_ = std::move(*l);
    // Drops replies left over from the previous radio, so they are not read as answers to this
    // one.
    replies_.Clear();
    ASSERT_TRUE(link_.p->Subscribe(kService, kNotify, replies_.Fn()));
  }

  // Writes of at most `size` bytes that never span two frames; false once a
  // write fails.
  bool Send(const std::vector<std::string>& frames, size_t size = 240) {
    for (const auto& f : frames) {
      for (size_t at = 0; at < f.size(); at += size) {
        if (!link_.p->Write(kService, kCommand, f.substr(at, size))) return false;
      }
    }
    return true;
  }

  // The first final reply to frames of `type`, passing over
  // acknowledgements and other types' replies as the client does.
  std::string Outcome(uint8_t type, std::chrono::milliseconds within = 2000ms) {
    // `within` bounds the wait for each reply, not the whole search, so a stream of other replies
    // can make the call last longer.
    while (auto r = replies_.Next(within)) {
      // Status 0 is an acknowledgement and never a final reply.
      if (r->size() < 2 || (*r)[1] == 0) continue;
      // Type 0 replies are frame-layer errors, so they end the search whatever type was sent.
      if ((*r)[0] == type || (*r)[0] == 0) return *r;
    }
    return "none";
  }

  std::string Config(const std::string& json) {
    EXPECT_TRUE(Send({Frame(1, json)}));
    return Outcome(1);
  }

  Inbox replies_;  // outlives the radio whose threads fill it
  TempDir dir_;
  std::unique_ptr<SimRadio> radio_;
  TestLink link_;
};

// An expected reply: the frame type, then the status.
std::string R(uint8_t type, uint8_t status) { return {char(type), char(status)}; }

TEST_F(WorkCardTest, IdentityRecordAndItsFaults) {
  Start();
  // The record is 72 bytes: version, a second byte, the serial at offset 2 and the hardware string
  // at offset 58, each NUL-terminated.
  auto id = link_.p->Read(kService, kIdentity);
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(id->size(), 72u);
  EXPECT_EQ((*id)[0], 1);
  EXPECT_EQ((*id)[1], 1);
  EXPECT_EQ(std::string(id->c_str() + 2), "A1:B2:C3:D4:E5:F6");
  EXPECT_EQ(std::string(id->c_str() + 58), "HW1.1");

  struct Case {
    std::string fault;
    size_t size;
    int version;
    bool serial;
  };
  for (const Case& c :
       {Case{"short", 40, 1, true}, Case{"version", 72, 2, true}, Case{"noSerial", 72, 1, false}}) {
    Start([&](SimOptions& o) { o.workCard.identity = c.fault; });
    auto r = link_.p->Read(kService, kIdentity);
    ASSERT_TRUE(r.has_value()) << c.fault;
    EXPECT_EQ(r->size(), c.size) << c.fault;
    EXPECT_EQ((*r)[0], c.version) << c.fault;
    EXPECT_EQ((*r)[2] != 0, c.serial) << c.fault;
  }
  // This fault makes the read itself fail.
  Start([](SimOptions& o) { o.workCard.identity = "missing"; });
  EXPECT_FALSE(link_.p->Read(kService, kIdentity).has_value());
}

TEST_F(WorkCardTest, AdvertisesItsSerialAloneWhenAsked) {
  // Checks only what is heard on a scan: the serial without colons as the name, and no services.
  SimOptions o = FastOptions();
  o.workCard.advertSerialOnly = true;
  radio_ = NewSimRadio(o);
  auto a = Heard(*radio_, kAddress);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->name, "A1B2C3D4E5F6");
  EXPECT_TRUE(a->services.empty());
}

TEST_F(WorkCardTest, ConfigurationChecks) {
  struct Case {
    std::string json;
    uint8_t status;
  };
  // 0x01 accepts; the other statuses name the refusal. A 48-byte nickname or intro is refused with
  // 0x15, while the 12-byte UTF-8 intro passes.
  const Case cases[] = {
      {R"({"time":1765900000})", 0x01},
      {R"({"nickname":"Ada","title":"Engineer","intro":"你好世界"})", 0x01},
      {R"({"sleep_min":5,"volume":80})", 0x01},
      {R"({"volume":101})", 0x13},
      {R"({"nickname":")" + std::string(48, 'n') + R"("})", 0x15},
      {R"({"intro":"一二三四五六七八九十一二三四五六"})", 0x15},  // 48 bytes
      {R"({"img_mode":"tiled"})", 0x13},
      {R"({"color":"red"})", 0x14},
      {R"({})", 0x14},
      {R"([1,2])", 0x13},
      {R"({"nickname":)", 0x13},
  };
  Start();
  // All cases share one connection, so accepted fields accumulate; the refused volume of 101
  // leaves the earlier 80 in place.
  for (const auto& c : cases) EXPECT_EQ(Config(c.json), R(1, c.status)) << c.json;
  auto config = radio_->Results("workcard")["workcard"]["config"];
  EXPECT_EQ(config["nickname"], "Ada");
  EXPECT_EQ(config["intro"], "你好世界");
  EXPECT_EQ(config["volume"], 80);
  EXPECT_EQ(config["time"], 1765900000);
  // The same record is written to workcard.json in the temp folder.
  auto file = base::ReadFile(dir_ / "workcard.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*base::DecodeJSON(*file))["workcard"]["config"]["title"], "Engineer");
}

TEST_F(WorkCardTest, FirmwareVariants) {
  // Without a clock field the time alone is no valid field.
  Start([](SimOptions& o) { o.workCard.clock = false; });
  EXPECT_EQ(Config(R"({"time":1765900000})"), R(1, 0x14));
  EXPECT_EQ(Config(R"({"time":1765900000,"volume":3})"), R(1, 0x01));

  // The vela variant accepts avatar-08 and a "name" field, refuses avatar-09 and "title", takes a
  // JPEG stream and refuses the PNG with 0x18.
  Start([](SimOptions& o) { o.workCard.vela = true; });
  EXPECT_EQ(Config(R"({"avatar_name":"avatar-08"})"), R(1, 0x01));
  EXPECT_EQ(Config(R"({"avatar_name":"avatar-09"})"), R(1, 0x1d));
  EXPECT_EQ(Config(R"({"name":"Ada"})"), R(1, 0x01));
  EXPECT_EQ(Config(R"({"title":"Engineer"})"), R(1, 0x14));
  EXPECT_TRUE(Send(StreamFrames(2, JPEG())));
  EXPECT_EQ(Outcome(2), R(2, 0x01));
  EXPECT_TRUE(Send(StreamFrames(2, AvatarPNG())));
  EXPECT_EQ(Outcome(2), R(2, 0x18));
  EXPECT_TRUE(radio_->Results("workcard")["workcard"].contains("fullscreen"));
}

TEST_F(WorkCardTest, FramesSplitAcrossWritesAndFrameLayerErrors) {
  Start();
  // The frame is 4 + 55 bytes, sent as writes of 20, 20 and 19 bytes that must be joined again.
  EXPECT_TRUE(Send({Frame(1, R"({"nickname":")" + std::string(40, 'x') + R"("})")}, 20));
  EXPECT_EQ(Outcome(1), R(1, 0x01));
  // A first byte of 0x02 instead of 0x01 is a frame-layer error, reported under type 0.
  EXPECT_TRUE(Send({"\x02\x01\x02\x00{}"}));
  EXPECT_EQ(Outcome(1), R(0, 0x10));
  EXPECT_TRUE(Send({std::string("\x01\x01\x01\x01", 4)}));  // 257 bytes announced
  EXPECT_EQ(Outcome(1), R(0, 0x15));
  // An unknown type is answered under its own type.
  EXPECT_TRUE(Send({Frame(9, "x")}));
  EXPECT_EQ(Outcome(9), R(9, 0x18));
}

TEST_F(WorkCardTest, AFrameStartsAtAWrite) {
  Start();
  std::string a = Frame(1, R"({"volume":3})"), b = Frame(1, R"({"volume":4})");
  // Two frames in one write, and a frame whose last write runs into the next.
  const std::vector<std::string> cases[] = {{a + b},
                                            {a.substr(0, 10), a.substr(10) + b.substr(0, 5)}};
  // Both cases must be refused as a whole, with no config recorded, before a frame that starts a
  // write is accepted again below.
  for (const auto& writes : cases) {
    for (const auto& w : writes) ASSERT_TRUE(link_.p->Write(kService, kCommand, w));
    EXPECT_EQ(Outcome(1), R(0, 0x10)) << writes.size() << " writes";
    EXPECT_FALSE(radio_->Results("workcard")["workcard"].contains("config"));
  }
  EXPECT_EQ(Config(R"({"volume":4})"), R(1, 0x01));
}

TEST_F(WorkCardTest, StreamStepsAreAcknowledgedAndAPictureReportsItsMode) {
  Start();
  ASSERT_TRUE(Send(StreamFrames(2, AvatarPNG())));
  std::vector<std::string> want = {R(2, 0x00), R(1, 0x01)};  // BEGIN, and the picture mode
  want.insert(want.end(), 206, R(2, 0x00));                  // each DATA frame
  want.push_back(R(2, 0x01));
  std::vector<std::string> got;
  // Reads raw replies rather than using Outcome, so that every acknowledgement is counted in
  // order.
  while (got.size() < want.size()) {
    auto r = replies_.Next();
    if (!r) break;
    got.push_back(*r);
  }
  EXPECT_EQ(got, want);

  ASSERT_TRUE(Send(StreamFrames(3, "a:")));
  // A two-byte tune gives a BEGIN acknowledgement, one DATA acknowledgement and the final reply.
  for (const auto& r : {R(3, 0x00), R(3, 0x00), R(3, 0x01)}) EXPECT_EQ(replies_.Next(), r);
}

TEST_F(WorkCardTest, PictureChecks) {
  std::string good = AvatarPNG();
  ASSERT_EQ(good.size(), 45152u);
  std::string badCrc = good;
  // Offset 40 is the last byte of the IDAT chunk's type (8 + 25 + 4 + 3), so its CRC no longer
  // matches.
  badCrc[40] ^= 1;
  struct Case {
    const char* name;
    std::string mode;
    std::string picture;
    uint8_t status;
  };
  const Case cases[] = {
      {"avatar", "avatar", good, 0x01},
      {"avatar with a broken chunk", "avatar", badCrc, 0x17},
      {"avatar of another size", "avatar", AvatarPNG(96, 150), 0x19},
      {"avatar not stored", "avatar", AvatarPNG(96, 156, false), 0x19},
      {"JPEG as the avatar", "avatar", JPEG(), 0x19},
      {"screen", "fullscreen", JPEG(), 0x01},
      {"progressive screen", "fullscreen", JPEG(240, 320, 0xC2), 0x19},
      {"screen of another size", "fullscreen", JPEG(320, 240), 0x19},
      {"screen cut short", "fullscreen", JPEG().substr(0, 500), 0x17},
      {"PNG as the screen", "fullscreen", good, 0x19},
  };
  Start();
  for (const auto& c : cases) {
    // Each case first sets the picture mode, which must itself be accepted.
    ASSERT_EQ(Config(R"({"img_mode":")" + c.mode + R"("})"), R(1, 1)) << c.name;
    EXPECT_TRUE(Send(StreamFrames(2, c.picture)));
    EXPECT_EQ(Outcome(2), R(2, c.status)) << c.name;
  }
  auto rec = radio_->Results("workcard")["workcard"];
  // The record and the saved file still hold the first, good avatar, so none of the refused
  // avatars replaced them.
  EXPECT_EQ(rec["avatar"]["sha256"], base::HexEncode(base::Sha256(good)));
  auto saved = base::ReadFile(dir_ / "workcard-avatar.png");
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(*saved == good);
  EXPECT_TRUE(base::ReadFile(dir_ / "workcard-fullscreen.jpg").has_value());
}

TEST_F(WorkCardTest, StreamSteps) {
  Start();
  std::string pic = JPEG();
  auto frames = StreamFrames(2, pic);
  // frames[1] is the first DATA frame.
  EXPECT_TRUE(Send({frames[1]}));  // data before begin
  EXPECT_EQ(Outcome(2), R(2, 0x12));
  // BEGIN announces the whole picture, but END follows after one DATA frame, so BEGIN is
  // acknowledged and END refused.
  EXPECT_TRUE(Send({frames[0], frames[1], frames.back()}));  // end before the whole picture
  EXPECT_EQ(replies_.Next(), R(2, 0x00));
  EXPECT_EQ(Outcome(2), R(2, 0x1a));
  // The refusal comes at BEGIN, from the announced size alone.
  EXPECT_TRUE(Send({Frame(2, std::string("\x00\x01\xf0\x01\x00", 5))}));  // 127 KiB + 1
  EXPECT_EQ(Outcome(2), R(2, 0x15));
}

TEST_F(WorkCardTest, Tunes) {
  struct Case {
    std::string text;
    uint8_t status;
    std::string saved;
  };
  const Case cases[] = {
      {"  Boot:d=4,o=5,b=120:c,e,g,c6  ", 0x01, "Boot:d=4,o=5,b=120:c,e,g,c6"},
      {"a:", 0x01, ""},
      {"no tune here", 0x13, ""},
      {"x:d=4:" + std::string(1100, 'c'), 0x15, ""},
  };
  Start();
  for (const auto& c : cases) {
    EXPECT_TRUE(Send(StreamFrames(3, c.text)));
    EXPECT_EQ(Outcome(3), R(3, c.status)) << c.text;
    // The score is checked only for accepted tunes.
    if (c.status == 1) {
      EXPECT_EQ(radio_->Results("workcard")["workcard"]["score"], c.saved);
    }
  }
}

TEST_F(WorkCardTest, EntersInstallModeAndComesBack) {
  Start();
  EXPECT_TRUE(Send({Frame(7, "\x01")}));
  EXPECT_EQ(Outcome(7), R(7, 0x01));
  // The link drops, and the device then advertises under the installer name with one 16-bit
  // service.
  EXPECT_TRUE(WaitFor([&] { return link_.gone->load(); }, 5s));
  EXPECT_TRUE(WaitFor(
      [&] {
        auto a = Heard(*radio_, kAddress);
        return a && a->name == "KESTREL-OTA-A1B2C3D4E5F6";
      },
      5s));
  auto a = Heard(*radio_, kAddress);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->services, std::vector<std::string>{Uuid16(0xfff0)});

  // Leaving install mode brings the work card back.
  auto l = Connect(*radio_, kAddress);
  ASSERT_TRUE(l.has_value());
  // Writing 0x04 to fff1 on the installer link leaves install mode.
  ASSERT_TRUE(l->p->Write(Uuid16(0xfff0), Uuid16(0xfff1), "\x04"));
  EXPECT_TRUE(WaitFor([&] { return radio_->CurrentMode("workcard") == Mode::kWorkCard; }, 5s));

  // Send stops at the first failed write and returns false.
  EXPECT_FALSE(Send({Frame(7, "\x02")}));  // the old link is gone
}

TEST_F(WorkCardTest, FaultSwitches) {
  // Every status the firmware knows, as the end of a profile sync.
  for (int status = 0x10; status <= 0x1d; status++) {
    Start([&](SimOptions& o) { o.workCard.status[1] = status; });
    EXPECT_EQ(Config(R"({"nickname":"Ada"})"), R(1, uint8_t(status)));
  }
  // status[2] changes only the final reply of a picture stream; its BEGIN is still acknowledged.
  Start([](SimOptions& o) { o.workCard.status[2] = 0x1b; });
  EXPECT_TRUE(Send(StreamFrames(2, AvatarPNG())));
  EXPECT_EQ(replies_.Next(), R(2, 0x00));
  EXPECT_EQ(Outcome(2), R(2, 0x1b));

  // With no reply at all, Outcome times out and returns "none".
  Start([](SimOptions& o) { o.workCard.noReply = {1}; });
  EXPECT_EQ(Config(R"({"nickname":"Ada"})"), "none");

  // ackOnly acknowledges the frame but never acts on it, so the mode stays the work card.
  Start([](SimOptions& o) { o.workCard.ackOnly = {7}; });
  EXPECT_TRUE(Send({Frame(7, "\x01")}));
  EXPECT_EQ(replies_.Next(), R(7, 0x00));
  EXPECT_EQ(Outcome(7, 300ms), "none");
  EXPECT_EQ(radio_->CurrentMode("workcard"), Mode::kWorkCard);

  // The link drops after three chunks, so a later write fails mid-stream.
  Start([](SimOptions& o) { o.workCard.dropAfterChunks = 3; });
  EXPECT_FALSE(Send(StreamFrames(2, AvatarPNG())));
  EXPECT_TRUE(link_.gone->load());
}

}  // namespace
}  // namespace ble::sim
