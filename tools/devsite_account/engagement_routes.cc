// Engagement calls: hearts and views of official and community plays, open
// to visitors as well as members.
#include <algorithm>

#include "devsite_account/account_internal.h"

namespace devsite {
namespace {

// Returns the hearts, whether the current actor has hearted, and the views for one target key such
// as official:intro. An empty actor is never counted as liked.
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
  // Splits targets on commas. The <= bound lets a final empty piece be read, and setting start
  // past the end stops the loop. "official:a,,x:b" yields official:a, an empty piece and x:b, of
  // which only official:a is kept. A repeated target just overwrites its key.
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
  // PUT adds a heart only if the actor has none on this target, and DELETE drops all of the
  // actor's hearts, so repeating either call leaves the same state.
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
  // Every POST counts one more view, with no check of actor or session.
  Reply(c.res, 200, Json{{"views", ++c.s.views[target]}});
}

}  // namespace

void AddEngagementRoutes(Router& route) {
  route.Add("GET", "/api/engagement", Engagement);
  route.Add({"PUT", "DELETE"}, R"(/api/engagement/(official|community)/([a-z0-9-]{1,80})/heart)",
            ToggleHeart);
  route.Add("POST", R"(/api/engagement/(official|community)/([a-z0-9-]{1,80})/view)", View);
}

}  // namespace devsite
