// The account side of the substitute community site: sessions with an
// anti-forgery token, sign-in and registration, the member calls (profile,
// likes, follows, notifications, install history), engagement, comments,
// and the release manifest of the application. State lives in memory and
// every answer is deterministic for a given sequence of calls.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace httplib {
class Server;
}

namespace devsite {

struct AccountSiteOptions {
  // The code every verification request "sends"; it is also logged, as an
  // SMS gateway would deliver it.
  std::string verificationCode = "246810";
  // Where the release manifest is served (the path of the build's manifest URL
  // when empty).
  std::string manifestPath;
  // The manifest to serve; a built-in one offering the next minor version
  // for every platform when empty.
  std::string manifest;
};

struct AccountState;  // account_internal.h

class AccountSite {
 public:
  explicit AccountSite(AccountSiteOptions options = {});
  ~AccountSite();

  // Fault switches. RotateTokens makes every issued anti-forgery token stale,
  // so the next changing request is refused with 403.
  void RotateTokens();
  void SetManifest(std::string json);
  // More switches, also reachable as POST "/devsite/account/control":
  //   {"moderation": true,        new comments await approval
  //    "expireSessions": true,    every signed-in session ends (answers 401)
  //    "faults": [{"pattern": "POST /api/plays/", "status": 429,
  //                "body": "<html>…</html>", "contentType": "text/html",
  //                "times": 1}],  calls whose "METHOD /path?query" matches
  //    "clearFaults": true,
  //    "notify": {"title": "…", "body": "…"}}  a notification for every user
  base::Status Control(const base::Json& command);
  // The last verification-code request as the site read it ({"phone",
  // "email", "channel", "locale"}); also GET "/devsite/account/last-code".
  base::Json LastCodeRequest();
  // The status the manifest route answers with (200 by default).
  void SetManifestStatus(int status);

 private:
  friend std::shared_ptr<AccountSite> RegisterAccountRoutes(httplib::Server&, AccountSiteOptions);
  std::unique_ptr<AccountState> state_;
};

// Registers the account calls, the release manifest and the switches
// POST "/devsite/account/rotate-tokens" and "/devsite/account/control" on
// `server`. The returned site holds
// the state; the server's handlers keep it alive. Register these before any
// catch-all route of the catalog so that they are matched first.
std::shared_ptr<AccountSite> RegisterAccountRoutes(httplib::Server& server,
                                                   AccountSiteOptions options = {});

// The built-in manifest: releases for both desktop products, the newest one
// a minor version above the build's own.
std::string DefaultManifest();

}  // namespace devsite
