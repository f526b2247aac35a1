// Cookies of the community site: Set-Cookie parsing and a small in-memory jar
// for the one site an account client talks to.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/url.h"

namespace account {

// One cookie as a Set-Cookie header states it.
struct SetCookie {
  std::string name;
  std::string value;
  std::string path;    // "" when the header gave none
  std::string domain;  // lower case, without a leading "."; "" when none
  std::optional<int64_t> maxAge;
  std::optional<base::Time> expires;  // only when the header gave a valid date
  bool secure = false;

  // True when the cookie ends at once: a Max-Age of 0 or less, or an expiry
  // already past (Max-Age wins over Expires).
  bool Expired(base::Time now) const;
  // When the cookie stops being valid, or nothing for a cookie that lasts
  // for the session only.
  std::optional<base::Time> ExpiresAt(base::Time now) const;
};

// Parses one Set-Cookie header value; nothing for a header without a
// "name=value" pair or with an empty or malformed name.
std::optional<SetCookie> ParseSetCookie(std::string_view header);

// The cookie path to use when the site gave none or an unusable one: the
// folder of the request path ("/api/auth/login" -> "/api/auth").
std::string DefaultCookiePath(std::string_view requestPath);

// A cookie jar for a single site. Safe for concurrent use.
class CookieJar {
 public:
  // Applies a cookie that `site` set in answer to a request for
  // `requestPath`. Returns false when the cookie was refused (a domain that
  // does not cover the site's host).
  bool Apply(const base::Url& site, std::string_view requestPath, const SetCookie& c,
             base::Time now);
  // Puts back a saved cookie; a zero `expires` means no expiry.
  void Put(std::string name, std::string value, std::string path, base::Time expires);
  // The Cookie header for a request to `path`, "" when no cookie applies.
  std::string Header(std::string_view path, bool secureScheme, base::Time now) const;
  bool Empty(base::Time now) const;

 private:
  struct Entry {
    std::string name;
    std::string value;
    std::string path;
    std::optional<base::Time> expires;
    bool secure = false;
    uint64_t order = 0;  // creation order, for a stable Cookie header
  };
  void StoreLocked(Entry e);

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // at most one per (name, path)
  uint64_t nextOrder_ = 0;
};

}  // namespace account
