// The account side of the substitute community site: the shared helpers,
// the router that runs each call under the site's lock, the switches, and
// the registration of every topic's calls (see account_internal.h).
#include "devsite_account/account_site.h"

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <regex>

#include "base/json.h"
#include "base/url.h"
#include "devsite/add_route.h"
#include "devsite_account/account_internal.h"
#include "kestrel/build_config.h"

namespace devsite {

// Every JSON answer ends with a newline after the encoded value.
void Reply(httplib::Response& res, int status, const Json& v) {
  res.status = status;
  res.set_content(base::EncodeJSON(v) + "\n", "application/json; charset=utf-8");
}

void Detail(httplib::Response& res, int status, std::string_view text) {
  Reply(res, status, Json{{"detail", text}});
}

// Scans the Cookie header's semicolon-separated pairs, skips leading spaces and returns the first
// value whose name matches exactly; "" when absent, so a missing cookie and an empty one look
// alike. Example: "a=1; kp_session=sess-5" with name kp_session yields "sess-5".
std::string CookieValue(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
    while (part.starts_with(' ')) part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      return std::string(part.substr(eq + 1));
    }
  }
  return "";
}

std::string SetCookieHeader(const char* name, std::string_view value, int maxAge) {
  std::string h =
      std::string(name) + "=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(maxAge);
  // A maxAge of zero or less also sets an Expires date in the past, so the client drops the cookie
  // at once.
  if (maxAge <= 0) h += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  return h + "; HttpOnly; SameSite=Lax";
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point counts
  // once; malformed sequences are not checked.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string MaskPhone(const std::string& phone) {
  // Phones shorter than 8 characters become "****" entirely. Longer ones keep all but the last 8
  // characters, then four stars, then the last 4. Example: "123456789012" gives "1234" + "****" +
  // "9012".
  if (phone.size() < 8) return phone.empty() ? "" : "****";
  return phone.substr(0, phone.size() - 8) + "****" + phone.substr(phone.size() - 4);
}

Json UserJson(const User& u) {
  // avatarUrl and followers are fixed values, not stored per user.
  return Json{{"id", u.id},       {"name", u.name},
              {"email", u.email}, {"maskedPhone", MaskPhone(u.phone)},
              {"avatarUrl", ""},  {"followers", 0}};
}

int64_t ParamInt(const httplib::Request& req, const char* key, int64_t fallback) {
  std::string v = req.get_param_value(key);
  // At most nine digits keeps the value below 10^9, so stoll cannot overflow; signs, spaces and
  // empty values take the fallback.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    return fallback;
  }
  return std::stoll(v);
}

int64_t MatchId(const httplib::Request& req, size_t i) { return std::stoll(req.matches[i].str()); }

User* FindUser(AccountState& s, const std::string& email, const std::string& phone) {
  for (auto& [id, u] : s.users) {
    // Matches on either field, skipping empty ones so that a blank input never matches a user who
    // also lacks that field; the first match in id order wins.
    if ((!email.empty() && u.email == email) || (!phone.empty() && u.phone == phone)) return &u;
  }
  return nullptr;
}

User& CreateUser(AccountState& s, std::string email, std::string phone, std::string name) {
  // The user takes one id and the welcome notification the next, from the same counter, and Stamp
  // advances site time, so sign-up order shapes every later id and timestamp.
  int64_t id = s.NewId();
  User& u = s.users[id];
  u.id = id;
  u.email = std::move(email);
  u.phone = std::move(phone);
  // An empty name becomes "Player <id>".
  u.name = name.empty() ? "Player " + std::to_string(id) : std::move(name);
  s.notifications[id].push_back(Notification{s.NewId(), "Welcome to the Kestrel community",
                                             "Like, save and comment on plays.", s.Stamp(), ""});
  return u;
}

void StartSession(Call& c, User& u) {
  // Session ids come from the shared counter, so the same sequence of calls yields the same
  // session ids.
  std::string sid = "sess-" + std::to_string(c.s.NewId());
  c.s.sessions[sid] = u.id;
  c.res.set_header("Set-Cookie", SetCookieHeader(kSessionCookie, sid, kSessionMaxAge));
  // Setting c.user lets the rest of the same handler answer as signed in.
  c.user = &u;
}

bool RequireUser(Call& c) {
  if (c.user) return true;
  Detail(c.res, 401, "Authentication credentials were not provided.");
  return false;
}

namespace {

// Tests "METHOD target" against the faults in list order and answers with the first match. A
// positive times is decremented and the fault is erased when it reaches zero; zero or less answers
// every match. The loop returns right after the erase, so the erased iterator is never advanced.
bool TakeFault(AccountState& s, const httplib::Request& req, httplib::Response& res) {
  std::string call = req.method + " " + req.target;
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (!std::regex_search(call, it->pattern)) continue;
    res.status = it->status;
    // An empty contentType falls back to HTML, like an error page from a proxy.
    res.set_content(it->body,
                    it->contentType.empty() ? "text/html; charset=utf-8" : it->contentType);
    if (it->times > 0 && --it->times == 0) s.faults.erase(it);
    return true;
  }
  return false;
}

// One fault switch from a control command.
base::Result<AccountFault> ParseFault(const Json& f) {
  if (!f.is_object()) return base::Fail("fault is not an object");
  AccountFault fault;
  try {
    // A missing pattern compiles as the empty regex, which regex_search finds in every call.
    fault.pattern = std::regex(f.value("pattern", std::string()));
  } catch (const std::regex_error&) {
    return base::Fail("bad fault pattern");
  }
  fault.status = f.value("status", 429);
  fault.body = f.value("body", std::string());
  fault.contentType = f.value("contentType", std::string());
  fault.times = f.value("times", 1);
  return fault;
}

// The caller's visitor cookie and signed-in user, where the site issued them.
void LookUpCaller(Call& c) {
  std::string visitor = CookieValue(c.req, kVisitorCookie);
  // Only cookies found in the site's own tables count; any other value leaves the caller
  // anonymous.
  if (c.s.visitors.contains(visitor)) c.visitor = visitor;
  if (auto it = c.s.sessions.find(CookieValue(c.req, kSessionCookie)); it != c.s.sessions.end()) {
    c.user = &c.s.users.at(it->second);
  }
}

// Changing requests need the token handed to this visitor, and a body, if
// any, that is a JSON object. False, answered, when the call is refused.
bool AcceptChange(Call& c) {
  std::string sent = c.req.get_header_value("X-CSRF-Token");
  auto tok = c.s.tokens.find(c.visitor);
  // The call is refused when the header, the visitor or the stored token is missing, or when the
  // tokens differ. After RotateTokens every lookup misses, so every changing call gets 403.
  if (sent.empty() || c.visitor.empty() || tok == c.s.tokens.end() || tok->second != sent) {
    Reply(
        c.res, 403,
        Json{{"detail", "CSRF Failed: CSRF token missing or incorrect."}, {"code", "csrf_failed"}});
    return false;
  }
  // An empty body passes and leaves c.body as an empty object.
  if (!c.req.body.empty()) {
    auto body = base::DecodeJSON(c.req.body);
    if (!body || !body->is_object()) {
      Detail(c.res, 400, "The body must be a JSON object.");
      return false;
    }
    c.body = std::move(*body);
  }
  return true;
}

}  // namespace

void Router::Add(const char* method, const std::string& pattern, Handler handler) {
  // The lambda holds the site's shared_ptr, so the state outlives the Router. The lock covers the
  // whole call, so faults, lookup, checks and the handler see one consistent state and calls run
  // one at a time.
  auto run = [site = site_, state = state_, handler = std::move(handler)](
                 const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mu);
    // Faults come first, so a matching call is answered even without valid cookies or a token.
    if (TakeFault(*state, req, res)) return;
    Call c{*state, req, res, "", nullptr, Json::object()};
    LookUpCaller(c);
    // Every method but GET counts as changing and must pass the token and body checks.
    if (req.method != "GET" && !AcceptChange(c)) return;
    handler(c);
  };
  AddRoute(server_, method, pattern, run);
}

void Router::Add(std::initializer_list<const char*> methods, const std::string& pattern,
                 const Handler& handler) {
  for (const char* method : methods) Add(method, pattern, handler);
}

AccountSite::AccountSite(AccountSiteOptions options) : state_(std::make_unique<AccountState>()) {
  state_->opts = std::move(options);
  // An empty manifest path takes the path of the build's manifest URL, or /releases.json when that
  // URL does not parse.
  if (state_->opts.manifestPath.empty()) {
    auto url = base::ParseUrl(kestrel::kReleaseManifestUrl);
    state_->opts.manifestPath = url ? url->path : "/releases.json";
  }
  if (state_->opts.manifest.empty()) state_->opts.manifest = DefaultManifest();
}

AccountSite::~AccountSite() = default;

void AccountSite::RotateTokens() {
  std::lock_guard lock(state_->mu);
  state_->tokens.clear();
}

base::Status AccountSite::Control(const base::Json& command) {
  if (!command.is_object()) return base::Fail("control command is not an object");
  std::lock_guard lock(state_->mu);
  AccountState& s = *state_;
  // Keys are applied in a fixed order. clearFaults runs before new faults are added, so one
  // command can replace the list. A bad fault ends the command with earlier keys and earlier
  // faults already applied.
  if (auto it = command.find("moderation"); it != command.end() && it->is_boolean()) {
    s.moderation = it->get<bool>();
  }
  if (command.value("clearFaults", false)) s.faults.clear();
  if (command.value("expireSessions", false)) s.sessions.clear();
  if (auto it = command.find("faults"); it != command.end()) {
    if (!it->is_array()) return base::Fail("faults is not a list");
    for (const auto& f : *it) {
      ASSIGN_OR_RETURN(AccountFault fault, ParseFault(f));
      s.faults.push_back(std::move(fault));
    }
  }
  if (auto it = command.find("notify"); it != command.end() && it->is_object()) {
    std::string title = it->value("title", std::string());
    std::string body = it->value("body", std::string());
    for (auto& [id, user] : s.users) {
      // Every existing user gets the same title and body, each with a fresh id and timestamp, in
      // user id order.
      s.notifications[id].push_back(Notification{s.NewId(), title, body, s.Stamp(), ""});
    }
  }
  return {};
}

base::Json AccountSite::LastCodeRequest() {
  std::lock_guard lock(state_->mu);
  return state_->lastCode;
}

void AccountSite::SetManifest(std::string json) {
  std::lock_guard lock(state_->mu);
  state_->opts.manifest = std::move(json);
}

void AccountSite::SetManifestStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->manifestStatus = status;
}

std::shared_ptr<AccountSite> RegisterAccountRoutes(httplib::Server& srv,
                                                   AccountSiteOptions options) {
  auto site = std::make_shared<AccountSite>(std::move(options));
  // All handlers share this raw pointer; the site captured alongside it keeps the state alive.
  AccountState* s = site->state_.get();
  Router route(srv, site, s);
  // The topics are registered in their matching order.
  AddSessionRoutes(route);
  AddMemberRoutes(route);
  AddEngagementRoutes(route);
  AddCommentRoutes(route);

  // The manifest route bypasses the Router, so no fault, caller lookup or token check applies to
  // it.
  srv.Get(s->opts.manifestPath, [site, s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s->mu);
    res.status = s->manifestStatus;
    res.set_content(s->opts.manifest, "application/json");
  });
  srv.Post("/devsite/account/control", [site](const httplib::Request& req, httplib::Response& res) {
    auto v = base::DecodeJSON(req.body);
    // Undecodable JSON and a refused command both answer 400 with the error text.
    base::Status r = v ? site->Control(*v) : base::Status(base::Fail(v.error()));
    if (!r) return Detail(res, 400, r.error().text());
    Reply(res, 200, Json{{"ok", true}});
  });
  srv.Get("/devsite/account/last-code", [site](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, site->LastCodeRequest());
  });
  srv.Post("/devsite/account/rotate-tokens",
           [site](const httplib::Request&, httplib::Response& res) {
             site->RotateTokens();
             Reply(res, 200, Json{{"ok", true}});
           });
  return site;
}

}  // namespace devsite
