// The signed-in session with the community site.
//
// The client performs the site calls the page asks for, keeps the site's
// cookies in session.json inside its folder so the user stays signed in
// across runs, fetches the anti-forgery token for changing requests, and
// admits only a fixed list of site paths. Redirects are never followed.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/cookies.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/url.h"

namespace account {

// Bodies beyond this many bytes are cut.
inline constexpr int64_t kMaxBody = 8 * 1024 * 1024;

// The result of one site call.
struct SiteResponse {
  int status = 0;
  std::string contentType;
  std::string body;
};

// The user agent of the desktop application: "KestrelPlays/<version> (desktop)".
std::string DesktopUserAgent();

// The folder of the account's cookie file: `stateDir` for the domestic site,
// its "global" subfolder for the international one, so that the two sites'
// sign-ins stay apart.
std::filesystem::path AccountFolder(const std::filesystem::path& stateDir,
                                    std::string_view effectiveOrigin);

class AccountClient {
 public:
  // Fails with "bad origin %q" when `origin` (trailing "/" removed) is not an
  // absolute URL with a scheme and a host. Loads the cookie file; never
  // touches the network.
  // `extraCAFile` names certificate authorities trusted beside the system's.
  static base::Result<std::shared_ptr<AccountClient>> New(std::string_view origin,
                                                          std::string userAgent,
                                                          std::filesystem::path folder,
                                                          std::string extraCAFile = "");

  // True when `method` (exact upper case) and `path` are on the site list.
  static bool Allowed(std::string_view method, std::string_view path);

  // One admitted site call. `query` is appended verbatim after "?" when not
  // empty; `body` is sent as JSON when present. A changing request carries
  // the anti-forgery token and is retried once when the site refuses a stale
  // token. A successful "/api/auth/logout" signs out.
  base::Result<SiteResponse> Do(const base::Context& ctx, std::string_view method,
                                std::string_view path, std::string_view query,
                                std::optional<std::string_view> body);

  // Forgets the session: cookies, token and the cookie file.
  void SignOut();

  const std::string& Origin() const { return origin_; }
  const std::string& UserAgent() const { return userAgent_; }
  const std::filesystem::path& CookieFile() const { return path_; }

  AccountClient(const AccountClient&) = delete;
  AccountClient& operator=(const AccountClient&) = delete;

 private:
  AccountClient(std::string origin, base::Url base, std::string userAgent,
                std::filesystem::path folder, std::string extraCAFile);

  base::Result<SiteResponse> Send(const base::Context& ctx, std::string_view method,
                                  std::string_view path, std::string_view query,
                                  std::optional<std::string_view> body, const std::string* token);
  // The site request of one call: headers, the session's cookies and, for a
  // changing request, the anti-forgery token `tok`.
  base::http::ClientRequest Request(std::string_view method, std::string_view path,
                                    std::string_view query, std::optional<std::string_view> body,
                                    const std::string* tok, const CookieJar& jar) const;
  base::Result<std::string> Token(const base::Context& ctx, bool refresh);
  void Load();
  void Save(const std::vector<SetCookie>& cookies);

  const std::string origin_;
  const base::Url base_;
  const std::string userAgent_;
  const std::filesystem::path path_;
  const base::http::Client http_;

  // Guards the cookie file (path_), so that a sign-out and a save do not
  // interleave. Taken before mu_.
  std::mutex fileMu_;
  std::mutex mu_;  // guards jar_ and csrf_, never held across the network
  std::shared_ptr<CookieJar> jar_;
  std::string csrf_;
};

}  // namespace account
