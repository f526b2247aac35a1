/*
 * Strict HTTP/1.x request parsing and response framing for a listener. ParseHead takes a complete
 * head block ending in the blank line, checks the request line and headers and fills a Head,
 * refusing anything two readers could understand differently. A chunked body can then be read by a
 * ChunkedDecoder fed raw bytes as they arrive, and Serialize writes the answer with framing
 * headers of its own. Problems come back as RequestRefusal values.
 */
#include "app/http1.h"

#include <algorithm>
#include <span>

#include "base/strings.h"
#include "base/url.h"

namespace app::http1 {
namespace {

// The longest chunk size or trailer line.
constexpr size_t kMaxChunkLine = 1024;

// Letters, digits and the listed symbols; a space or any other byte makes IsToken false.
bool IsTokenChar(char c) {
  if (base::IsAsciiAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, IsTokenChar); }

// Control characters other than tab never belong in a header value.
bool IsFieldValue(std::string_view s) {
  // Tab is allowed, but any other byte below 0x20 and DEL refuse the value; bytes from 0x80 up
  // pass.
  return std::ranges::none_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string_view Trim(std::string_view s) { return base::Trim(s, base::kBlanks); }

using base::EqualFold;

// True when the comma-separated list `value` holds `token`.
bool ListHas(std::string_view value, std::string_view token) {
  // Items are trimmed and compared without case, so "Keep-Alive , close" holds "close".
  while (!value.empty()) {
    auto comma = value.find(',');
    if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A decimal length: digits only, none of the signs, spaces or exponents
// that a lenient reader would accept.
bool ParseLength(std::string_view s, int64_t& out) {
  // At most 18 digits keeps the value below 10^18, so the multiply below cannot overflow int64_t.
  if (s.empty() || s.size() > 18 || !std::ranges::all_of(s, base::IsAsciiDigit)) return false;
  out = 0;
  for (char c : s) out = out * 10 + (c - '0');
  return true;
}

bool ParseTarget(std::string_view target, Head& head) {
  // Only targets starting with '/' are taken, so "*" or an absolute URL is refused; the path is
  // percent-decoded and a decoded NUL refuses it, while the query stays raw.
  if (target.empty() || target.front() != '/') return false;
  auto q = target.find('?');
  auto path = base::PercentDecode(target.substr(0, q));
  if (!path || path->find('\0') != std::string::npos) return false;
  head.path = std::move(*path);
  if (q != std::string_view::npos) head.query = std::string(target.substr(q + 1));
  return true;
}

// The lines of a head without its closing empty line. False when a line
// holds a stray CR or LF.
bool SplitLines(std::string_view block, std::vector<std::string_view>& lines) {
  // ParseHead has checked the block ends in "\r\n\r\n"; dropping two bytes leaves every line
  // ending in "\r\n", so find never returns npos in the loop. "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
  // gives two lines.
  block.remove_suffix(2);
  while (!block.empty()) {
    auto end = block.find("\r\n");
    lines.push_back(block.substr(0, end));
    block.remove_prefix(end + 2);
  }
  // Every "\r\n" was a split point, so only a lone CR or LF can remain here.
  return std::ranges::none_of(lines, [](std::string_view line) {
    return line.find_first_of("\r\n") != std::string_view::npos;
  });
}

// The request line: method, target and version, one space apart.
bool ParseRequestLine(std::string_view first, Head& head, bool& http11) {
  // Any third space refuses the line, so extra spaces can never shift the fields.
  auto sp1 = first.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
    return false;
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  // http11 is set before the version check so the header rules can follow the version; only
  // HTTP/1.1 and HTTP/1.0 pass.
  http11 = version == "HTTP/1.1";
  if (!IsToken(method) || (!http11 && version != "HTTP/1.0")) return false;
  if (!IsFieldValue(target) || !ParseTarget(target, head)) return false;
  head.method = std::string(method);
  return true;
}

// The header lines, with the framing headers checked so that no two
// readers could see two different requests.
bool ParseHeaderLines(std::span<const std::string_view> lines, bool http11, Head& head) {
  // Host must appear once for HTTP/1.1 and at most once for HTTP/1.0.
  int hosts = 0;
  bool hasLength = false, hasEncoding = false;
  std::string connection;
  for (std::string_view line : lines) {
    auto colon = line.find(':');
    // No folded lines, and no space before the colon: both have been used
    // to make two readers see different headers.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (!IsFieldValue(value)) return false;
    if (EqualFold(name, "Host")) {
      hosts++;
      head.host = std::string(value);
    } else if (EqualFold(name, "Content-Length")) {
      int64_t n;
      // Repeated Content-Length lines pass only when they agree; "5" then "6" refuses the request.
      if (!ParseLength(value, n) || (hasLength && n != head.contentLength)) return false;
      hasLength = true;
      head.contentLength = n;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      // Only one "chunked" coding is accepted; "gzip, chunked" or a second header refuses.
      if (hasEncoding || !EqualFold(value, "chunked")) return false;
      hasEncoding = true;
    } else if (EqualFold(name, "Connection")) {
      // Connection lines are joined with commas so ListHas sees the tokens of every repeated
      // header.
      connection += std::string(value) + ",";
    } else if (EqualFold(name, "Expect")) {
      head.expectContinue = EqualFold(value, "100-continue");
    }
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  if (hosts > 1 || (http11 && hosts == 0)) return false;
  // A length beside chunked framing leaves two readings of one body.
  if (hasEncoding && (hasLength || !http11)) return false;
  head.chunked = hasEncoding;
  // HTTP/1.1 stays open unless "close" is listed; HTTP/1.0 closes unless "keep-alive" is.
  head.keepAlive = http11 ? !ListHas(connection, "close") : ListHas(connection, "keep-alive");
  return true;
}

}  // namespace

RequestRefusal ParseHead(std::string_view block, size_t bodyLimit, Head& head) {
  // The size is checked before splitting, so an oversized head is never parsed.
  if (block.size() > kMaxHead) return RequestRefusal::kHeadTooLarge;
  if (!block.ends_with("\r\n\r\n")) return RequestRefusal::kMalformed;
  std::vector<std::string_view> lines;
  bool http11 = false;
  if (!SplitLines(block, lines) || !ParseRequestLine(lines.front(), head, http11) ||
      !ParseHeaderLines(std::span(lines).subspan(1), http11, head)) {
    return RequestRefusal::kMalformed;
  }
  // Only a declared Content-Length is checked here; chunked bodies meet the decoder's own limit
  // chunk by chunk.
  if (head.contentLength > static_cast<int64_t>(bodyLimit)) return RequestRefusal::kBodyTooLarge;
  return RequestRefusal::kNone;
}

// Consumes what it can and erases only the bytes used, so a partial size line or CRLF waits for
// the next call. step_ moves from a size line to that many data bytes, their closing CRLF and the
// next size line, and after a zero size through trailer lines to kDone.
RequestRefusal ChunkedDecoder::Feed(std::string& in, std::string& body) {
  size_t used = 0;
  RequestRefusal refusal = RequestRefusal::kNone;
  while (step_ != Step::kDone && refusal == RequestRefusal::kNone) {
    std::string_view rest = std::string_view(in).substr(used);
    if (step_ == Step::kData) {
      size_t n = std::min(left_, rest.size());
      if (n == 0) break;
      body.append(rest.substr(0, n));
      left_ -= n;
      used += n;
      if (left_ == 0) step_ = Step::kDataEnd;
      continue;
    }
    if (step_ == Step::kDataEnd) {
      if (rest.size() < 2) break;
      // The two bytes are consumed even when wrong, and the loop then stops on the refusal.
      if (rest.substr(0, 2) != "\r\n") refusal = RequestRefusal::kMalformed;
      used += 2;
      step_ = Step::kSize;
      continue;
    }
    auto end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      // An unfinished line already longer than kMaxChunkLine is refused at once instead of being
      // buffered further.
      if (rest.size() > kMaxChunkLine) refusal = RequestRefusal::kMalformed;
      break;
    }
    used += end + 2;
    refusal = TakeLine(rest.substr(0, end), body.size());
  }
  in.erase(0, used);
  return refusal;
}

RequestRefusal ChunkedDecoder::TakeLine(std::string_view line, size_t bodySize) {
  if (line.size() > kMaxChunkLine || !IsFieldValue(line)) return RequestRefusal::kMalformed;
  if (step_ == Step::kTrailer) {
    // Trailer lines are counted and dropped, sharing the kMaxHead limit; the empty line ends the
    // body.
    trailerBytes_ += line.size();
    if (line.empty()) step_ = Step::kDone;
    return trailerBytes_ > kMaxHead ? RequestRefusal::kHeadTooLarge : RequestRefusal::kNone;
  }
  // A chunk size: hexadecimal digits, then extensions, which are ignored.
  std::string_view digits = Trim(line.substr(0, line.find(';')));
  if (digits.empty() || digits.size() > 16 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return RequestRefusal::kMalformed;
  }
  // At most 16 hex digits fit in uint64_t, and the digit check means stoull only sees valid hex.
  uint64_t size = std::stoull(std::string(digits), nullptr, 16);
  // The room left is limit_ minus the body so far, with min keeping it from wrapping; a limit of
  // 100 with 90 bytes read refuses a chunk of 0x10.
  if (size > limit_ - std::min(limit_, bodySize)) return RequestRefusal::kBodyTooLarge;
  left_ = static_cast<size_t>(size);
  step_ = size == 0 ? Step::kTrailer : Step::kData;
  return RequestRefusal::kNone;
}

std::string Serialize(const base::http::Response& res, bool headOnly, bool close) {
  // 1xx, 204 and 304 answers carry no body and get no Content-Length.
  bool bodyless = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " ";
  std::string_view phrase = base::http::ReasonPhrase(res.status);
  out += phrase.empty() ? "Status" : phrase;
  out += "\r\n";
  bool typed = false;
  for (const auto& [name, value] : res.headers) {
    // The listener frames the answer itself.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection") || !IsToken(name))
      continue;
    typed = typed || EqualFold(name, "Content-Type");
    std::string clean = value;
    // CR and LF become spaces so a value can never start a header line of its own.
    std::ranges::replace_if(
        clean, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += name + ": " + clean + "\r\n";
  }
  if (!typed && !res.body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (!bodyless) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // With headOnly, Content-Length still states the full body size while the body itself is left
  // out.
  if (!headOnly && !bodyless) out += res.body;
  return out;
}

}  // namespace app::http1
