// Comment calls: reviews and suggestions on a play, replies, likes and
// deletion, with comments awaiting approval while moderation is on.
#include <algorithm>

#include "base/strings.h"
#include "devsite_account/account_internal.h"

namespace devsite {
namespace {

// Builds one comment's client view, nesting as replies every comment whose parentId is this id,
// through this same function. PostComment only accepts top-level parents, so the nesting is one
// level deep. liked uses the session actor, and canDelete uses the signed-in user's id.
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
  // Walks the stored comments from the end backward, so later-added ones come first. Replies are
  // skipped here because CommentJson nests them under their parent.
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
  // The average is truncated, not rounded, to one decimal with integer math: ratings 4, 5 and 5
  // give sum 14, then 140 / 3 = 46, so 4.6. No ratings gives 0.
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
  m.body = std::string(base::Trim(base::StringOr(c.body, "body")));
  // kind defaults to suggestion when absent. For a reply it is replaced below, so only top-level
  // comments can be reviews.
  m.kind = base::StringOr(c.body, "kind", "suggestion");
  if (m.body.empty() || CharCount(m.body) > kMaxCommentChars) {
    return Detail(c.res, 400, "The comment must have 1 to 2000 characters.");
  }
  // A present, non-null parentCommentId makes this a reply. It must be an integer naming a
  // top-level comment on this play; otherwise nothing matches and the call fails with 400.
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
    // Only a JSON integer from 1 to 5 passes, so 4.5 or "4" is refused. CommentJson sends ratings
    // of 0 or less as null.
    if (r == c.body.end() || !r->is_number_integer() || r->get<int>() < 1 || r->get<int>() > 5) {
      return Detail(c.res, 400, "A review needs a rating from 1 to 5.");
    }
    m.rating = r->get<int>();
  } else if (m.kind != "suggestion") {
    return Detail(c.res, 400, "kind must be review or suggestion");
  }
  m.id = c.s.NewId();
  m.createdAt = c.s.Stamp();
  // With moderation on, the comment is stored as pending, and ListComments shows it only to its
  // author until its status changes.
  if (c.s.moderation) m.status = "pending";
  c.s.comments.push_back(m);
  Reply(c.res, 201, Json{{"comment", CommentJson(c, c.s.comments.back())}});
}

// Matches both the id and the play slug from the path, so an id under another play's path yields
// null.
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
  // Removes the comment and its direct replies in one pass. Replies have no replies of their own,
  // so nothing is left pointing at a removed parent.
  std::erase_if(c.s.comments, [&](const Comment& x) { return x.id == id || x.parentId == id; });
  Reply(c.res, 200, Json{{"ok", true}});
}

void LikeComment(Call& c) {
  Comment* m = FindComment(c);
  if (!m) return Detail(c.res, 404, "Not found.");
  std::string actor = c.Actor();
  if (actor.empty()) return Detail(c.res, 403, "CSRF verification failed: no session.");
  // PUT adds the actor to likers and DELETE removes it. The reply reports the resulting state and
  // count.
  if (c.req.method == "PUT") {
    m->likers.insert(actor);
  } else {
    m->likers.erase(actor);
  }
  Reply(c.res, 200, Json{{"liked", m->likers.contains(actor)}, {"likes", m->likers.size()}});
}

}  // namespace

void AddCommentRoutes(Router& route) {
  route.Add("GET", "/api/comments/access", CommentAccess);
  route.Add("GET", R"(/api/plays/([a-z0-9-]{1,80})/comments)", ListComments);
  route.Add("POST", R"(/api/plays/([a-z0-9-]{1,80})/comments)", PostComment);
  route.Add("DELETE", R"(/api/plays/([a-z0-9-]{1,80})/comments/(\d{1,12}))", DeleteComment);
  route.Add({"PUT", "DELETE"}, R"(/api/plays/([a-z0-9-]{1,80})/comments/(\d{1,12})/like)",
            LikeComment);
}

}  // namespace devsite
