/*
 * Carries the page's calls to the community site under a saved sign-in. New parses the origin and
 * loads session.json into a cookie jar before returning. Do admits only listed methods and paths,
 * attaches the cached anti-forgery token to non-GET calls (Token fetches it from /api/session),
 * and retries once with a fresh token when a 403 looks stale. Send builds each request from a
 * snapshot of the jar, feeds Set-Cookie headers back into it, and merges the accepted cookies into
 * the file through Save. SignOut swaps in a new jar, so answers still in flight are recognised and
 * kept out of the file; fileMu_ is always taken before mu_.
 */
#include "account/client.h"

#include <chrono>
#include <map>
#include <regex>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "kestrel/build_config.h"

namespace account {
namespace {

namespace fs = std::filesystem;

// Handed to the site options as the HTTP timeout for every call.
constexpr auto kTimeout = std::chrono::seconds(60);
// File lifetime given to a cookie that carries neither Max-Age nor Expires, so such a session
// cookie still survives restarts for 30 days.
constexpr auto kSessionCookieLife = std::chrono::hours(24 * 30);

// Compiled once, on first use. Numeric ids are limited to 1 to 12 digits and slugs to 1 to 80 of
// a-z, 0-9 and "-": "/api/me/follows/play/42" is admitted, while "/api/me/follows/play/x" is not.
const std::vector<std::regex>& AllowedPaths() {
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> v;
    for (
        const char* p : {
            R"(^/api/session$)",
            R"(^/api/me$)",
            R"(^/api/me/(likes|follows|install-history|notifications)$)",
            R"(^/api/me/follows/(play|creator)/\d{1,12}$)",
            R"(^/api/me/install-history/\d{1,12}$)",
            R"(^/api/me/profile$)",
            R"(^/api/me/submissions$)",
            R"(^/api/me/notifications/(\d{1,12}/read|read-all)$)",
            R"(^/api/auth/(login|logout|register|phone-register|code-login)$)",
            R"(^/api/auth/(verification-code|phone-registration/verification-code|code-login/verification-code)/request$)",
            R"(^/api/auth/password-reset/(request|phone/request|phone/confirm)$)",
            R"(^/api/engagement$)",
            R"(^/api/engagement/(official|community)/[a-z0-9-]{1,80}/(heart|view)$)",
            R"(^/api/comments/access$)",
            R"(^/api/plays/[a-z0-9-]{1,80}/comments$)",
            R"(^/api/plays/[a-z0-9-]{1,80}/comments/\d{1,12}(/like)?$)",
        }) {
      // optimize makes construction slower and matching faster, which suits patterns built once
      // and matched on every call.
      v.emplace_back(p, std::regex::ECMAScript | std::regex::optimize);
    }
    return v;
  }();
  return patterns;
}

// A 403 body that says the anti-forgery token (or the request's origin) was
// not accepted.
bool LooksLikeStaleToken(std::string_view body) {
  // Plain substring searches: any 403 body containing either phrase, or "csrf" in any letter case,
  // counts as a stale token.
  if (body.find("安全令牌") != std::string_view::npos) return true;
  if (body.find("来源") != std::string_view::npos) return true;
  return base::AsciiLower(body).find("csrf") != std::string::npos;
}

// One element of the cookie file; kZeroTime in expires means no expiry was stored.
struct SavedCookie {
  std::string value;
  std::string path;
  base::Time expires;
};

// The cookie file as a table by name. A missing or unreadable file gives an
// empty table; an unusable element is skipped.
std::map<std::string, SavedCookie> ReadCookieFile(const fs::path& path) {
  std::map<std::string, SavedCookie> table;
  auto text = base::ReadFile(path);
  if (!text) return table;
  auto doc = base::DecodeJSON(*text);
  if (!doc || !doc->is_array()) return table;
  for (const auto& item : *doc) {
    if (!item.is_object()) continue;
    std::string name = base::StringOr(item, "name");
    SavedCookie c{base::StringOr(item, "value"), base::StringOr(item, "path", "/"),
                  base::kZeroTime};
    // An element with an empty name or value is dropped. A later element with the same name
    // replaces an earlier one.
    if (name.empty() || c.value.empty()) continue;
    if (std::string when = base::StringOr(item, "expires"); !when.empty()) {
      auto t = base::ParseRFC3339(when);
      // An unparsable expiry drops the whole element rather than keeping it without an expiry.
      if (!t) continue;
      c.expires = *t;
    }
    table[name] = std::move(c);
  }
  return table;
}

std::string Serialise(const base::Url& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  std::string out = u.scheme + "://" + host;
  if (!u.port.empty()) out += ":" + u.port;
  if (u.path != "/") out += u.path;
  return out;
}

// The site's set-up, except that redirects are not followed: the site's
// answers, 3xx included, are passed on as they are.
base::http::ClientOptions HTTPOptions(std::string extraCAFile) {
  base::http::ClientOptions o = base::http::SiteClientOptions(std::move(extraCAFile), kTimeout);
  // A 3xx reaches Do's caller as an ordinary response; its Set-Cookie headers are still applied by
  // Send.
  o.followRedirects = false;
  return o;
}

}  // namespace

std::string DesktopUserAgent() {
  return std::string("KestrelPlays/") + kestrel::kVersion + " (desktop)";
}

fs::path AccountFolder(const fs::path& stateDir, std::string_view effectiveOrigin) {
  if (effectiveOrigin == kestrel::kOriginIntl) return stateDir / "global";
  return stateDir;
}

base::Result<std::shared_ptr<AccountClient>> AccountClient::New(std::string_view origin,
                                                                std::string userAgent,
                                                                fs::path folder,
                                                                std::string extraCAFile) {
  // Trailing slashes are trimmed before parsing. origin_ becomes the request prefix and the Origin
  // header, and base_ keeps the scheme and host for the cookie checks.
  auto url = base::ParseUrl(base::TrimRight(origin, "/"));
  if (!url) return base::Fail(base::Errorf("bad origin {:?}", origin));
  std::shared_ptr<AccountClient> c(new AccountClient(Serialise(*url), *url, std::move(userAgent),
                                                     std::move(folder), std::move(extraCAFile)));
  // Runs before the client is shared, so the first Do already sends the saved cookies, and jar_
  // needs no lock here.
  c->Load();
  return c;
}

AccountClient::AccountClient(std::string origin, base::Url base, std::string userAgent,
                             fs::path folder, std::string extraCAFile)
    : origin_(std::move(origin)),
      base_(std::move(base)),
      userAgent_(std::move(userAgent)),
      path_(std::move(folder) / "session.json"),
      http_(HTTPOptions(std::move(extraCAFile))),
      jar_(std::make_shared<CookieJar>()) {}

// Method names must match exactly, so "get" or HEAD are refused. Only the path is matched; Do's
// query string is not checked.
bool AccountClient::Allowed(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" &&
      method != "DELETE") {
    return false;
  }
  for (const auto& re : AllowedPaths()) {
    if (std::regex_match(path.begin(), path.end(), re)) return true;
  }
  return false;
}

base::Result<SiteResponse> AccountClient::Do(const base::Context& ctx, std::string_view method,
                                             std::string_view path, std::string_view query,
                                             std::optional<std::string_view> body) {
  if (!Allowed(method, path)) return base::Fail("request not allowed");
  std::optional<std::string> tok;
  // GET never uses a token. Other methods take the cached one, or fetch it first.
  if (method != "GET") {
    ASSIGN_OR_RETURN(auto t, Token(ctx, false));
    tok = std::move(t);
  }
  auto res = Send(ctx, method, path, query, body, tok ? &*tok : nullptr);
  if (!res) return res;
  // The retry happens only when a token was sent, and at most once; a second refusal is returned
  // as it is.
  if (tok && res->status == 403 && LooksLikeStaleToken(res->body)) {
    ASSIGN_OR_RETURN(auto t, Token(ctx, true));
    res = Send(ctx, method, path, query, body, &t);
    if (!res) return res;
  }
  // Any status below 300 clears the local session. A failed logout leaves the cookies and the file
  // in place.
  if (path == "/api/auth/logout" && res->status < 300) SignOut();
  return res;
}

// Replacing jar_ instead of emptying it lets a Send still holding the old jar see that it is stale
// and skip Save.
void AccountClient::SignOut() {
  std::lock_guard file(fileMu_);
  {
    std::lock_guard lock(mu_);
    jar_ = std::make_shared<CookieJar>();
    csrf_.clear();
  }
  std::error_code ec;
  fs::remove(path_, ec);  // a file that cannot be removed is left; the jar is empty anyway
}

// mu_ is released during the fetch, so two concurrent callers may both fetch, and the last write
// wins.
base::Result<std::string> AccountClient::Token(const base::Context& ctx, bool refresh) {
  {
    std::lock_guard lock(mu_);
    if (!csrf_.empty() && !refresh) return csrf_;
  }
  ASSIGN_OR_RETURN(auto res, Send(ctx, "GET", "/api/session", "", std::nullopt, nullptr));
  if (res.status == 200) {
    // Invalid UTF-8 is replaced rather than failing the decode.
    auto doc = base::DecodeJSON(res.body, base::BadUtf8::kReplace);
    if (doc && doc->is_object()) {
      auto it = doc->find("csrfToken");
      if (it != doc->end() && it->is_string() && !it->get<std::string>().empty()) {
        std::lock_guard lock(mu_);
        csrf_ = it->get<std::string>();
        return csrf_;
      }
    }
  }
  // A non-200 status, a body that is not a JSON object, and a missing or empty csrfToken all end
  // in this same error.
  return base::Fail("could not start a secure session");
}

base::http::ClientRequest AccountClient::Request(std::string_view method, std::string_view path,
                                                 std::string_view query,
                                                 std::optional<std::string_view> body,
                                                 const std::string* tok,
                                                 const CookieJar& jar) const {
  base::http::ClientRequest req;
  req.method = method;
  req.url = origin_ + std::string(path);
  if (!query.empty()) req.url += "?" + std::string(query);
  req.headers = {{"User-Agent", userAgent_}, {"Accept", "application/json"}};
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // PUT, PATCH and DELETE without a body get an explicit zero length.
  if (method != "GET" && method != "POST" && req.body.empty()) {
    // Without it some servers wait for a body that never comes.
    req.headers.emplace_back("Content-Length", "0");
  }
  // Origin and X-CSRF-Token are sent only with a token, that is only on the non-GET calls Do
  // makes.
  if (tok) {
    req.headers.emplace_back("Origin", origin_);
    req.headers.emplace_back("X-CSRF-Token", *tok);
  }
  // Cookies are chosen by request path, and secure ones are withheld unless the base scheme is
  // https.
  if (std::string cookie = jar.Header(path, base_.scheme == "https", base::Clock::now());
      !cookie.empty()) {
    req.headers.emplace_back("Cookie", std::move(cookie));
  }
  return req;
}

base::Result<SiteResponse> AccountClient::Send(const base::Context& ctx, std::string_view method,
                                               std::string_view path, std::string_view query,
                                               std::optional<std::string_view> body,
                                               const std::string* tok) {
  std::shared_ptr<CookieJar> jar;
  {
    std::lock_guard lock(mu_);
    // The jar is copied out as a pointer so that no lock is held across the network. Cookies from
    // a reply that arrives after SignOut land in the old jar, which is then discarded.
    jar = jar_;
  }
  const base::http::ClientRequest req = Request(method, path, query, body, tok, *jar);
  ASSIGN_OR_RETURN(base::http::ClientResponse head,
                   http_.DoPrefix(ctx, req, static_cast<size_t>(kMaxBody)));

  std::vector<SetCookie> set;
  base::Time now = base::Clock::now();
  for (const auto& [name, value] : head.headers) {
    if (!base::EqualFold(name, "set-cookie")) continue;
    auto c = ParseSetCookie(value);
    // Only cookies the jar accepted are saved, deletions included, because Apply returns true for
    // those as well.
    if (c && jar->Apply(base_, path, *c, now)) set.push_back(std::move(*c));
  }
  if (!set.empty()) {
    // An answer that arrives after a sign-out must not bring the file back:
    // the check and the save happen under the lock SignOut takes.
    std::lock_guard file(fileMu_);
    bool current;
    {
      std::lock_guard lock(mu_);
      current = jar == jar_;
    }
    if (current) Save(set);
  }
  return SiteResponse{head.status, head.Header("Content-Type"), std::move(head.body)};
}

// Entries already past their expiry are skipped; a zero expiry is loaded as a cookie without
// expiry.
void AccountClient::Load() {
  base::Time now = base::Clock::now();
  for (auto& [name, c] : ReadCookieFile(path_)) {
    if (!base::IsZero(c.expires) && c.expires <= now) continue;
    jar_->Put(name, std::move(c.value), std::move(c.path), c.expires);
  }
}

// Read, merge and write of the whole file; the caller holds fileMu_. Merging keeps cookies that
// were saved by earlier calls.
void AccountClient::Save(const std::vector<SetCookie>& cookies) {
  auto table = ReadCookieFile(path_);
  base::Time now = base::Clock::now();
  for (const SetCookie& c : cookies) {
    // An expired cookie or an empty value removes the name from the file.
    if (c.Expired(now) || c.value.empty()) {
      table.erase(c.name);
      continue;
    }
    // Max-Age=3600 gives now plus one hour; with neither attribute the cookie gets now plus 30
    // days.
    base::Time expires = c.ExpiresAt(now).value_or(now + kSessionCookieLife);
    table[c.name] = SavedCookie{c.value, c.path.empty() ? "/" : c.path, expires};
  }
  base::Json list = base::Json::array();
  for (const auto& [name, c] : table) {
    list.push_back(base::Json{{"name", name},
                              {"value", c.value},
                              {"path", c.path},
                              {"expires", base::FormatRFC3339(c.expires, true)}});
  }
  // A file that cannot be written only shortens the session to this run.
  (void)base::WriteFileAtomic(path_, base::EncodeJSON(list), 0600, 0700);
}

}  // namespace account
