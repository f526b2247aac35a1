// The community proxy: the page reaches the community site only through
// POST "/api/community", which hands an allowed site call to the account
// client and wraps the site's answer as {"data": ..., "status": ...}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/client.h"
#include "base/http.h"

namespace desktop {

// Serves one proxy request. The body is {"method", "path", "query", "body"};
// the answer is 200 whenever the site answered at all, with the site's own
// status inside. Refusals: 400 "network" without a client, 400 "request" for
// an unreadable body or a query that could split the request, 403 "request"
// for a call off the site list, 400 "network" when the site cannot be reached.
void ServeCommunity(account::AccountClient* client, const base::http::Request& req,
                    base::http::Response& res);

// The address of a named site page ("terms", "privacy", "terms-en",
// "privacy-en", "account", "creator") on `origin`; nothing for another target.
std::optional<std::string> SitePageURL(std::string_view origin, std::string_view target);

}  // namespace desktop
