// Files served with validators: conditional requests and byte ranges.
#include <gtest/gtest.h>

#include "desktop/server.h"

namespace desktop {
namespace {

constexpr int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

// Every case serves "0123456789" as "a.png" with ETag "v1" and kModified, and changes only the
// request headers.
TEST(ServeContentTest, ValidatorsAndRanges) {
  struct Case {
    const char* what;
    base::http::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"plain", {}, 200, "0123456789"},
      {"same date", {{"If-Modified-Since", kModifiedText}}, 304, ""},
      {"later date", {{"If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"}}, 304, ""},
      {"earlier date", {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 200, "0123456789"},
      {"etag", {{"If-None-Match", "\"v1\""}}, 304, ""},
      {"other etag wins over date",
       {{"If-None-Match", "\"v0\""}, {"If-Modified-Since", kModifiedText}},
       200,
       "0123456789"},
      {"range", {{"Range", "bytes=2-4"}}, 206, "234"},
      {"suffix range", {{"Range", "bytes=-3"}}, 206, "789"},
      {"range if date", {{"Range", "bytes=2-4"}, {"If-Range", kModifiedText}}, 206, "234"},
      {"range if stale", {{"Range", "bytes=2-4"}, {"If-Range", "\"v0\""}}, 200, "0123456789"},
      {"list of ranges", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789"},
      {"past the end", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.headers = c.headers;
    Response res;
    ServeContent(req, res, "a.png", "0123456789", "\"v1\"", kModified);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.body, c.body) << c.what;
    // Last-Modified is set before any check in ServeContent, so even the 304 and 416 answers carry
    // it.
    EXPECT_EQ(res.Header("Last-Modified"), kModifiedText) << c.what;
  }
}

}  // namespace
}  // namespace desktop
