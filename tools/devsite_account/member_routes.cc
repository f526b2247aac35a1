// Account calls of a signed-in member: profile, likes, follows, install
// history, notifications and submissions.
#include <algorithm>

#include "base/strings.h"
#include "devsite_account/account_internal.h"

namespace devsite {
namespace {

// A page of a member's list: the items under `key`, the page asked for and
// the total.
void ReplyPage(Call& c, const char* key, Json items) {
  // total is read before items is moved into the reply. Every item is sent, and the page
  // parameter, default 1, is only echoed back.
  size_t total = items.size();
  Reply(c.res, 200,
        Json{{key, std::move(items)}, {"page", ParamInt(c.req, "page", 1)}, {"total", total}});
}

void Me(Call& c) { Reply(c.res, 200, Json{{"user", c.user ? UserJson(*c.user) : Json()}}); }

void Profile(Call& c) {
  if (!RequireUser(c)) return;
  // PUT and PATCH rename the member to the trimmed name, which must be 1 to 40 characters as
  // CharCount counts them. GET only reports the profile, under both keys.
  if (c.req.method != "GET") {
    std::string name = std::string(base::Trim(base::StringOr(c.body, "name")));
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
  // Hearts are stored per target key and actor, so this scans every target for the caller's actor.
  // It splits the key at its first colon: community:lamp gives kind community and slug lamp.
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
  ReplyPage(c, "items", std::move(items));
}

// Counts follows of one play or creator across all members' lists; each match adds its boolean as
// 1.
int64_t FollowerCount(const AccountState& s, const std::string& kind, int64_t id) {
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
    // An empty kind parameter lists follows of every kind.
    if (!kind.empty() && f.kind != kind) continue;
    items.push_back(
        Json{{"kind", f.kind}, {"id", f.id}, {"createdAt", f.createdAt}, {"available", true}});
  }
  ReplyPage(c, "items", std::move(items));
}

void FollowOne(Call& c) {
  if (!RequireUser(c)) return;
  std::string kind = c.req.matches[1].str();
  int64_t id = MatchId(c.req, 2);
  auto& mine = c.s.follows[c.user->id];
  auto it = std::find_if(mine.begin(), mine.end(),
                         [&](const Follow& f) { return f.kind == kind && f.id == id; });
  // PUT adds a follow only when absent, DELETE removes the one match, and GET changes nothing.
  // saved and count are then read back from the updated lists.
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
  ReplyPage(c, "history", std::move(items));
}

void RecordInstall(Call& c) {
  if (!RequireUser(c)) return;
  int64_t id = MatchId(c.req, 1);
  auto& list = c.s.installs[c.user->id];
  // Dropping earlier entries for this play and then inserting at the front keeps one entry per
  // play, with the latest install first.
  std::erase_if(list, [&](const Install& i) { return i.playId == id; });
  Install i{id, base::StringOr(c.body, "revisionId"), base::StringOr(c.body, "firmwareSha256"),
            c.s.Stamp()};
  list.insert(list.begin(), i);
  Reply(c.res, 201, Json{{"ok", true}, {"item", InstallJson(i)}});
}

int64_t UnreadCount(const std::vector<Notification>& list) {
  // A notification is unread while its readAt is empty.
  return std::count_if(list.begin(), list.end(),
                       [](const Notification& n) { return n.readAt.empty(); });
}

void Notifications(Call& c) {
  if (!RequireUser(c)) return;
  const auto& list = c.s.notifications[c.user->id];
  bool unreadOnly = c.req.get_param_value("status") == "unread";
  int64_t limit = ParamInt(c.req, "limit", 30);
  Json out = Json::array();
  // Walks from the end of the list backward and stops once limit items are collected, so a limit
  // of 0 or less returns none. unreadCount still covers the whole list.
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
  // For read-all, found starts true, so a member with no notifications still gets 200. A single id
  // absent from the list gives 404.
  bool found = all;
  std::string now = c.s.Stamp();
  for (Notification& n : list) {
    if (!all && n.id != id) continue;
    found = true;
    // An existing readAt is kept, so marking a notification again does not move its time.
    if (n.readAt.empty()) n.readAt = now;
  }
  if (!found) return Detail(c.res, 404, "Not found.");
  Reply(c.res, 200, Json{{"ok", true}, {"unreadCount", UnreadCount(list)}});
}

void Submissions(Call& c) {
  if (!RequireUser(c)) return;
  // A signed-in member always gets an empty submissions list.
  Reply(c.res, 200, Json{{"submissions", Json::array()}});
}

}  // namespace

void AddMemberRoutes(Router& route) {
  route.Add("GET", "/api/me", Me);
  route.Add({"GET", "PUT", "PATCH"}, "/api/me/profile", Profile);
  route.Add("GET", "/api/me/likes", MyLikes);
  route.Add("GET", "/api/me/follows", MyFollows);
  route.Add({"GET", "PUT", "DELETE"}, R"(/api/me/follows/(play|creator)/(\d{1,12}))", FollowOne);
  route.Add("GET", "/api/me/install-history", InstallHistory);
  route.Add("POST", R"(/api/me/install-history/(\d{1,12}))", RecordInstall);
  route.Add("GET", "/api/me/notifications", Notifications);
  // Numeric ids and read-all cannot clash, because the id capture accepts digits only.
  route.Add("PATCH", R"(/api/me/notifications/(\d{1,12})/read)",
            [](Call& c) { ReadNotification(c, false); });
  route.Add("PATCH", "/api/me/notifications/read-all", [](Call& c) { ReadNotification(c, true); });
  route.Add("GET", "/api/me/submissions", Submissions);
}

}  // namespace devsite
