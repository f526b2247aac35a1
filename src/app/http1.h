// Reading HTTP/1.x requests off a byte stream, strictly: anything whose
// framing is in doubt is refused rather than guessed at, so a body is only
// ever handed on whole and exactly as its sender framed it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.h"

namespace app::http1 {

// Why a request cannot be served; each maps to one answer.
enum class RequestRefusal {
  kNone,
  kMalformed,     // 400
  kHeadTooLarge,  // 431
  kBodyTooLarge,  // 400 with the API's "request" failure
};

struct Head {
  std::string method;
  std::string path;   // percent-decoded
  std::string query;  // raw, without "?"
  base::http::Headers headers;
  std::string host;
  bool keepAlive = true;
  bool chunked = false;
  int64_t contentLength = 0;
  bool expectContinue = false;
};

inline constexpr size_t kMaxHead = 64 * 1024;

// Parses the head block `block`, which ends with the empty line. Bodies
// longer than `bodyLimit` are refused from their declared length.
RequestRefusal ParseHead(std::string_view block, size_t bodyLimit, Head& head);

// Decodes a chunked body incrementally.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(size_t limit) : limit_(limit) {}

  // Takes what it can from the front of `in` (erasing it) and appends the
  // data to `body`. Returns kNone while more is needed or when Done().
  RequestRefusal Feed(std::string& in, std::string& body);
  bool Done() const { return step_ == Step::kDone; }

 private:
  enum class Step { kSize, kData, kDataEnd, kTrailer, kDone };
  // Takes a size or trailer line (without its line end); `bodySize` is
  // the data decoded so far.
  RequestRefusal TakeLine(std::string_view line, size_t bodySize);
  size_t limit_;
  Step step_ = Step::kSize;
  size_t left_ = 0;  // data bytes still due in this chunk
  size_t trailerBytes_ = 0;
};

// The bytes of an answer. `headOnly` leaves the body out (HEAD requests);
// `close` announces the end of the connection.
std::string Serialize(const base::http::Response& res, bool headOnly, bool close);

}  // namespace app::http1
