/*
 * Tests the base library: errors and results, JSON encoding, writing and decoding, time formats,
 * cancellable contexts, digests and encodings, atomic file writes, ASCII string helpers, URLs and
 * origins, and the HTTP client's redirect rule. Most tests are tables of cases checked in a loop,
 * with the input streamed into each failure message so a failing row names itself. The redirect
 * test runs a loopback httplib server on its own thread and counts the visits to its target, so a
 * refused redirect is shown never to reach it.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "support/process.h"

namespace base {
namespace {

// Codes for these tests only; Is and CodeOf are checked against them.
inline constexpr Code kTestGone{"test.gone"};
inline constexpr Code kTestOuter{"test.outer"};

// Wrap prefixes each message with its context, joined by ": ", and gives the wrapper no code of
// its own. CodeOf, Is and Data still reach the inner error's code and payload through two levels
// of wrapping.
TEST(Error, WrapKeepsCodeAndData) {
  struct Detail {
    int status;
  };
  Error inner = Error(kTestGone, "device gone").WithData(Detail{7});
  Error outer = Error::Wrap("write flash", Error::Wrap("block 3", inner));
  EXPECT_EQ(outer.text(), "write flash: block 3: device gone");
  EXPECT_TRUE(outer.Is(kTestGone));
  EXPECT_EQ(CodeOf(outer), kTestGone);
  EXPECT_TRUE(outer.code().empty());
  ASSERT_NE(outer.Data<Detail>(), nullptr);
  EXPECT_EQ(outer.Data<Detail>()->status, 7);
  EXPECT_FALSE(Error("other").Is(kTestGone));
  // A default, empty Code matches nothing, not even an error that carries no code.
  EXPECT_FALSE(Error("uncoded").Is(Code()));
  EXPECT_TRUE(CodeOf(Error("uncoded")).empty());
  // The outermost code names the failure; inner codes stay testable.
  Error recoded = Error::Wrap("job", inner).WithCode(kTestOuter);
  EXPECT_EQ(CodeOf(recoded), kTestOuter);
  EXPECT_TRUE(recoded.Is(kTestGone));
}

// Fails on odd input, so Quarter(6) fails at its second halving: 6 gives 3, which is odd.
Result<int> Half(int n) {
  if (n % 2) return Fail(kTestGone, "odd");
  return n / 2;
}

Result<int> Quarter(int n) {
  // On failure ASSIGN_OR_RETURN returns the error from Quarter; otherwise it binds the value, so 8
  // gives 4 and then 2.
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN(auto quarter, Half(half));
  return quarter;
}

TEST(Error, AssignOrReturn) {
  EXPECT_EQ(Quarter(8).value(), 2);
  ASSERT_FALSE(Quarter(6));
  EXPECT_EQ(CodeOf(Quarter(6).error()), kTestGone);
}

TEST(Json, EncodesLikeTheConventions) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {Json("<b>&"), R"("\u003cb\u003e\u0026")"},
      {Json("a\"\\\n\x01"), R"("a\"\\\n\u0001")"},
      {Json(std::string("ok\xff")), R"("ok\ufffd")"},
      {Json("\u2028"), R"("\u2028")"},
      {Json("汉字"), "\"汉字\""},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json(1.5), "1.5"},
      {Json(1e21), "1e+21"},
      {Json(int64_t{-3}), "-3"},
      {Json(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.value), c.want);
  Json rec = Json::object();
  rec["z"] = 1;
  rec["a"] = Json::array({1, 2});
  EXPECT_EQ(EncodeJSON(rec), R"({"z":1,"a":[1,2]})");
  // With indent 2 each member and element goes on its own line, two spaces deeper per level, and
  // the key is followed by ": ".
  EXPECT_EQ(EncodeJSON(rec, 2), "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
  JsonMap m;
  m["b"] = 1;
  m["a"] = 2;
  m["B"] = 3;
  // Json objects keep insertion order (z before a), while JsonMap sorts its keys bytewise, so
  // uppercase B comes first.
  EXPECT_EQ(EncodeJSON(m), R"({"B":3,"a":2,"b":1})");
}

// The writer must give the encoder's text, compact and indented, at the top
// level and as a member of a deeper value.
TEST(Json, WriterWritesAsTheEncoderDoes) {
  // The same calls serve both indents and the nested case, so only the writer's settings vary
  // between the comparisons.
  auto write = [](JsonWriter& w) {
    w.BeginObject();
    w.Key("s");
    w.String("<b>&\n\xff");
    w.Key("empty");
    w.BeginArray();
    w.EndArray();
    w.Key("none");
    w.BeginObject();
    w.EndObject();
    w.Key("list");
    w.BeginArray();
    // The most negative 64-bit integer, written as -max - 1 because its magnitude has no positive
    // literal.
    w.Int(-9223372036854775807 - 1);
    w.Bool(false);
    w.BeginObject();
    w.Key("k");
    w.Bool(true);
    w.EndObject();
    w.EndArray();
    w.EndObject();
  };
  Json same = Json::object();
  same["s"] = std::string("<b>&\n\xff");
  same["empty"] = Json::array();
  same["none"] = Json::object();
  same["list"] =
      Json::array({int64_t{-9223372036854775807 - 1}, false, Json::object({{"k", true}})});
  // -1 gives the compact form and 2 the indented one.
  for (int indent : {-1, 2}) {
    std::string out;
    JsonWriter w(out, indent);
    write(w);
    EXPECT_EQ(out, EncodeJSON(same, indent)) << indent;
  }
  // As the member of an array at the top level of an indented value.
  std::string whole = EncodeJSON(Json::object({{"a", Json::array({same})}}), 2);
  std::string member;
  // The third argument sets the writer two levels down, at the depth of an element of the array
  // under "a", so its inner lines match the encoder's indentation there.
  JsonWriter w(member, 2, 2);
  write(w);
  EXPECT_EQ(whole, "{\n  \"a\": [\n    " + member + "\n  ]\n}");
}

// DecodeJSON stops after the first complete value and ignores the rest, while empty or unfinished
// text fails. ReadField fails when the field has the wrong type, and succeeds without touching the
// target when the field is absent.
TEST(Json, DecodeReadsOnlyTheFirstValue) {
  auto v = DecodeJSON(R"( {"a":1} {"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(DecodeJSON(""));
  EXPECT_FALSE(DecodeJSON("{"));
  std::string s = "keep";
  EXPECT_FALSE(ReadField(Json::parse(R"({"slug":5})"), "slug", s));
  EXPECT_TRUE(ReadField(Json::parse(R"({"other":5})"), "slug", s));
  EXPECT_EQ(s, "keep");
}

// Decoding builds the value the library's own parser builds: field order,
// numbers of each kind, nesting, and a repeated key (its first place, its
// last value). Failures read as the parser's.
TEST(Json, DecodeBuildsWhatTheParserBuilds) {
  // Each text is re-encoded and compared with the library parser's result, so member order, number
  // kinds and repeated keys must all come out the same.
  const std::string texts[] = {
      R"({"z":1,"a":[true,false,null,-2,18446744073709551615,1.5e3,"s\u00e9"],"m":{}})",
      R"({"k":1,"j":{"x":[[],[{}]]},"k":2})",
      R"([1,{"b":{"c":{"d":"deep"}},"a":0},[]])",
      R"({"dup":{"a":1},"other":0,"dup":[2]})",
  };
  for (const auto& text : texts) {
    auto got = DecodeJSON(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(EncodeJSON(*got), EncodeJSON(Json::parse(text))) << text;
  }
  // A repeated key stays at its first position with its last value: k=1, j=0, k=2 encodes as k 2
  // followed by j 0.
  auto dup = DecodeJSON(R"({"k":1,"j":0,"k":2})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(EncodeJSON(*dup), R"({"k":2,"j":0})");
  // Each malformed text must fail with the "invalid JSON: " prefix and the parser's "syntax error"
  // wording.
  for (const std::string bad : {R"({"a":})", R"([1,2)", R"({"a" 1})", "[tru]"}) {
    auto got = DecodeJSON(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().text().starts_with("invalid JSON: ")) << got.error().text();
    EXPECT_NE(got.error().text().find("syntax error"), std::string::npos) << got.error().text();
  }
}

// Builds `depth` openers, then 1, then as many closers: Nested(2) is [[1]].
std::string Nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (size_t i = 0; i < depth; i++) s += open;
  s += "1";
  for (size_t i = 0; i < depth; i++) s += close;
  return s;
}

// Depth is bounded at kMaxJSONDepth levels, with arrays and objects counted alike. Brackets inside
// strings do not count, and nothing after the first value is examined, so deep text there passes.
// Even 400000 unterminated brackets must fail with the nesting message rather than some other
// error.
TEST(Json, DecodeBoundsNesting) {
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"at the bound", Nested(kMaxJSONDepth), true},
      {"one past the bound", Nested(kMaxJSONDepth + 1), false},
      {"far past the bound, unterminated", std::string(400000, '['), false},
      {"objects count too", Nested(kMaxJSONDepth + 1, "{\"k\":", "}"), false},
      {"brackets inside strings do not count",
       "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]", true},
      {"deep bytes after the first value are ignored", "{} " + std::string(2000, '['), true},
      {"a scalar first value", "7 " + std::string(2000, '['), true},
  };
  for (const auto& c : cases) {
    auto v = DecodeJSON(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    if (!c.ok && !v) {
      EXPECT_NE(v.error().text().find("nested deeper"), std::string::npos) << c.name;
    }
  }
}

// An 8 MiB unterminated string must fail with a message under 300 characters, so the error cannot
// quote the input back.
TEST(Json, DecodeFailuresStayShortForLargeBodies) {
  std::string text = "{\"pad\":\"" + std::string(8 << 20, 'x');  // never closed
  auto v = DecodeJSON(text);
  ASSERT_FALSE(v);
  EXPECT_LT(v.error().text().size(), 300u);
  EXPECT_TRUE(v.error().text().starts_with("invalid JSON: ")) << v.error().text();
}

// By default invalid UTF-8 fails the decode. With BadUtf8::kReplace, the 0xff byte and the 0xc3
// lead byte followed by a plain b each become one U+FFFD, and the valid é in the other field
// stays.
TEST(Json, DecodeReadsInvalidUtf8AsReplacementOnRequest) {
  std::string text =
      "{\"title\":\"a\xff\xc3"
      "b\",\"ok\":\"\xc3\xa9\"}";
  EXPECT_FALSE(DecodeJSON(text));
  auto v = DecodeJSON(text, BadUtf8::kReplace);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["title"], "a\uFFFD\uFFFDb");
  EXPECT_EQ((*v)["ok"], "\u00e9");
}

// An escape of half a surrogate pair names no character: on request it
// reads as U+FFFD like any other invalid text, and the rest of the value stays.
TEST(Json, DecodeReadsLoneSurrogateEscapesAsReplacementOnRequest) {
  // A high surrogate pairs only with a low one that follows it directly. In "two highs, then a
  // low", the first high is alone and becomes U+FFFD, while the next two form one character.
  struct Case {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"lone high", R"(["a\ud800b"])", "a\uFFFDb"},
      {"lone low", R"(["a\uDC00b"])", "a\uFFFDb"},
      {"high at the end", R"(["a\ud800"])", "a\uFFFD"},
      {"high before a letter escape", R"(["\ud800\u0041"])", "\uFFFDA"},
      {"two highs, then a low", R"(["\ud800\ud83d\ude00"])", "\uFFFD\U0001F600"},
      {"low then high", R"(["\udc00\ud800"])", "\uFFFD\uFFFD"},
      {"a pair stays", R"(["\ud83d\ude00"])", "\U0001F600"},
      {"an escaped backslash is no escape", R"(["\\ud800"])", "\\ud800"},
      {"a scalar", R"("x\ud800")", "x\uFFFD"},
  };
  // Arrays are unwrapped to their first element, so the array cases and the scalar case compare
  // alike.
  for (const auto& c : cases) {
    auto v = DecodeJSON(c.text, BadUtf8::kReplace);
    ASSERT_TRUE(v) << c.name << ": " << v.error().text();
    EXPECT_EQ(v->is_array() ? (*v)[0] : *v, c.want) << c.name;
  }
  // One bad title does not sink the record beside it.
  auto page = DecodeJSON(R"({"plays":[{"title":"\udfff"},{"title":"ok"}]})", BadUtf8::kReplace);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ((*page)["plays"][1]["title"], "ok");
  // Text of our own is still refused.
  EXPECT_FALSE(DecodeJSON(R"(["a\ud800b"])"));
}

// With true the seconds are read as UTC, so the offset is 0 in every case. The cases cover -1,
// which rolls back to the last second of 1969, a leap day, and the last second of 9999.
TEST(Time, CalendarTimeOfUtc) {
  struct Case {
    time_t secs;
    CalendarTime want;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59, 0}},
      {951782400, {2000, 2, 29, 0, 0, 0, 0}},
      {1700000000, {2023, 11, 14, 22, 13, 20, 0}},
      {253402300799, {9999, 12, 31, 23, 59, 59, 0}},
  };
  for (const auto& c : cases) {
    CalendarTime got = CalendarTimeOf(c.secs, true);
    EXPECT_EQ(
        std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second),
        std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second))
        << c.secs;
    EXPECT_EQ(got.offsetSeconds, 0);
  }
}

// kZeroTime formats as year 1 at midnight. With fractions on, 120 ms prints as .12 with the
// trailing zero dropped. Parsing the +08:00 form subtracts eight hours, so 06:13:20 there is the
// same instant as 22:13:20Z. A bare date without a time fails.
TEST(Time, RFC3339RoundTrip) {
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  Time t = Clock::from_time_t(1700000000) + std::chrono::milliseconds(120);
  EXPECT_EQ(FormatRFC3339(t, true), "2023-11-14T22:13:20.12Z");
  auto back = ParseRFC3339("2023-11-15T06:13:20.12+08:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z"), kZeroTime);
  EXPECT_FALSE(ParseRFC3339("2023-11-15"));
}

// Three layouts parse to the same instant: the usual HTTP date, a full weekday with a two-digit
// year, and the C asctime layout with a space-padded day.
TEST(Time, HTTPDates) {
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(Clock::to_time_t(*t), 784111777) << s;
  }
  EXPECT_FALSE(ParseHTTPDate("soon"));
}

// Cancelling the parent wakes the child's ten-second Sleep long before the child's one-hour
// timeout. Sleep returns false and the child's error is kCanceled. A context derived after the
// cancel is done at once.
TEST(Context, CancelReachesDescendantsAndWakesSleepers) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithTimeout(parent, std::chrono::hours(1));
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  EXPECT_FALSE(child.Sleep(std::chrono::seconds(10)));
  t.join();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  auto [late, c2] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  // The cancel functions are unused: the parent's cancel is what is tested.
  (void)cancelChild;
  (void)c2;
}

// A 10 ms deadline ends a 5 s sleep with kDeadlineExceeded; cancel is still called after the
// deadline has passed.
TEST(Context, DeadlineEndsSleep) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  EXPECT_FALSE(ctx.Sleep(std::chrono::seconds(5)));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  cancel();
}

// These are known-answer checks. Base64Decode refuses padding in the middle and unpadded input,
// IsLowerHex accepts the empty string but no capitals or 0x prefix, and RandomBytes returns
// exactly the count asked for.
TEST(Crypto, DigestsAndEncodings) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(*Base64Decode("YWI="), "ab");
  EXPECT_FALSE(Base64Decode("YW=I"));
  EXPECT_FALSE(Base64Decode("YWI"));
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_TRUE(HexEqualFold("ABcd", "abCD"));
  EXPECT_TRUE(IsLowerHex("0123456789abcdef"));
  EXPECT_TRUE(IsLowerHex(""));
  EXPECT_FALSE(IsLowerHex("ABCD"));
  EXPECT_FALSE(IsLowerHex("0x12"));
  EXPECT_EQ(RandomBytes(24)->size(), 24u);
}

// The sub folder does not exist beforehand, and two writes over the same path must leave exactly
// one entry there. That entry has mode 0600 and holds the two-space indented JSON, with no
// temporary file left beside it.
TEST(File, WriteJSONAtomicReplacesWithoutLeftovers) {
  testsupport::TempDir tmp;
  const std::filesystem::path dir(tmp.path());
  auto path = dir / "sub" / "x.json";
  Json v = Json::object();
  v["a"] = "b";
  ASSERT_TRUE(WriteJSONAtomic(path, v, 0600));
  ASSERT_TRUE(WriteJSONAtomic(path, v, 0600));
  EXPECT_EQ(*ReadFile(path), "{\n  \"a\": \"b\"\n}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "sub")) entries += !e.path().empty();
  EXPECT_EQ(entries, 1);
}

// The mark may stand anywhere, across the reader's 64 KiB reads too.
TEST(File, ReadFileUntilStopsAfterTheMark) {
  testsupport::TempDir tmp;
  auto path = std::filesystem::path(tmp.path()) / "f";
  const std::string mark = "<mark>";
  // These offsets put the six-byte mark at the start, across a 64 KiB read boundary (65533 to
  // 65539), right at it, and well past it. Only the text through the first mark comes back, never
  // the second mark 70000 bytes later.
  for (size_t at : {size_t{0}, size_t{65533}, size_t{65536}, size_t{200000}}) {
    std::string text = std::string(at, 'x') + mark + std::string(70000, 'y') + mark;
    ASSERT_TRUE(WriteFileAtomic(path, text));
    auto got = ReadFileUntil(path, mark);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text.substr(0, at + mark.size())) << at;
  }
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100000, 'z')));
  EXPECT_EQ(*ReadFileUntil(path, mark), std::string(100000, 'z'));  // no mark: all of it
  // A missing file is an error, not an empty result.
  EXPECT_FALSE(ReadFileUntil(std::filesystem::path(tmp.path()) / "missing", mark));
}

// An AtomicFile writes to a temporary file beside the target, which is why the folder holds two
// entries while it is open. The target is replaced only on Commit. If the AtomicFile is dropped
// without a Commit, the temporary file goes and the old content stays. Append after Commit fails,
// and Create fails when the folder does not exist.
TEST(File, AtomicFileShowsNothingBeforeCommitAndLeavesNothingWhenDropped) {
  testsupport::TempDir tmp;
  const std::filesystem::path dir(tmp.path());
  auto path = dir / "report.txt";
  ASSERT_TRUE(WriteFileAtomic(path, "old\n"));
  auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(dir),
                         std::filesystem::directory_iterator());
  };
  {
    auto file = AtomicFile::Create(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Append("half"));
    EXPECT_EQ(*ReadFile(path), "old\n");
    EXPECT_EQ(count(), 2);
  }  // dropped: the old file stays, the temporary one goes
  EXPECT_EQ(*ReadFile(path), "old\n");
  EXPECT_EQ(count(), 1);

  auto file = AtomicFile::Create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Append("new "));
  ASSERT_TRUE(file->Append("text\n"));
  ASSERT_TRUE(file->Commit());
  EXPECT_FALSE(file->Append("late"));
  EXPECT_EQ(*ReadFile(path), "new text\n");
  EXPECT_EQ(count(), 1);

  EXPECT_FALSE(AtomicFile::Create(dir / "missing" / "x"));

  // Kept elsewhere until committed: only the temporary folder holds it.
  auto temp = dir / ".tmp";
  ASSERT_TRUE(MakeDirs(temp));
  // CreateIn keeps the temporary file in the given folder, named with the given prefix; Commit
  // moves it onto the target and leaves that folder empty.
  auto elsewhere = AtomicFile::CreateIn(path, temp, "dl-");
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->TempPath().filename().string().starts_with("dl-"));
  EXPECT_EQ(elsewhere->TempPath().parent_path(), temp);
  ASSERT_TRUE(elsewhere->Append("moved in\n"));
  ASSERT_TRUE(elsewhere->Commit());
  EXPECT_EQ(*ReadFile(path), "moved in\n");
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

TEST(Strings, FoldAndTrimOnlyAscii) {
  // Bytes above 0x7f (here UTF-8 for "É") are never folded, whatever the locale.
  EXPECT_EQ(AsciiLower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_EQ(AsciiUpper("ab-\xc3\xa9"), "AB-\xc3\xa9");
  // Only ASCII letters fold, so the UTF-8 forms of É and é are not equal, and "closed" differs
  // from "close" by its length.
  EXPECT_TRUE(EqualFold("Keep-Alive", "keep-ALIVE"));
  EXPECT_FALSE(EqualFold("close", "closed"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));

  struct Case {
    std::string_view in, chars, want;
  } cases[] = {
      {" \t\r\n x y \v\f", kAsciiSpace, "x y"},
      {"   ", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"\t gzip \r", kBlanks, "gzip \r"},
  };
  // Trim strips any of `chars` from both ends. kBlanks does not include \r, so the trailing \r and
  // the space before it both stay in "gzip \r".
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.chars), c.want) << c.in;

  struct SideCase {
    std::string_view in, chars, left, right;
  } sides[] = {
      {"//a/b//", "/", "a/b//", "//a/b"},
      {"\r\n", "\r\n", "", ""},
      {"", "/", "", ""},
      {"x", "/", "x", "x"},
  };
  // Each call strips one side only, and a string made wholly of `chars` becomes empty.
  for (const auto& c : sides) {
    EXPECT_EQ(TrimLeft(c.in, c.chars), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.chars), c.right) << c.in;
  }
}

TEST(Http, ReasonPhrases) {
  struct Case {
    int status;
    std::string_view want;
  } cases[] = {{200, "OK"},
               {404, "Not Found"},
               {451, "Unavailable For Legal Reasons"},
               {511, "Network Authentication Required"},
               {299, ""},
               {0, ""}};
  // Known codes give their phrase, and unknown ones such as 299 and 0 give an empty string.
  for (const auto& c : cases) EXPECT_EQ(http::ReasonPhrase(c.status), c.want) << c.status;
}

// ResolveUrl resolves .. against the base's directory and drops the base's query, while a //
// reference keeps only the base's scheme. QueryValue decodes percent escapes and + as a space;
// QueryEscape writes a space as %20.
TEST(Url, ResolveAndQuery) {
  EXPECT_EQ(*ResolveUrl("https://a.example/api/v1/plays?x=1", "../img/c.png"),
            "https://a.example/api/img/c.png");
  EXPECT_EQ(*ResolveUrl("https://a.example/x", "//cdn.example/p.png"), "https://cdn.example/p.png");
  auto u = ParseUrl("http://127.0.0.1:8080/p?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->port, "8080");
  EXPECT_FALSE(ParseUrl("not a url"));
  EXPECT_EQ(QueryValue("a=1&refresh=1", "refresh"), "1");
  EXPECT_EQ(QueryValue("q=%E6%B1%89+x", "q"), "汉 x");
  EXPECT_EQ(QueryEscape("a b&c"), "a%20b%26c");
}

// The site rule of redirects and catalog URLs: an origin is its scheme,
// host and port, with a scheme's default port written or not.
TEST(Url, SameOriginComparesNormalizedOrigins) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"https://a.example", "https://a.example:443/x", true},
      {"https://a.example:443", "https://A.EXAMPLE/", true},
      {"http://a.example/p", "http://a.example:80/q", true},
      {"HTTP://a.example", "http://a.example", true},
      {"http://[::1]", "http://[::1]:80", true},
      {"https://a.example", "https://a.example:8443", false},
      {"https://a.example", "http://a.example:443", false},
      {"http://a.example", "https://a.example", false},
      {"http://a.example:443", "https://a.example", false},
      {"https://a.example", "https://b.example", false},
      {"https://a.example", "https://a.example.evil", false},
  };
  // Each pair is checked both ways round, so SameOrigin must be symmetric. A port equal to the
  // scheme's default counts as unwritten, host case is ignored, and port 443 under http still
  // differs from https.
  for (const auto& c : cases) {
    auto a = ParseUrl(c.a), b = ParseUrl(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(SameOrigin(*a, *b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(SameOrigin(*b, *a), c.same) << c.b << " " << c.a;
  }
}

// A client request with only its URL set.
http::ClientRequest Get(std::string url) {
  http::ClientRequest req;
  req.url = std::move(url);
  return req;
}

// A loopback server whose /go?to=URL answers 302 (or ?status) to URL and
// whose /target counts its visits.
class RedirectServer {
 public:
  // The routes are set before binding to a free loopback port, and listening runs on its own
  // thread so the test thread can act as the client.
  RedirectServer() {
    srv_.Get("/go", [](const httplib::Request& req, httplib::Response& res) {
      // Without a status parameter the answer is 302; Location is the `to` parameter exactly as
      // given.
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
      res.set_header("Location", req.get_param_value("to"));
    });
    srv_.Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      hits_++;
      res.set_content("landed", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // stop ends the listen loop on the server thread so the join can return.
  ~RedirectServer() {
    srv_.stop();
    thread_.join();
  }
  // Origin("localhost") names the same server under another host name, which the redirect check
  // must treat as a different site.
  std::string Origin(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }
  int hits() const { return hits_; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> hits_{0};
};

TEST(HttpClient, RedirectsStayOnTheRequestsSite) {
  RedirectServer srv;
  struct Case {
    std::string name, location;
    bool offSiteAllowed, followed;
    int status = 302;
    std::string from = "";  // the request's origin when not the server's own
  } cases[] = {
      {"relative path", "/target", false, true},
      {"same site, absolute", srv.Origin() + "/target", false, true},
      {"another host name", srv.Origin("localhost") + "/target", false, false},
      {"another port", "http://127.0.0.1:1/target", false, false},
      {"another scheme", "https://127.0.0.1:" + srv.Origin().substr(17) + "/target", false, false},
      {"another host, allowed by the caller", srv.Origin("localhost") + "/target", true, true},
      {"host name in capitals", "HTTP://LOCALHOST" + srv.Origin().substr(16) + "/target", false,
       false},
      {"same site, scheme in capitals", "HTTP://127.0.0.1" + srv.Origin().substr(16) + "/target",
       false, true},
      {"the site as user name", srv.Origin() + "@localhost" + srv.Origin().substr(16) + "/target",
       false, false},
      // The client follows a Location on any 3xx answer, not only the usual five.
      {"another host after a 300", srv.Origin("localhost") + "/target", false, false, 300},
      {"another host after a 399", srv.Origin("localhost") + "/target", false, false, 399},
      {"same site after a 300", "/target", false, true, 300},
      // libcurl takes "http://" as read; the redirect check must not skip it.
      {"request URL without its scheme", srv.Origin("localhost") + "/target", false, false, 302,
       srv.Origin().substr(7)},
  };
  for (const auto& c : cases) {
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(10);
    // Set true, offSiteRedirects lets the client follow a redirect to another origin.
    options.offSiteRedirects = c.offSiteAllowed;
    http::Client client(options);
    int before = srv.hits();
    auto r = client.Do(Context::Background(), Get((c.from.empty() ? srv.Origin() : c.from) +
                                                  "/go?to=" + QueryEscape(c.location) +
                                                  "&status=" + std::to_string(c.status)));
    if (c.followed) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->body, "landed") << c.name;
      EXPECT_EQ(srv.hits(), before + 1) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(http::kOffSiteRedirect)) << c.name << ": " << r.error().text();
      EXPECT_NE(r.error().text().find("refusing redirect to off-site URL"), std::string::npos);
      EXPECT_EQ(srv.hits(), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// FormatHTTPDate drops the 999 ms and writes the weekday and GMT; parsing that text back gives the
// whole second.
TEST(Time, FormatHTTPDateReadsBack) {
  struct Case {
    int64_t unix;
    const char* text;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    Time t = Clock::from_time_t(c.unix) + std::chrono::milliseconds(999);
    EXPECT_EQ(FormatHTTPDate(t), c.text);
    auto back = ParseHTTPDate(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(Clock::to_time_t(*back), c.unix);
  }
}

}  // namespace
}  // namespace base
