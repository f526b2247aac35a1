/*
 * ServeCommunity turns the page's JSON request into a ProxyRequest and sets an empty method to
 * GET. It then checks the call against the account client's allow list and the query against
 * SafeQuery. It makes the site call through the client under a deadline and always answers 200
 * with the site's body and status wrapped inside. SitePageURL is a plain table lookup that joins a
 * fixed path onto the origin it is given.
 */
#include "desktop/community.h"

#include <chrono>

#include "base/json.h"
#include "desktop/server.h"

namespace desktop {
namespace {

constexpr auto kSiteDeadline = std::chrono::seconds(60);

struct ProxyRequest {
  std::string method;
  std::string path;
  std::string query;
  std::optional<std::string> body;  // raw JSON text; nothing when absent or null
};

// A document that is not an object, such as "[1]", fails with its JSON type named, and a field of
// the wrong type, such as {"path":7}, fails in ReadField.
base::Result<ProxyRequest> DecodeProxyRequest(std::string_view text) {
  ASSIGN_OR_RETURN(auto doc, base::DecodeJSON(text));
  if (!doc.is_object()) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into the community request", doc.type_name()));
  }
  ProxyRequest p;
  // All three reads run before the loop looks at them, so the error returned is the first failing
  // one in the order method, path, query.
  for (auto s : {base::ReadField(doc, "method", p.method), base::ReadField(doc, "path", p.path),
                 base::ReadField(doc, "query", p.query)}) {
    if (!s) return base::Fail(s.error());
  }
  if (auto it = doc.find("body"); it != doc.end() && !it->is_null()) {
    // The body is kept as compact JSON text (indent -1), and invalid UTF-8 in it is replaced
    // rather than failing the dump.
    p.body = it->dump(-1, ' ', false, base::Json::error_handler_t::replace);
  }
  return p;
}

// A query holding a space, a control character or "#" would change the
// request line sent to the site, so it is refused rather than passed on.
bool SafeQuery(std::string_view q) {
  for (unsigned char c : q) {
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  }
  return true;
}

}  // namespace

void ServeCommunity(account::AccountClient* client, const base::http::Request& req,
                    base::http::Response& res) {
  if (!client) return ReplyFailure(res, core::kNetwork, "community account unavailable");
  auto p = DecodeProxyRequest(req.body);
  if (!p) return ReplyFailure(res, core::kRequest, p.error().text());
  // The default is applied before the allow check, so {"path":"/api/me/likes"} is checked as a
  // GET, while a lowercase "get" stays as given and is refused.
  if (p->method.empty()) p->method = "GET";
  if (!account::AccountClient::Allowed(p->method, p->path)) {
    return ReplyFailure(res, core::kRequest, "request not allowed", 403);
  }
  if (!SafeQuery(p->query)) return ReplyFailure(res, core::kRequest, "invalid query");

  std::optional<std::string_view> body;
  // A given body is sent as is, a non-GET call without one sends "{}", and a GET without one sends
  // nothing.
  if (p->body) {
    body = *p->body;
  } else if (p->method != "GET") {
    body = "{}";
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kSiteDeadline);
  auto site = client->Do(ctx, p->method, p->path, p->query, body);
  // The deadline is cancelled as soon as Do returns, before the site's answer is read.
  cancel();
  if (!site) return ReplyFailure(res, core::kNetwork, site.error().text());

  // Only a body that is one whole JSON value within the nesting bound is
  // passed on as data.
  base::Json data;
  auto doc = site->body.empty() ? base::Result<base::Json>(base::Fail("EOF"))
                                : base::DecodeJSON(site->body);
  if (doc && base::Json::accept(site->body)) {
    data = std::move(*doc);
  } else {
    // For example, a 502 with an HTML page becomes {"detail":"Bad Gateway"}, and an empty 204
    // becomes {"detail":"No Content"}.
    data = base::Json{{"detail", base::http::ReasonPhrase(site->status)}};
  }
  Reply(res, 200, base::Json{{"data", std::move(data)}, {"status", site->status}});
}

std::optional<std::string> SitePageURL(std::string_view origin, std::string_view target) {
  static constexpr std::pair<std::string_view, std::string_view> kPages[] = {
      {"terms", "/legal/terms/"},       {"privacy", "/legal/privacy/"},
      {"terms-en", "/en/legal/terms/"}, {"privacy-en", "/en/legal/privacy/"},
      {"account", "/account/"},         {"creator", "/creators/"},
  };
  for (const auto& [name, path] : kPages) {
    if (name == target) return std::string(origin) + std::string(path);
  }
  return std::nullopt;
}

}  // namespace desktop
