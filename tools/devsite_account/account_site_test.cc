/*
 * Drives the account site over HTTP through the application's own account client, so each check
 * goes through cookies and anti-forgery tokens. The fixture binds a server to a free local port
 * and serves it on its own thread. It makes two clients, each with its own directory, and TearDown
 * stops the server before joining that thread. Call sends one request and decodes its JSON answer,
 * and SignIn signs in by verification code. The tests then check sign-in, member calls, comments,
 * the control switches and repeatable answers.
 */
#include "devsite_account/account_site.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "account/client.h"
#include "base/json.h"
#include "support/process.h"

namespace devsite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// The member calls as the application makes them, through its account client.
class AccountSiteTest : public testing::Test {
 protected:
  // Routes are registered before binding, and WaitFor blocks until the server reports running, so
  // no client call races the start.
  void SetUp() override {
    site_ = RegisterAccountRoutes(srv_);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    ASSERT_TRUE(testsupport::WaitFor([this] { return srv_.is_running(); }));
    alice_ = NewClient("alice");
    bob_ = NewClient("bob");
  }
  void TearDown() override {
    srv_.stop();
    thread_.join();
  }

  std::shared_ptr<account::AccountClient> NewClient(const char* name) {
    return *account::AccountClient::New("http://127.0.0.1:" + std::to_string(port_), "test",
                                        dir_ / name);
  }

  // The status and the decoded answer of one call.
  std::pair<int, Json> Call(account::AccountClient& c, const char* method, std::string path,
                            const char* query = "", std::optional<std::string> body = {}) {
    // Changing calls default to an empty JSON object body, which AcceptChange accepts.
    if (!body && std::string_view(method) != "GET") body = "{}";
    auto r = c.Do(base::Context::Background(), method, path, query, body);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().text());
    // A transport failure is recorded by the expectation above and yields status 0 with a null
    // Json.
    if (!r) return {0, Json()};
    auto doc = base::DecodeJSON(r->body);
    EXPECT_TRUE(doc) << r->body;
    return {r->status, doc ? *doc : Json()};
  }

  // Signs in by code as `email`, making the account if it is new.
  bool SignIn(account::AccountClient& c, const std::string& email) {
    // The code is the options' default, so sign-in succeeds without reading the last code request
    // first.
    std::string body =
        R"({"email":")" + email + R"(","verification_code":"246810","terms_accepted":true})";
    return Call(c, "POST", "/api/auth/code-login", "", body).first == 200;
  }

  // srv_ is declared first and is therefore destroyed last, after the site and clients.
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  testsupport::TempDir tmp_;
  // dir_ is initialized from tmp_, so tmp_ must stay declared before it.
  fs::path dir_ = tmp_.path();
  std::shared_ptr<AccountSite> site_;
  std::shared_ptr<account::AccountClient> alice_;
  std::shared_ptr<account::AccountClient> bob_;
};

TEST_F(AccountSiteTest, RegistrationAndPasswordSignIn) {
  // The short password is refused with 400. No account holds the email yet, so the next
  // registration still gets 201.
  auto [weak, weakBody] = Call(*alice_, "POST", "/api/auth/register", "",
                               R"({"email":"a@example.com","password":"short"})");
  EXPECT_EQ(weak, 400);
  auto [made, madeBody] = Call(*alice_, "POST", "/api/auth/register", "",
                               R"({"email":"a@example.com","password":"long enough","name":"Al"})");
  EXPECT_EQ(made, 201);
  EXPECT_EQ(madeBody["user"]["name"], "Al");
  // A second client registering the same email gets 409.
  EXPECT_EQ(Call(*bob_, "POST", "/api/auth/register", "",
                 R"({"email":"a@example.com","password":"long enough"})")
                .first,
            409);

  // A wrong password on the existing account gets 401; the right one signs the second client in.
  EXPECT_EQ(Call(*bob_, "POST", "/api/auth/login", "",
                 R"({"email":"a@example.com","password":"wrong one"})")
                .first,
            401);
  auto [in, inBody] = Call(*bob_, "POST", "/api/auth/login", "",
                           R"({"email":"a@example.com","password":"long enough"})");
  EXPECT_EQ(in, 200);
  // /api/me then reports the registered email, so the login's session cookie reached the client.
  EXPECT_EQ(Call(*bob_, "GET", "/api/me").second["user"]["email"], "a@example.com");

  // A new account by code needs the terms accepted.
  EXPECT_EQ(Call(*alice_, "POST", "/api/auth/code-login", "",
                 R"({"email":"n@example.com","verification_code":"246810"})")
                .first,
            400);
  EXPECT_EQ(Call(*alice_, "POST", "/api/auth/code-login", "",
                 R"({"email":"n@example.com","verification_code":"000000","terms_accepted":true})")
                .first,
            400);
}

TEST_F(AccountSiteTest, MemberCalls) {
  // Before signing in, the member call answers 401.
  EXPECT_EQ(Call(*alice_, "GET", "/api/me/notifications").first, 401);
  ASSERT_TRUE(SignIn(*alice_, "a@example.com"));

  // Notifications: one welcome message, marked read one by one or all at once.
  auto [st, unread] =
      Call(*alice_, "GET", "/api/me/notifications", "category=all&status=unread&limit=30");
  // A new account starts with only CreateUser's welcome notification.
  EXPECT_EQ(unread["unreadCount"], 1);
  ASSERT_EQ(unread["notifications"].size(), 1u);
  int64_t id = unread["notifications"][0]["id"];
  // Marking it read leaves unreadCount at 0, and an unknown id answers 404.
  EXPECT_EQ(Call(*alice_, "PATCH", fmt::format("/api/me/notifications/{}/read", id)).second,
            Json::parse(R"({"ok":true,"unreadCount":0})"));
  EXPECT_EQ(Call(*alice_, "PATCH", "/api/me/notifications/999/read").first, 404);
  EXPECT_EQ(Call(*alice_, "PATCH", "/api/me/notifications/read-all", "category=all").first, 200);

  // Saves count every member.
  EXPECT_EQ(Call(*alice_, "PUT", "/api/me/follows/play/7").second,
            Json::parse(R"({"saved":true,"count":1})"));
  EXPECT_EQ(Call(*alice_, "GET", "/api/me/follows", "kind=play&page=1").second["items"][0]["id"],
            7);
  EXPECT_EQ(Call(*alice_, "DELETE", "/api/me/follows/play/7").second,
            Json::parse(R"({"saved":false,"count":0})"));

  // Install history keeps one entry per play, newest first.
  for (int play : {3, 4, 3}) {
    EXPECT_EQ(Call(*alice_, "POST", fmt::format("/api/me/install-history/{}", play), "",
                   R"({"revisionId":"r1","firmwareSha256":""})")
                  .first,
              201);
  }
  Json history = Call(*alice_, "GET", "/api/me/install-history", "page=1").second["history"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["id"], 3);
  EXPECT_EQ(history[1]["id"], 4);

  auto [named, profile] = Call(*alice_, "PATCH", "/api/me/profile", "", R"({"name":"Alice"})");
  EXPECT_EQ(profile["user"]["name"], "Alice");
  // A new account has an empty submissions list.
  EXPECT_EQ(Call(*alice_, "GET", "/api/me/submissions").second["submissions"], Json::array());
}

TEST_F(AccountSiteTest, CommentsWithRepliesAndLikes) {
  // Both clients sign in by code, each as a new account of its own.
  for (auto* c : {alice_.get(), bob_.get()}) {
    std::string who = c == alice_.get() ? "a" : "b";
    ASSERT_EQ(Call(*c, "POST", "/api/auth/code-login", "",
                   R"({"email":")" + who +
                       R"(@example.com","verification_code":"246810","terms_accepted":true})")
                  .first,
              200);
  }
  const std::string base = "/api/plays/neon-snake/comments";
  // The review with no rating and a two-character body is refused, as is the suggestion whose body
  // is only spaces; both answer 400.
  EXPECT_EQ(Call(*alice_, "POST", base, "", R"({"body":"ok","kind":"review"})").first, 400);
  EXPECT_EQ(Call(*alice_, "POST", base, "", R"({"body":"  ","kind":"suggestion"})").first, 400);
  auto [posted, review] =
      Call(*alice_, "POST", base, "", R"({"body":"Great","kind":"review","rating":4})");
  ASSERT_EQ(posted, 201);
  int64_t id = review["comment"]["id"];
  EXPECT_EQ(review["comment"]["status"], "published");
  // The reply is sent with kind review and no rating, yet it is listed below as a suggestion and
  // stays out of the rating summary.
  EXPECT_EQ(Call(*bob_, "POST", base, "",
                 fmt::format(R"({{"body":"Agreed","kind":"review","parentCommentId":{}}})", id))
                .first,
            201);
  EXPECT_EQ(Call(*bob_, "PUT", fmt::format("{}/{}/like", base, id)).second,
            Json::parse(R"({"liked":true,"likes":1})"));

  // Replies nest under their parent, so one top-level comment is listed; liked and canDelete
  // reflect the second client's view.
  Json list = Call(*bob_, "GET", base, "sort=default").second;
  ASSERT_EQ(list["comments"].size(), 1u);
  const Json& top = list["comments"][0];
  EXPECT_EQ(top["liked"], true);
  EXPECT_EQ(top["canDelete"], false);
  ASSERT_EQ(top["replies"].size(), 1u);
  EXPECT_EQ(top["replies"][0]["kind"], "suggestion");
  EXPECT_EQ(top["replies"][0]["canDelete"], true);
  EXPECT_EQ(list["summary"], Json::parse(R"({"averageRating":4.0,"ratingCount":1})"));

  // Only the author may delete. Once the parent is deleted the list is empty, reply included.
  EXPECT_EQ(Call(*bob_, "DELETE", fmt::format("{}/{}", base, id)).first, 403);
  EXPECT_EQ(Call(*alice_, "DELETE", fmt::format("{}/{}", base, id)).first, 200);
  EXPECT_EQ(Call(*bob_, "GET", base).second["comments"], Json::array());
}

TEST_F(AccountSiteTest, LastCodeRequestIsWhatTheSiteRead) {
  // The phone is read as sent, and the email the request did not carry reads as an empty string.
  Call(*alice_, "POST", "/api/auth/code-login/verification-code/request", "",
       R"({"phone":"+8613800138000","channel":"phone","locale":"en"})");
  EXPECT_EQ(
      site_->LastCodeRequest(),
      Json::parse(R"({"phone":"+8613800138000","email":"","channel":"phone","locale":"en"})"));
}

TEST_F(AccountSiteTest, ModeratedCommentShowsOnlyToItsAuthor) {
  ASSERT_TRUE(SignIn(*alice_, "a@example.com"));
  ASSERT_TRUE(SignIn(*bob_, "b@example.com"));
  // Control is called directly instead of through the control route; moderation applies to
  // comments posted afterwards.
  ASSERT_TRUE(site_->Control(Json::parse(R"({"moderation":true})")));
  const std::string base = "/api/plays/neon-snake/comments";
  auto [posted, made] = Call(*alice_, "POST", base, "", R"({"body":"Hi","kind":"suggestion"})");
  EXPECT_EQ(posted, 201);
  EXPECT_EQ(made["comment"]["status"], "pending");
  // The pending comment is listed to its author and hidden from the other member.
  EXPECT_EQ(Call(*alice_, "GET", base).second["comments"].size(), 1u);
  EXPECT_EQ(Call(*bob_, "GET", base).second["comments"], Json::array());
}

TEST_F(AccountSiteTest, NotifyReachesEveryMember) {
  ASSERT_TRUE(SignIn(*alice_, "a@example.com"));
  ASSERT_TRUE(SignIn(*bob_, "b@example.com"));
  // Notify reaches members who already exist, and the title is stored as given, markup included.
  ASSERT_TRUE(site_->Control(Json::parse(R"({"notify":{"title":"<b>T</b>","body":"B"}})")));
  Json notes = Call(*bob_, "GET", "/api/me/notifications").second;
  // Two are unread, the welcome notification and this one, and the newer one is listed first.
  EXPECT_EQ(notes["unreadCount"], 2);
  EXPECT_EQ(notes["notifications"][0]["title"], "<b>T</b>");
}

TEST_F(AccountSiteTest, FaultAnswersMatchingCallsAsOftenAsAsked) {
  ASSERT_TRUE(SignIn(*alice_, "a@example.com"));
  // With times 1 the fault answers one matching call and then removes itself.
  ASSERT_TRUE(site_->Control(Json::parse(
      R"({"faults":[{"pattern":"^GET /api/me/likes","status":429,"body":"<html>slow down</html>","times":1}]})")));
  // Do is used directly because the fault's answer is HTML, which Call could not decode.
  auto r = alice_->Do(base::Context::Background(), "GET", "/api/me/likes", "page=1", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, "<html>slow down</html>");
  EXPECT_EQ(Call(*alice_, "GET", "/api/me/likes", "page=1").first, 200);
  // The unbalanced "(" does not compile as a regex, so Control refuses the command.
  EXPECT_FALSE(site_->Control(Json::parse(R"({"faults":[{"pattern":"("}]})")));
}

TEST_F(AccountSiteTest, ExpiredSessionsAnswer401) {
  ASSERT_TRUE(SignIn(*alice_, "a@example.com"));
  // Clearing the sessions signs every client out even though their cookies remain.
  ASSERT_TRUE(site_->Control(Json::parse(R"({"expireSessions":true})")));
  EXPECT_EQ(Call(*alice_, "GET", "/api/me/notifications").first, 401);
}

TEST_F(AccountSiteTest, AnswersRepeatExactly) {
  // Two fresh sites given the same calls give the same answers.
  httplib::Server other;
  // A second server with its own site starts with fresh state, its counters and site time at their
  // start.
  auto otherSite = RegisterAccountRoutes(other);
  int otherPort = other.bind_to_any_port("127.0.0.1");
  std::thread t([&] { other.listen_after_bind(); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return other.is_running(); }));
  auto twin = *account::AccountClient::New("http://127.0.0.1:" + std::to_string(otherPort), "test",
                                           dir_ / "twin");
  std::vector<Json> answers[2];
  int i = 0;
  for (auto* c : {alice_.get(), twin.get()}) {
    // Both sites get the same phone sign-in and notification listing, and the answers match in
    // full, ids and stamps included, because ids come from a counter and time from a fixed start.
    answers[i].push_back(Call(*c, "POST", "/api/auth/code-login", "",
                              R"({"phone":"+447700900123","verification_code":"246810",
                                  "terms_accepted":true})")
                             .second);
    answers[i].push_back(Call(*c, "GET", "/api/me/notifications").second);
    i++;
  }
  // The twin server is stopped and its thread joined before the answers are compared.
  other.stop();
  t.join();
  EXPECT_EQ(answers[0], answers[1]);
}

}  // namespace
}  // namespace devsite
