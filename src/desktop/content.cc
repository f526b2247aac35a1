// Files served over HTTP: content types, validators, conditional requests
// and single byte ranges.
#include "base/strings.h"
#include "base/time.h"
#include "desktop/server.h"

namespace desktop {
namespace {

std::string HTTPDate(int64_t unix) {
  return base::FormatHTTPDate(base::Clock::from_time_t(static_cast<time_t>(unix)));
}

// Parses a single "bytes=" range against `size`. Returns false when the
// header is malformed or unsatisfiable; sets `multi` when it lists more
// than one range (those are answered with the whole content).
bool ParseRange(std::string_view h, int64_t size, int64_t& start, int64_t& end, bool& multi) {
  multi = false;
  if (h.substr(0, 6) != "bytes=") return false;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) {
    multi = true;
    return true;
  }
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return false;
  std::string a(h.substr(0, dash)), b(h.substr(dash + 1));
  auto num = [](const std::string& s, int64_t& out) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
      return false;
    out = std::stoll(s);
    return true;
  };
  if (a.empty()) {
    int64_t n;
    if (!num(b, n) || n == 0 || size == 0) return false;
    start = n >= size ? 0 : size - n;
    end = size - 1;
    return true;
  }
  if (!num(a, start) || start >= size) return false;
  if (b.empty()) {
    end = size - 1;
  } else {
    if (!num(b, end) || end < start) return false;
    if (end >= size) end = size - 1;
  }
  return true;
}

// True when the client's copy, named by its validators, is current.
bool NotModified(const Request& req, const std::string& etag, int64_t modified) {
  std::string inm = req.Header("If-None-Match");
  if (!inm.empty()) return !etag.empty() && (inm == "*" || inm.find(etag) != std::string::npos);
  if (modified <= 0) return false;
  auto since = base::ParseHTTPDate(req.Header("If-Modified-Since"));
  return since && base::Clock::to_time_t(*since) >= modified;
}

// Answers a "Range" request: 206 with the part, or 416. Returns false for a
// list of ranges, which is answered with the whole content.
bool ServeRange(const std::string& range, std::string_view data, Response& res) {
  int64_t size = static_cast<int64_t>(data.size());
  int64_t start = 0, end = 0;
  bool multi = false;
  if (!ParseRange(range, size, start, end, multi)) {
    res.status = 416;
    res.Set("Content-Range", fmt::format("bytes */{}", size));
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "invalid range: failed to overlap\n";
    return true;
  }
  if (multi) return false;
  res.status = 206;
  res.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, end, size));
  res.body.assign(data.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)));
  return true;
}

}  // namespace

std::string ContentType(std::string_view name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = base::AsciiLower(name.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

void ServeContent(const Request& req, Response& res, std::string_view name, std::string_view data,
                  const std::string& etag, int64_t modified) {
  res.Set("Accept-Ranges", "bytes");
  if (!etag.empty()) res.Set("ETag", etag);
  if (modified > 0) res.Set("Last-Modified", HTTPDate(modified));
  if (NotModified(req, etag, modified)) {
    res.status = 304;
    res.body.clear();
    return;
  }
  res.Set("Content-Type", ContentType(name));
  std::string range = req.Header("Range");
  std::string ifRange = req.Header("If-Range");
  if (!range.empty() && !ifRange.empty() && ifRange != etag &&
      !(modified > 0 && ifRange == HTTPDate(modified))) {
    range.clear();  // the client's copy is stale: send everything
  }
  if (!range.empty() && ServeRange(range, data, res)) return;
  res.status = 200;
  res.body.assign(data);
}

}  // namespace desktop
