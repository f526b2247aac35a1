// The account side's insides, shared by the files that hold its routes:
// the records the site keeps, its state, one call as the handlers see it,
// the helpers they share and the router that registers them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "devsite_account/account_site.h"

namespace devsite {

using base::Json;

inline constexpr const char* kSessionCookie = "kp_session";
inline constexpr const char* kVisitorCookie = "kp_visitor";
inline constexpr int kSessionMaxAge = 30 * 24 * 3600;
inline constexpr int kVisitorMaxAge = 365 * 24 * 3600;
inline constexpr size_t kMaxCommentChars = 2000;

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

struct AccountState {
  std::mutex mu;  // guards everything below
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

// One request as the handlers see it: the caller (signed-in user or
// visitor) already looked up.
struct Call {
  AccountState& s;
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

// Answers and the request's parts.
void Reply(httplib::Response& res, int status, const Json& v);
void Detail(httplib::Response& res, int status, std::string_view text);
std::string CookieValue(const httplib::Request& req, std::string_view name);
std::string SetCookieHeader(const char* name, std::string_view value, int maxAge);
// A query parameter of up to nine digits; `fallback` otherwise.
int64_t ParamInt(const httplib::Request& req, const char* key, int64_t fallback);
// The number in the route's match `i`.
int64_t MatchId(const httplib::Request& req, size_t i);
// UTF-8 characters in `s`.
size_t CharCount(std::string_view s);

// Users and sessions.
Json UserJson(const User& u);
User* FindUser(AccountState& s, const std::string& email, const std::string& phone);
User& CreateUser(AccountState& s, std::string email, std::string phone, std::string name);
void StartSession(Call& c, User& u);
// False, with a 401 answer, when the caller is signed out.
bool RequireUser(Call& c);

using Handler = std::function<void(Call&)>;

// Registers account calls on the server. Each handler runs under the
// state's lock, after the fault switches, with the caller looked up and a
// changing request's anti-forgery token and JSON body checked.
class Router {
 public:
  Router(httplib::Server& server, std::shared_ptr<AccountSite> site, AccountState* state)
      : server_(server), site_(std::move(site)), state_(state) {}
  void Add(const char* method, const std::string& pattern, Handler handler);
  // The same handler for each of `methods`, in that order.
  void Add(std::initializer_list<const char*> methods, const std::string& pattern,
           const Handler& handler);

 private:
  httplib::Server& server_;
  std::shared_ptr<AccountSite> site_;  // the handlers keep the site alive
  AccountState* state_;
};

// The calls by topic, in the order they are matched.
void AddSessionRoutes(Router& route);     // session_routes.cc
void AddMemberRoutes(Router& route);      // member_routes.cc
void AddEngagementRoutes(Router& route);  // engagement_routes.cc
void AddCommentRoutes(Router& route);     // comment_routes.cc

}  // namespace devsite
