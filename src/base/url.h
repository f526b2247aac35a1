// URL parsing, reference resolution and query encoding (libcurl's parser).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct Url {
  std::string scheme;    // lower case
  std::string host;      // without brackets
  std::string port;      // "" when absent
  std::string path;      // "/" when absent
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};

// Parses an absolute URL with a scheme and a host.
Result<Url> ParseUrl(std::string_view text);
// True when `a` and `b` name one site: scheme, host (without letter case)
// and port, where a port left out is the scheme's default ("https://host"
// and "https://host:443" are one site).
bool SameOrigin(const Url& a, const Url& b);
// Resolves `ref` against the absolute URL `base` (RFC 3986).
Result<std::string> ResolveUrl(std::string_view base, std::string_view ref);

// Percent-encodes for a query value ("a b" -> "a+b" style is not used:
// spaces become %20) and for a path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// Decodes percent escapes; '+' stays as is.
Result<std::string> PercentDecode(std::string_view s);

// Reads the value of `key` from a raw query string ("a=1&b=2"), decoded.
std::string QueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace base
