/*
 * Wraps libcurl's URL API: a scoped handle parses or resolves text, and each part is copied out
 * into an owned string. Escaping, decoding and query lookup are hand-written byte loops. ParseUrl
 * accepts any scheme but requires both a scheme and a host, and it strips IPv6 brackets.
 * SameOrigin compares parsed Urls with default ports filled in.
 */
#include "base/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/strings.h"

namespace base {
namespace {

// Owns one CURLU handle for a scope. Get copies a part out and frees libcurl's string, and it
// returns "" when the part is absent or the call fails.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string Get(CURLUPart part, unsigned flags = 0) {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, flags) != CURLUE_OK || !v) return "";
    std::string s(v);
    curl_free(v);
    return s;
  }
};

bool IsUnreserved(char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Keeps unreserved bytes and those listed in `keep`; every other byte becomes %XX in upper-case
// hex, including each byte of UTF-8. Example: a space becomes %20 and byte 0xC3 becomes %C3.
std::string Escape(std::string_view s, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (IsUnreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  UrlHandle u;
  std::string s(text);
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch parse as well.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail(Errorf("parse {:?}: {}", s, curl_url_strerror(rc)));
  }
  Url out;
  out.scheme = u.Get(CURLUPART_SCHEME);
  out.host = u.Get(CURLUPART_HOST);
  // Example: host "[::1]" becomes "::1".
  if (out.host.size() > 1 && out.host.front() == '[')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = u.Get(CURLUPART_PORT);
  out.path = u.Get(CURLUPART_PATH);
  out.query = u.Get(CURLUPART_QUERY);
  out.fragment = u.Get(CURLUPART_FRAGMENT);
  if (out.scheme.empty() || out.host.empty())
    return Fail(Errorf("parse {:?}: no scheme or host", s));
  return out;
}

namespace {

// The port a URL reaches: the one written, else its scheme's default.
std::string_view PortOf(const Url& u) {
  if (!u.port.empty()) return u.port;
  if (u.scheme == "https") return "443";
  if (u.scheme == "http") return "80";
  // Other schemes have no default port, so two such URLs match only when they write the same port
  // or both omit it.
  return "";
}

}  // namespace

bool SameOrigin(const Url& a, const Url& b) {
  // Only the host ignores letter case; scheme and port are compared as text.
  return a.scheme == b.scheme && PortOf(a) == PortOf(b) && EqualFold(a.host, b.host);
}

Result<std::string> ResolveUrl(std::string_view base, std::string_view ref) {
  UrlHandle u;
  std::string b(base), r(ref);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(Errorf("parse {:?}: {}", b, curl_url_strerror(rc)));
  // Setting a second URL on the same handle resolves it against the first. A relative ref
  // therefore becomes absolute, and an absolute ref replaces the base.
  rc = curl_url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(Errorf("parse {:?}: {}", r, curl_url_strerror(rc)));
  return u.Get(CURLUPART_URL);
}

std::string QueryEscape(std::string_view s) { return Escape(s, ""); }
std::string PathEscape(std::string_view s) { return Escape(s, "!$&'()*+,;=:@"); }

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two hex digits after '%', so a trailing "%4" or "%zz" fails; the error text
    // quotes at most three bytes.
    if (i + 2 >= s.size() || !IsAsciiHexDigit(s[i + 1]) || !IsAsciiHexDigit(s[i + 2])) {
      return Fail(Errorf("invalid URL escape {:?}", std::string(s.substr(i, 3))));
    }
    // Example: "%2F" decodes to '/'.
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string QueryValue(std::string_view q, std::string_view key) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // Pairs split on '&'; a part without '=' has an empty value.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = part.find('=');
    std::string k(part.substr(0, eq));
    std::string v(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // '+' becomes a space before decoding, so a literal plus must arrive as %2B.
    for (auto& c : k)
      if (c == '+') c = ' ';
    for (auto& c : v)
      if (c == '+') c = ' ';
    auto dk = PercentDecode(k);
    // A key that fails to decode is skipped. The first matching key wins, and if its value cannot
    // be decoded the result is "".
    if (!dk || *dk != key) continue;
    auto dv = PercentDecode(v);
    return dv ? *dv : "";
  }
  return "";
}

}  // namespace base
