#include "devsite_account/account_site.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "kestrel/build_config.h"

namespace devsite {
namespace {

using base::Json;

constexpr const char* kSessionCookie = "kp_session";
constexpr const char* kVisitorCookie = "kp_visitor";
constexpr int kSessionMaxAge = 30 * 24 * 3600;
constexpr int kVisitorMaxAge = 365 * 24 * 3600;
constexpr size_t kMaxCommentChars = 2000;

struct User {
  int64_t id = 0;
  std::string name;
  std::string email;
  std::string phone;
  std::string password;
};

struct Notification {
  int64_t id = 0;
  std::string title;
  std::string body;
  std::string createdAt;
  std::string readAt;  // "" while unread
};

struct Comment {
  int64_t id = 0;
  std::string slug;
  int64_t authorId = 0;
  std::string kind;
  int rating = 0;  // 0: none
  std::string body;
  std::string createdAt;
  int64_t parentId = 0;
  std::set<std::string> likers;      // actors
  std::string status = "published";  // "pending" while awaiting approval
};

// A switch that answers matching calls with a fixed status and body, as a
// site behind a rate limiter or a broken proxy would.
struct AccountFault {
  std::regex pattern;  // searched in "METHOD /path?query"
  int status = 429;
  std::string body;
  std::string contentType;
  int times = 1;  // 0: every matching call
};

struct Install {
  int64_t playId = 0;
  std::string revisionId;
  std::string firmwareSha256;
  std::string installedAt;
};

struct Follow {
  std::string kind;
  int64_t id = 0;
  std::string createdAt;
};

struct Heart {
  std::string actor;
  std::string createdAt;
};

}  // namespace

struct AccountSite::State {
  std::mutex mu;
  AccountSiteOptions opts;
  int manifestStatus = 200;
  int64_t nextId = 1;
  int tick = 0;
  std::map<int64_t, User> users;
  std::map<std::string, int64_t> sessions;           // session cookie -> user
  std::set<std::string> visitors;                    // issued visitor cookies
  std::map<std::string, std::string> tokens;         // visitor -> anti-forgery token
  std::map<std::string, std::vector<Heart>> hearts;  // "kind:slug" -> who liked it
  std::map<std::string, int64_t> views;
  std::map<int64_t, std::vector<Follow>> follows;  // user -> what they follow
  std::map<int64_t, std::vector<Notification>> notifications;
  std::map<int64_t, std::vector<Install>> installs;  // newest first
  std::vector<Comment> comments;
  bool moderation = false;  // new comments await approval
  std::vector<AccountFault> faults;
  Json lastCode = Json::object();  // the last code request, as the site read it

  int64_t NewId() { return nextId++; }
  // Site time runs one minute per recorded event, from a fixed start, so
  // that answers repeat exactly.
  std::string Stamp() {
    using namespace std::chrono;
    base::Time start = sys_days{year{2026} / 1 / 1};
    return base::FormatRFC3339(start + minutes(tick++), true);
  }
};

namespace {

using State = AccountSite::State;

// One request as the handlers see it: the caller (signed-in user or
// visitor) already looked up.
struct Call {
  State& s;
  const httplib::Request& req;
  httplib::Response& res;
  std::string visitor;   // "" when the caller has no visitor cookie
  User* user = nullptr;  // nullptr when signed out
  Json body = Json::object();

  // Who hearts and comment likes belong to.
  std::string Actor() const {
    if (user) return "u" + std::to_string(user->id);
    return visitor.empty() ? "" : "v" + visitor;
  }
};

void Reply(httplib::Response& res, int status, const Json& v) {
  res.status = status;
  res.set_content(base::EncodeJSON(v) + "\n", "application/json; charset=utf-8");
}

void Detail(httplib::Response& res, int status, std::string_view text) {
  Reply(res, status, Json{{"detail", text}});
}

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
  if (maxAge <= 0) h += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  return h + "; HttpOnly; SameSite=Lax";
}

std::string Trim(std::string_view s) { return std::string(base::Trim(s)); }

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string MaskPhone(const std::string& phone) {
  if (phone.size() < 8) return phone.empty() ? "" : "****";
  return phone.substr(0, phone.size() - 8) + "****" + phone.substr(phone.size() - 4);
}

Json UserJson(const User& u) {
  return Json{{"id", u.id},       {"name", u.name},
              {"email", u.email}, {"maskedPhone", MaskPhone(u.phone)},
              {"avatarUrl", ""},  {"followers", 0}};
}

int64_t ParamInt(const httplib::Request& req, const char* key, int64_t fallback) {
  std::string v = req.get_param_value(key);
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    return fallback;
  }
  return std::stoll(v);
}

int64_t MatchId(const httplib::Request& req, size_t i) { return std::stoll(req.matches[i].str()); }

User* FindUser(State& s, const std::string& email, const std::string& phone) {
  for (auto& [id, u] : s.users) {
    if ((!email.empty() && u.email == email) || (!phone.empty() && u.phone == phone)) return &u;
  }
  return nullptr;
}

User& CreateUser(State& s, std::string email, std::string phone, std::string name) {
  int64_t id = s.NewId();
  User& u = s.users[id];
  u.id = id;
  u.email = std::move(email);
  u.phone = std::move(phone);
  u.name = name.empty() ? "Player " + std::to_string(id) : std::move(name);
  s.notifications[id].push_back(Notification{s.NewId(), "Welcome to the Kestrel community",
                                             "Like, save and comment on plays.", s.Stamp(), ""});
  return u;
}

void StartSession(Call& c, User& u) {
  std::string sid = "sess-" + std::to_string(c.s.NewId());
  c.s.sessions[sid] = u.id;
  c.res.set_header("Set-Cookie", SetCookieHeader(kSessionCookie, sid, kSessionMaxAge));
  c.user = &u;
}

bool RequireUser(Call& c) {
  if (c.user) return true;
  Detail(c.res, 401, "Authentication credentials were not provided.");
  return false;
}

// ---- Session and sign-in ----

void Session(Call& c) {
  std::string visitor = c.visitor;
  if (visitor.empty()) {
    visitor = "vis-" + std::to_string(c.s.NewId());
    c.s.visitors.insert(visitor);
    c.res.set_header("Set-Cookie", SetCookieHeader(kVisitorCookie, visitor, kVisitorMaxAge));
  }
  std::string& token = c.s.tokens[visitor];
  if (token.empty()) {
    uint64_t n = static_cast<uint64_t>(c.s.NewId());
    token = "csrf-" + base::HexEncode(base::Sha256("token " + std::to_string(n))).substr(0, 32);
  }
  Reply(c.res, 200, Json{{"csrfToken", token}, {"user", c.user ? UserJson(*c.user) : Json()}});
}

void RequestCode(Call& c) {
  std::string phone = base::StringOr(c.body, "phone");
  std::string email = base::StringOr(c.body, "email");
  if (phone.empty() && email.empty()) return Detail(c.res, 400, "phone or email is required");
  c.s.lastCode = Json{{"phone", phone},
                      {"email", email},
                      {"channel", base::StringOr(c.body, "channel")},
                      {"locale", base::StringOr(c.body, "locale")}};
  bool zh = base::StringOr(c.body, "locale") == "zh";
  Reply(c.res, 200, Json{{"message", zh ? "验证码已发送" : "Verification code sent"}});
}

void CodeLogin(Call& c) {
  std::string phone = base::StringOr(c.body, "phone");
  std::string email = base::StringOr(c.body, "email");
  if (phone.empty() && email.empty()) return Detail(c.res, 400, "phone or email is required");
  if (base::StringOr(c.body, "verification_code") != c.s.opts.verificationCode) {
    return Detail(c.res, 400, "The verification code is wrong or has expired.");
  }
  User* u = FindUser(c.s, email, phone);
  if (!u) {
    auto terms = c.body.find("terms_accepted");
    if (terms == c.body.end() || !terms->is_boolean() || !terms->get<bool>()) {
      return Detail(c.res, 400, "Please accept the terms to create an account.");
    }
    u = &CreateUser(c.s, email, phone, "");
  }
  StartSession(c, *u);
  Reply(c.res, 200, Json{{"user", UserJson(*u)}});
}

void Login(Call& c) {
  std::string login = base::StringOr(c.body, "email");
  if (login.empty()) login = base::StringOr(c.body, "login");
  std::string phone = base::StringOr(c.body, "phone");
  User* u = FindUser(c.s, login, phone.empty() ? login : phone);
  if (!u || u->password.empty() || u->password != base::StringOr(c.body, "password")) {
    return Detail(c.res, 401, "Incorrect account or password.");
  }
  StartSession(c, *u);
  Reply(c.res, 200, Json{{"user", UserJson(*u)}});
}

void Register(Call& c, bool byPhone) {
  std::string email = byPhone ? "" : Trim(base::StringOr(c.body, "email"));
  std::string phone = byPhone ? Trim(base::StringOr(c.body, "phone")) : "";
  std::string password = base::StringOr(c.body, "password");
  if (byPhone ? phone.empty() : email.find('@') == std::string::npos) {
    return Detail(c.res, 400, byPhone ? "phone is required" : "a valid email is required");
  }
  if (byPhone && base::StringOr(c.body, "verification_code") != c.s.opts.verificationCode) {
    return Detail(c.res, 400, "The verification code is wrong or has expired.");
  }
  if (password.size() < 8) return Detail(c.res, 400, "The password needs at least 8 characters.");
  if (FindUser(c.s, email, phone)) return Detail(c.res, 409, "This account already exists.");
  User& u = CreateUser(c.s, email, phone, Trim(base::StringOr(c.body, "name")));
  u.password = password;
  StartSession(c, u);
  Reply(c.res, 201, Json{{"user", UserJson(u)}});
}

void Logout(Call& c) {
  c.s.sessions.erase(CookieValue(c.req, kSessionCookie));
  c.res.set_header("Set-Cookie", SetCookieHeader(kSessionCookie, "", 0));
  Reply(c.res, 200, Json{{"ok", true}});
}

void PasswordReset(Call& c, const std::string& step) {
  if (step == "phone/confirm") {
    User* u = FindUser(c.s, "", base::StringOr(c.body, "phone"));
    std::string password = base::StringOr(c.body, "password");
    if (!u || base::StringOr(c.body, "verification_code") != c.s.opts.verificationCode) {
      return Detail(c.res, 400, "The verification code is wrong or has expired.");
    }
    if (password.size() < 8) return Detail(c.res, 400, "The password needs at least 8 characters.");
    u->password = password;
    return Reply(c.res, 200, Json{{"ok", true}});
  }
  Reply(c.res, 200, Json{{"message", "If the account exists, instructions were sent."}});
}

// ---- Member calls ----

void Me(Call& c) { Reply(c.res, 200, Json{{"user", c.user ? UserJson(*c.user) : Json()}}); }

void Profile(Call& c) {
  if (!RequireUser(c)) return;
  if (c.req.method != "GET") {
    std::string name = Trim(base::StringOr(c.body, "name"));
    if (name.empty() || CharCount(name) > 40)
      return Detail(c.res, 400, "name must be 1 to 40 characters");
    c.user->name = name;
  }
  Reply(c.res, 200, Json{{"profile", UserJson(*c.user)}, {"user", UserJson(*c.user)}});
}

void MyLikes(Call& c) {
  if (!RequireUser(c)) return;
  std::string actor = c.Actor();
  Json items = Json::array();
  for (const auto& [target, list] : c.s.hearts) {
    for (const Heart& h : list) {
      if (h.actor != actor) continue;
      size_t colon = target.find(':');
      items.push_back(Json{{"kind", target.substr(0, colon)},
                           {"slug", target.substr(colon + 1)},
                           {"createdAt", h.createdAt},
                           {"available", true}});
    }
  }
  Reply(c.res, 200,
        Json{{"items", items}, {"page", ParamInt(c.req, "page", 1)}, {"total", items.size()}});
}

int64_t FollowerCount(const State& s, const std::string& kind, int64_t id) {
  int64_t n = 0;
  for (const auto& [uid, list] : s.follows) {
    for (const Follow& f : list) n += f.kind == kind && f.id == id;
  }
  return n;
}

void MyFollows(Call& c) {
  if (!RequireUser(c)) return;
  std::string kind = c.req.get_param_value("kind");
  Json items = Json::array();
  for (const Follow& f : c.s.follows[c.user->id]) {
    if (!kind.empty() && f.kind != kind) continue;
    items.push_back(
        Json{{"kind", f.kind}, {"id", f.id}, {"createdAt", f.createdAt}, {"available", true}});
  }
  Reply(c.res, 200,
        Json{{"items", items}, {"page", ParamInt(c.req, "page", 1)}, {"total", items.size()}});
}

void FollowOne(Call& c) {
  if (!RequireUser(c)) return;
  std::string kind = c.req.matches[1].str();
  int64_t id = MatchId(c.req, 2);
  auto& mine = c.s.follows[c.user->id];
  auto it = std::find_if(mine.begin(), mine.end(),
                         [&](const Follow& f) { return f.kind == kind && f.id == id; });
  if (c.req.method == "PUT" && it == mine.end()) {
    mine.push_back(Follow{kind, id, c.s.Stamp()});
  } else if (c.req.method == "DELETE" && it != mine.end()) {
    mine.erase(it);
  }
  bool saved = std::any_of(mine.begin(), mine.end(),
                           [&](const Follow& f) { return f.kind == kind && f.id == id; });
  Reply(c.res, 200, Json{{"saved", saved}, {"count", FollowerCount(c.s, kind, id)}});
}

Json InstallJson(const Install& i) {
  return Json{{"id", i.playId},
              {"play", i.playId},
              {"revisionId", i.revisionId},
              {"firmwareSha256", i.firmwareSha256},
              {"installedAt", i.installedAt},
              {"hasUpdate", false},
              {"available", true}};
}

void InstallHistory(Call& c) {
  if (!RequireUser(c)) return;
  Json items = Json::array();
  for (const Install& i : c.s.installs[c.user->id]) items.push_back(InstallJson(i));
  Reply(c.res, 200,
        Json{{"history", items}, {"page", ParamInt(c.req, "page", 1)}, {"total", items.size()}});
}

void RecordInstall(Call& c) {
  if (!RequireUser(c)) return;
  int64_t id = MatchId(c.req, 1);
  auto& list = c.s.installs[c.user->id];
  std::erase_if(list, [&](const Install& i) { return i.playId == id; });
  Install i{id, base::StringOr(c.body, "revisionId"), base::StringOr(c.body, "firmwareSha256"),
            c.s.Stamp()};
  list.insert(list.begin(), i);
  Reply(c.res, 201, Json{{"ok", true}, {"item", InstallJson(i)}});
}

int64_t UnreadCount(const std::vector<Notification>& list) {
  return std::count_if(list.begin(), list.end(),
                       [](const Notification& n) { return n.readAt.empty(); });
}

void Notifications(Call& c) {
  if (!RequireUser(c)) return;
  const auto& list = c.s.notifications[c.user->id];
  bool unreadOnly = c.req.get_param_value("status") == "unread";
  int64_t limit = ParamInt(c.req, "limit", 30);
  Json out = Json::array();
  for (auto it = list.rbegin(); it != list.rend() && static_cast<int64_t>(out.size()) < limit;
       ++it) {
    if (unreadOnly && !it->readAt.empty()) continue;
    out.push_back(Json{{"id", it->id},
                       {"title", it->title},
                       {"body", it->body},
                       {"createdAt", it->createdAt},
                       {"readAt", it->readAt.empty() ? Json() : Json(it->readAt)}});
  }
  Reply(c.res, 200, Json{{"unreadCount", UnreadCount(list)}, {"notifications", out}});
}

void ReadNotification(Call& c, bool all) {
  if (!RequireUser(c)) return;
  auto& list = c.s.notifications[c.user->id];
  int64_t id = all ? 0 : MatchId(c.req, 1);
  bool found = all;
  std::string now = c.s.Stamp();
  for (Notification& n : list) {
    if (!all && n.id != id) continue;
    found = true;
    if (n.readAt.empty()) n.readAt = now;
  }
  if (!found) return Detail(c.res, 404, "Not found.");
  Reply(c.res, 200, Json{{"ok", true}, {"unreadCount", UnreadCount(list)}});
}

void Submissions(Call& c) {
  if (!RequireUser(c)) return;
  Reply(c.res, 200, Json{{"submissions", Json::array()}});
}

// ---- Engagement ----

Json EngagementJson(const Call& c, const std::string& target) {
  const auto& list = c.s.hearts[target];
  std::string actor = c.Actor();
  bool liked = !actor.empty() && std::any_of(list.begin(), list.end(),
                                             [&](const Heart& h) { return h.actor == actor; });
  return Json{{"hearts", list.size()}, {"liked", liked}, {"views", c.s.views[target]}};
}

void Engagement(Call& c) {
  Json out = Json::object();
  std::string targets = c.req.get_param_value("targets");
  size_t start = 0;
  while (start <= targets.size()) {
    size_t comma = targets.find(',', start);
    std::string t =
        targets.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? targets.size() + 1 : comma + 1;
    if (t.starts_with("official:") || t.starts_with("community:")) {
      out[t] = EngagementJson(c, t);
    }
  }
  Reply(c.res, 200, Json{{"engagement", base::SortedKeys(out)}});
}

void ToggleHeart(Call& c) {
  std::string target = c.req.matches[1].str() + ":" + c.req.matches[2].str();
  std::string actor = c.Actor();
  if (actor.empty()) return Detail(c.res, 403, "CSRF verification failed: no session.");
  auto& list = c.s.hearts[target];
  auto mine = [&](const Heart& h) { return h.actor == actor; };
  if (c.req.method == "PUT" && std::none_of(list.begin(), list.end(), mine)) {
    list.push_back(Heart{actor, c.s.Stamp()});
  } else if (c.req.method == "DELETE") {
    std::erase_if(list, mine);
  }
  Json e = EngagementJson(c, target);
  Reply(c.res, 200, Json{{"liked", e["liked"]}, {"hearts", e["hearts"]}});
}

void View(Call& c) {
  std::string target = c.req.matches[1].str() + ":" + c.req.matches[2].str();
  Reply(c.res, 200, Json{{"views", ++c.s.views[target]}});
}

// ---- Comments ----

Json CommentJson(const Call& c, const Comment& m) {
  std::string actor = c.Actor();
  const User& author = c.s.users.at(m.authorId);
  Json replies = Json::array();
  for (const Comment& r : c.s.comments) {
    if (r.parentId == m.id) replies.push_back(CommentJson(c, r));
  }
  return Json{{"id", m.id},
              {"authorName", author.name},
              {"avatarUrl", ""},
              {"isAuthor", false},
              {"status", m.status},
              {"kind", m.kind},
              {"rating", m.rating > 0 ? Json(m.rating) : Json()},
              {"createdAt", m.createdAt},
              {"body", m.body},
              {"likes", m.likers.size()},
              {"liked", !actor.empty() && m.likers.contains(actor)},
              {"canDelete", c.user && c.user->id == m.authorId},
              {"replies", replies}};
}

void CommentAccess(Call& c) {
  Reply(c.res, 200,
        Json{{"canComment", c.user != nullptr}, {"reason", c.user ? "" : "login_required"}});
}

void ListComments(Call& c) {
  std::string slug = c.req.matches[1].str();
  Json list = Json::array();
  int64_t ratings = 0, sum = 0;
  for (auto it = c.s.comments.rbegin(); it != c.s.comments.rend(); ++it) {
    if (it->slug != slug || it->parentId != 0) continue;
    // Comments awaiting approval show only to their author.
    if (it->status == "pending" && !(c.user && c.user->id == it->authorId)) continue;
    list.push_back(CommentJson(c, *it));
    if (it->rating > 0) {
      ratings++;
      sum += it->rating;
    }
  }
  double avg = ratings ? static_cast<double>(sum * 10 / ratings) / 10.0 : 0.0;
  Reply(c.res, 200,
        Json{{"comments", list},
             {"summary", Json{{"averageRating", avg}, {"ratingCount", ratings}}}});
}

void PostComment(Call& c) {
  if (!RequireUser(c)) return;
  Comment m;
  m.slug = c.req.matches[1].str();
  m.authorId = c.user->id;
  m.body = Trim(base::StringOr(c.body, "body"));
  m.kind = base::StringOr(c.body, "kind", "suggestion");
  if (m.body.empty() || CharCount(m.body) > kMaxCommentChars) {
    return Detail(c.res, 400, "The comment must have 1 to 2000 characters.");
  }
  if (auto p = c.body.find("parentCommentId"); p != c.body.end() && !p->is_null()) {
    auto parent = std::find_if(c.s.comments.begin(), c.s.comments.end(), [&](const Comment& x) {
      return p->is_number_integer() && x.id == p->get<int64_t>() && x.slug == m.slug &&
             x.parentId == 0;
    });
    if (parent == c.s.comments.end()) return Detail(c.res, 400, "Unknown parent comment.");
    m.parentId = parent->id;
    m.kind = "suggestion";
  } else if (m.kind == "review") {
    auto r = c.body.find("rating");
    if (r == c.body.end() || !r->is_number_integer() || r->get<int>() < 1 || r->get<int>() > 5) {
      return Detail(c.res, 400, "A review needs a rating from 1 to 5.");
    }
    m.rating = r->get<int>();
  } else if (m.kind != "suggestion") {
    return Detail(c.res, 400, "kind must be review or suggestion");
  }
  m.id = c.s.NewId();
  m.createdAt = c.s.Stamp();
  if (c.s.moderation) m.status = "pending";
  c.s.comments.push_back(m);
  Reply(c.res, 201, Json{{"comment", CommentJson(c, c.s.comments.back())}});
}

Comment* FindComment(Call& c) {
  std::string slug = c.req.matches[1].str();
  int64_t id = MatchId(c.req, 2);
  for (Comment& m : c.s.comments) {
    if (m.id == id && m.slug == slug) return &m;
  }
  return nullptr;
}

void DeleteComment(Call& c) {
  if (!RequireUser(c)) return;
  Comment* m = FindComment(c);
  if (!m) return Detail(c.res, 404, "Not found.");
  if (m->authorId != c.user->id)
    return Detail(c.res, 403, "You can only delete your own comments.");
  int64_t id = m->id;
  std::erase_if(c.s.comments, [&](const Comment& x) { return x.id == id || x.parentId == id; });
  Reply(c.res, 200, Json{{"ok", true}});
}

void LikeComment(Call& c) {
  Comment* m = FindComment(c);
  if (!m) return Detail(c.res, 404, "Not found.");
  std::string actor = c.Actor();
  if (actor.empty()) return Detail(c.res, 403, "CSRF verification failed: no session.");
  if (c.req.method == "PUT") {
    m->likers.insert(actor);
  } else {
    m->likers.erase(actor);
  }
  Reply(c.res, 200, Json{{"liked", m->likers.contains(actor)}, {"likes", m->likers.size()}});
}

// ---- Routing ----

bool TakeFault(State& s, const httplib::Request& req, httplib::Response& res) {
  std::string call = req.method + " " + req.target;
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (!std::regex_search(call, it->pattern)) continue;
    res.status = it->status;
    res.set_content(it->body,
                    it->contentType.empty() ? "text/html; charset=utf-8" : it->contentType);
    if (it->times > 0 && --it->times == 0) s.faults.erase(it);
    return true;
  }
  return false;
}

using Fn = std::function<void(Call&)>;

void Route(httplib::Server& srv, const std::shared_ptr<AccountSite>& site, State* state,
           const std::string& method, const std::string& pattern, Fn fn) {
  auto handler = [site, state, fn](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state->mu);
    if (TakeFault(*state, req, res)) return;
    Call c{*state, req, res, "", nullptr, Json::object()};
    std::string visitor = CookieValue(req, kVisitorCookie);
    if (state->visitors.contains(visitor)) c.visitor = visitor;
    if (auto it = state->sessions.find(CookieValue(req, kSessionCookie));
        it != state->sessions.end()) {
      c.user = &state->users.at(it->second);
    }
    if (req.method != "GET") {
      // Changing requests need the token handed to this visitor.
      std::string sent = req.get_header_value("X-CSRF-Token");
      auto tok = state->tokens.find(c.visitor);
      if (sent.empty() || c.visitor.empty() || tok == state->tokens.end() || tok->second != sent) {
        return Reply(res, 403,
                     Json{{"detail", "CSRF Failed: CSRF token missing or incorrect."},
                          {"code", "csrf_failed"}});
      }
      if (!req.body.empty()) {
        auto body = base::DecodeJSON(req.body);
        if (!body || !body->is_object()) return Detail(res, 400, "The body must be a JSON object.");
        c.body = std::move(*body);
      }
    }
    fn(c);
  };
  if (method == "GET") srv.Get(pattern, handler);
  if (method == "POST") srv.Post(pattern, handler);
  if (method == "PUT") srv.Put(pattern, handler);
  if (method == "PATCH") srv.Patch(pattern, handler);
  if (method == "DELETE") srv.Delete(pattern, handler);
}

std::string NextMinor(std::string_view version) {
  int major = 0, minor = 0;
  std::sscanf(std::string(version).c_str(), "%d.%d", &major, &minor);
  return std::to_string(major) + "." + std::to_string(minor + 1) + ".0";
}

}  // namespace

AccountSite::AccountSite(AccountSiteOptions options) : state_(std::make_unique<State>()) {
  state_->opts = std::move(options);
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
  State& s = *state_;
  if (auto it = command.find("moderation"); it != command.end() && it->is_boolean()) {
    s.moderation = it->get<bool>();
  }
  if (command.value("clearFaults", false)) s.faults.clear();
  if (command.value("expireSessions", false)) s.sessions.clear();
  if (auto it = command.find("faults"); it != command.end()) {
    if (!it->is_array()) return base::Fail("faults is not a list");
    for (const auto& f : *it) {
      if (!f.is_object()) return base::Fail("fault is not an object");
      AccountFault fault;
      try {
        fault.pattern = std::regex(f.value("pattern", std::string()));
      } catch (const std::regex_error&) {
        return base::Fail("bad fault pattern");
      }
      fault.status = f.value("status", 429);
      fault.body = f.value("body", std::string());
      fault.contentType = f.value("contentType", std::string());
      fault.times = f.value("times", 1);
      s.faults.push_back(std::move(fault));
    }
  }
  if (auto it = command.find("notify"); it != command.end() && it->is_object()) {
    std::string title = it->value("title", std::string());
    std::string body = it->value("body", std::string());
    for (auto& [id, user] : s.users) {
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

std::string DefaultManifest() {
  std::string next = NextMinor(kestrel::kVersion);
  std::string current = kestrel::kVersion;
  auto release = [](const std::string& version, const std::string& date, const char* product) {
    Json files = Json::array();
    struct F {
      const char* platform;
      const char* suffix;
    };
    for (F f :
         {F{"windows-x64-setup", "windows-x64-setup.exe"}, F{"windows-x64-zip", "windows-x64.zip"},
          F{"macos-universal", "macos-universal.dmg"}, F{"linux-amd64-deb", "linux-amd64.deb"},
          F{"linux-amd64-tar", "linux-amd64.tar.gz"}, F{"linux-arm64-deb", "linux-arm64.deb"},
          F{"linux-arm64-tar", "linux-arm64.tar.gz"}}) {
      std::string name = std::string(product) + "-" + version + "-" + f.suffix;
      files.push_back(
          Json{{"platform", f.platform},
               {"name", name},
               {"size", 40000000 + static_cast<int64_t>(name.size()) * 1000},
               {"sha256", base::HexEncode(base::Sha256(name))},
               {"url", std::string(kestrel::kUpdatePrefixFiles) + "v" + version + "/" + name}});
    }
    return Json{{"version", "v" + version},
                {"date", date},
                {"summary", Json{{"zh", "稳定性改进与新的社区功能。"},
                                 {"en", "Stability improvements and new community features."}}},
                {"notes", std::string(kestrel::kUpdatePrefixReleases) + "/tag/v" + version},
                {"files", files}};
  };
  Json products = Json::object();
  for (const char* key : {"desktop", "desktop-global"}) {
    const char* product = std::string_view(key) == "desktop" ? "Kestrel" : "KestrelGlobal";
    products[key] = Json{{"releases", Json::array({release(current, "2026-10-01", product),
                                                   release(next, "2026-12-01", product)})}};
  }
  return base::EncodeJSON(Json{{"products", products}}, 2) + "\n";
}

std::shared_ptr<AccountSite> RegisterAccountRoutes(httplib::Server& srv,
                                                   AccountSiteOptions options) {
  auto site = std::make_shared<AccountSite>(std::move(options));
  State* s = site->state_.get();
  auto route = [&](const char* method, const char* pattern, Fn fn) {
    Route(srv, site, s, method, pattern, std::move(fn));
  };

  route("GET", "/api/session", Session);
  for (
      const char* p :
      {R"(/api/auth/(verification-code|phone-registration/verification-code|code-login/verification-code)/request)"}) {
    route("POST", p, RequestCode);
  }
  route("POST", "/api/auth/code-login", CodeLogin);
  route("POST", "/api/auth/login", Login);
  route("POST", "/api/auth/register", [](Call& c) { Register(c, false); });
  route("POST", "/api/auth/phone-register", [](Call& c) { Register(c, true); });
  route("POST", "/api/auth/logout", Logout);
  route("POST", R"(/api/auth/password-reset/(request|phone/request|phone/confirm))",
        [](Call& c) { PasswordReset(c, c.req.matches[1].str()); });

  route("GET", "/api/me", Me);
  for (const char* m : {"GET", "PUT", "PATCH"}) route(m, "/api/me/profile", Profile);
  route("GET", "/api/me/likes", MyLikes);
  route("GET", "/api/me/follows", MyFollows);
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    route(m, R"(/api/me/follows/(play|creator)/(\d{1,12}))", FollowOne);
  }
  route("GET", "/api/me/install-history", InstallHistory);
  route("POST", R"(/api/me/install-history/(\d{1,12}))", RecordInstall);
  route("GET", "/api/me/notifications", Notifications);
  route("PATCH", R"(/api/me/notifications/(\d{1,12})/read)",
        [](Call& c) { ReadNotification(c, false); });
  route("PATCH", "/api/me/notifications/read-all", [](Call& c) { ReadNotification(c, true); });
  route("GET", "/api/me/submissions", Submissions);

  route("GET", "/api/engagement", Engagement);
  for (const char* m : {"PUT", "DELETE"}) {
    route(m, R"(/api/engagement/(official|community)/([a-z0-9-]{1,80})/heart)", ToggleHeart);
  }
  route("POST", R"(/api/engagement/(official|community)/([a-z0-9-]{1,80})/view)", View);

  route("GET", "/api/comments/access", CommentAccess);
  route("GET", R"(/api/plays/([a-z0-9-]{1,80})/comments)", ListComments);
  route("POST", R"(/api/plays/([a-z0-9-]{1,80})/comments)", PostComment);
  route("DELETE", R"(/api/plays/([a-z0-9-]{1,80})/comments/(\d{1,12}))", DeleteComment);
  for (const char* m : {"PUT", "DELETE"}) {
    route(m, R"(/api/plays/([a-z0-9-]{1,80})/comments/(\d{1,12})/like)", LikeComment);
  }

  srv.Get(s->opts.manifestPath, [site, s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s->mu);
    res.status = s->manifestStatus;
    res.set_content(s->opts.manifest, "application/json");
  });
  srv.Post("/devsite/account/control", [site](const httplib::Request& req, httplib::Response& res) {
    auto v = base::DecodeJSON(req.body);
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
