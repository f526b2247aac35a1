#include "app/http1.h"

#include <gtest/gtest.h>

namespace app::http1 {
namespace {

// Bytes arrive in whatever pieces the network makes: a body split at every
// byte decodes as one handed over whole.
TEST(ChunkedDecoderTest, AnySplitDecodesTheSame) {
  const std::string wire =
      "4;ext=1\r\nWiki\r\n10\r\npedia in\r\nchunks\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (size_t piece : {size_t(1), size_t(3), wire.size()}) {
    SCOPED_TRACE(piece);
    ChunkedDecoder d(1 << 20);
    std::string in, body;
    for (size_t i = 0; i < wire.size() && !d.Done(); i += piece) {
      in += wire.substr(i, piece);
      ASSERT_EQ(d.Feed(in, body), RequestRefusal::kNone);
    }
    EXPECT_TRUE(d.Done());
    EXPECT_EQ(body, "Wikipedia in\r\nchunks");
    EXPECT_TRUE(std::string("NEXT").starts_with(in)) << in;  // the next request is left alone
  }
}

TEST(ChunkedDecoderTest, Refusals) {
  struct Case {
    std::string wire;
    RequestRefusal want;
  } cases[] = {
      {"zz\r\n", RequestRefusal::kMalformed},
      {"\r\n", RequestRefusal::kMalformed},
      {"-1\r\n", RequestRefusal::kMalformed},
      {"00000000000000001\r\nx\r\n", RequestRefusal::kMalformed},  // 17 digits
      {"3\r\nabcd\r\n", RequestRefusal::kMalformed},
      {"11\r\n", RequestRefusal::kBodyTooLarge},  // past the limit of 16
      {"8\r\n12345678\r\n9\r\n", RequestRefusal::kBodyTooLarge},
      {std::string(2000, '1'), RequestRefusal::kMalformed},  // a size line that never ends
  };
  for (const auto& c : cases) {
    ChunkedDecoder d(16);
    std::string in = c.wire, body;
    EXPECT_EQ(d.Feed(in, body), c.want) << c.wire.substr(0, 40);
  }
}

// What a handler sets cannot break the framing of the answer.
TEST(SerializeTest, TheListenerFramesTheAnswer) {
  base::http::Response res;
  res.status = 200;
  res.headers = {
      {"X-Name", "a\r\nSet-Cookie: evil=1"}, {"Content-Length", "1"}, {"Connection", "keep-alive"}};
  res.body = "hello";
  std::string out = Serialize(res, false, true);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nX-Name: a  Set-Cookie: evil=1\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nhello");
  res.status = 304;
  EXPECT_EQ(Serialize(res, false, false).find("hello"), std::string::npos);
  res.status = 200;
  EXPECT_TRUE(Serialize(res, true, false).ends_with("Content-Length: 5\r\n\r\n"));
  // A status without a standard phrase still gets one on the status line.
  res.status = 599;
  EXPECT_TRUE(Serialize(res, false, false).starts_with("HTTP/1.1 599 Status\r\n"));
}

}  // namespace
}  // namespace app::http1
