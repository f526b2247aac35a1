/*
 * Parses Set-Cookie headers and keeps the resulting cookies for one site. ParseSetCookie reads the
 * name, value and the Max-Age, Expires, Domain, Path and Secure attributes, ignoring the others.
 * CookieJar::Apply checks the domain, fills in the default path, and either stores the cookie or
 * deletes the entry with the same name and path when it has already expired. Put loads saved
 * cookies, and Header later picks the live, path-matching ones in send order. The jar's own mutex
 * guards entries_ and nextOrder_.
 */
#include "account/cookies.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/strings.h"

namespace account {
namespace {

// Cookie lifetimes beyond this are clamped so that time arithmetic stays in range.
constexpr int64_t kMaxAgeCap = int64_t{100} * 365 * 24 * 3600;

std::string_view Trim(std::string_view s) { return base::Trim(s, base::kBlanks); }

using base::EqualFold;

// A token as cookie names must be: visible ASCII without separators.
bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Spaces, commas and bytes of 0x80 and above pass. An empty value is valid, which is how deletions
// arrive.
bool ValidValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ';' || c == '"' || c == '\\') return false;
  }
  return true;
}

// Only digits with an optional leading "-" are read; "+5" or "5s" give nullopt, so that attribute
// is ignored.
std::optional<int64_t> ParseMaxAge(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A digit string too long for int64 or above the cap becomes the cap; "-1" stays -1, which makes
  // the cookie expired.
  if (ec == std::errc::result_out_of_range || v > kMaxAgeCap) v = kMaxAgeCap;
  return negative ? -v : v;
}

bool IsIPLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool DomainCovers(std::string_view domain, const std::string& host) {
  if (host == domain) return true;
  if (IsIPLiteral(host) || host.size() <= domain.size()) return false;
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool PathMatches(std::string_view cookiePath, std::string_view requestPath) {
  if (cookiePath == requestPath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // The index is in range because requestPath starts with, and differs from, cookiePath. "/api"
  // matches "/api/me" but not "/apix".
  return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

}  // namespace

bool SetCookie::Expired(base::Time now) const {
  // Max-Age takes precedence over Expires, and Max-Age=0 expires at once. A cookie with neither
  // attribute never expires here.
  if (maxAge) return *maxAge <= 0;
  if (expires) return *expires <= now;
  return false;
}

std::optional<base::Time> SetCookie::ExpiresAt(base::Time now) const {
  if (maxAge) return now + std::chrono::seconds(*maxAge);
  return expires;
}

// Only the text before the first ";" is the name=value pair, and a pair without "=" rejects the
// header.
std::optional<SetCookie> ParseSetCookie(std::string_view header) {
  size_t semi = header.find(';');
  std::string_view pair = header.substr(0, semi);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  std::string_view name = Trim(pair.substr(0, eq));
  std::string_view value = Trim(pair.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (!ValidName(name) || !ValidValue(value)) return std::nullopt;
  c.name = name;
  c.value = value;

  std::string_view rest = semi == std::string_view::npos ? "" : header.substr(semi + 1);
  while (!rest.empty()) {
    size_t next = rest.find(';');
    std::string_view attr = rest.substr(0, next);
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    size_t aeq = attr.find('=');
    std::string_view key = Trim(attr.substr(0, aeq));
    std::string_view val = aeq == std::string_view::npos ? "" : Trim(attr.substr(aeq + 1));
    if (EqualFold(key, "max-age")) {
      // An unparsable Max-Age or Expires is ignored, and the cookie is still accepted.
      if (auto v = ParseMaxAge(val)) c.maxAge = v;
    } else if (EqualFold(key, "expires")) {
      if (auto t = base::ParseHTTPDate(val)) c.expires = *t;
    } else if (EqualFold(key, "domain")) {
      while (val.starts_with('.')) val.remove_prefix(1);
      c.domain = base::AsciiLower(val);
    } else if (EqualFold(key, "path")) {
      // A path that does not begin with "/" is cleared, so Apply later substitutes the default
      // path.
      c.path = val.starts_with('/') ? std::string(val) : "";
    } else if (EqualFold(key, "secure")) {
      c.secure = true;
    }
  }
  return c;
}

// Keeps everything before the last "/": "/api/me/likes" gives "/api/me", and "/api/session" gives
// "/".
std::string DefaultCookiePath(std::string_view requestPath) {
  if (!requestPath.starts_with('/')) return "/";
  size_t last = requestPath.rfind('/');
  if (last == 0) return "/";
  return std::string(requestPath.substr(0, last));
}

bool CookieJar::Apply(const base::Url& site, std::string_view requestPath, const SetCookie& c,
                      base::Time now) {
  // A cookie without a Domain attribute is accepted for any host. The domain is not kept in the
  // entry.
  if (!c.domain.empty() && !DomainCovers(c.domain, base::AsciiLower(site.host))) return false;
  Entry e{c.name,           c.value,  c.path.empty() ? DefaultCookiePath(requestPath) : c.path,
          c.ExpiresAt(now), c.secure, 0};
  std::lock_guard lock(mu_);
  if (c.Expired(now)) {
    std::erase_if(entries_, [&](const Entry& x) { return x.name == e.name && x.path == e.path; });
    return true;
  }
  StoreLocked(std::move(e));
  return true;
}

// A zero expiry means none; loaded cookies are never marked secure.
void CookieJar::Put(std::string name, std::string value, std::string path, base::Time expires) {
  Entry e{std::move(name),
          std::move(value),
          path.empty() ? "/" : std::move(path),
          base::IsZero(expires) ? std::nullopt : std::optional<base::Time>(expires),
          false,
          0};
  std::lock_guard lock(mu_);
  StoreLocked(std::move(e));
}

// The caller must hold mu_. Name and path together identify an entry.
void CookieJar::StoreLocked(Entry e) {
  for (Entry& x : entries_) {
    if (x.name == e.name && x.path == e.path) {
      e.order = x.order;  // a replaced cookie keeps its place
      x = std::move(e);
      return;
    }
  }
  e.order = nextOrder_++;
  entries_.push_back(std::move(e));
}

std::string CookieJar::Header(std::string_view path, bool secureScheme, base::Time now) const {
  std::vector<const Entry*> picked;
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.expires && *e.expires <= now) continue;
    if (e.secure && !secureScheme) continue;
    if (!PathMatches(e.path, path)) continue;
    picked.push_back(&e);
  }
  // Longer paths first, then the older cookie first.
  std::sort(picked.begin(), picked.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->order < b->order;
  });
  std::string out;
  for (const Entry* e : picked) {
    if (!out.empty()) out += "; ";
    out += e->name + "=" + e->value;
  }
  return out;
}

bool CookieJar::Empty(base::Time now) const {
  std::lock_guard lock(mu_);
  // True when every entry has an expiry at or before now, and also when the jar has no entries.
  return std::none_of(entries_.begin(), entries_.end(),
                      [&](const Entry& e) { return !e.expires || *e.expires > now; });
}

}  // namespace account
