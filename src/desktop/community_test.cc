/*
 * Tests ServeCommunity by calling it directly against two loopback HTTP servers. One is a stub
 * whose routes echo what they receive or return fixed error answers; the other runs the
 * development account site for a full sign-in, like and sign-out flow. Each call goes through
 * Proxy, which also checks that every answer has the JSON content type and ends with a newline.
 * SitePageURL is checked separately with a table of names.
 */
#include "desktop/community.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "devsite_account/account_site.h"
#include "support/process.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An HTTP server on a free loopback port, on its own thread.
struct StubServer {
  httplib::Server srv;
  std::thread thread;
  int port = 0;

  void Start() {
    // bind_to_any_port picks a free port, so port stays 0 until Start runs.
    port = srv.bind_to_any_port("127.0.0.1");
    // The wait after this loops until the server is running, so requests made right after Start
    // are not sent before it listens.
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop comes before join because listen_after_bind only returns once the server is stopped;
  // joining first would block forever.
  ~StubServer() {
    srv.stop();
    if (thread.joinable()) thread.join();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

class CommunityTest : public testing::Test {
 protected:
  void SetUp() override {
    // A site whose answers show what it was sent.
    stub_.srv.Get("/api/session", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"csrfToken":"t"})", "application/json");
    });
    // The echo returns the method, Content-Type, full request target and raw body the stub
    // received, so each case can compare exactly what ServeCommunity sent.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      base::Json seen{{"method", req.method},
                      {"contentType", req.get_header_value("Content-Type")},
                      {"target", req.target},
                      {"body", req.body}};
      res.set_content(base::EncodeJSON(seen), "application/json");
    };
    stub_.srv.Get("/api/me/likes", echo);
    stub_.srv.Post("/api/me/likes", echo);
    // The pattern lets the DELETE case use a slug and a numeric comment id in the path.
    stub_.srv.Delete(R"(/api/plays/([a-z0-9-]+)/comments/(\d+))", echo);
    stub_.srv.Get("/api/me/submissions", [](const httplib::Request&, httplib::Response& res) {
      // A non-JSON error page exercises the fallback to {"detail": reason phrase}.
      res.status = 502;
      res.set_content("<html>bad gateway</html>", "text/html");
    });
    stub_.srv.Get("/api/me/follows",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    stub_.srv.Get("/api/me/profile", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({ "detail" : "<b>sign in</b>", "z": 1, "a": 2 })", "application/json");
    });
    stub_.Start();
    // Each client gets its own directory under the temporary folder, so the two clients keep
    // separate state.
    stubClient_ = *account::AccountClient::New(stub_.Origin(), "test", dir_ / "stub");

    // The returned site handle lets a test rotate tokens while the site is running.
    devsite_ = devsite::RegisterAccountRoutes(site_.srv);
    site_.Start();
    siteClient_ = *account::AccountClient::New(site_.Origin(), "test", dir_ / "site");
  }

  static base::http::Response Proxy(account::AccountClient* client, std::string body) {
    base::http::Request req;
    req.method = "POST";
    req.path = "/api/community";
    req.body = std::move(body);
    base::http::Response res;
    ServeCommunity(client, req, res);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(res.body.ends_with("\n"));
    return res;
  }

  // This returns the "data" member of the wrapper, or a null Json after recording a failure when
  // the body does not decode.
  static base::Json Data(const base::http::Response& res) {
    auto doc = base::DecodeJSON(res.body);
    EXPECT_TRUE(doc) << res.body;
    return doc ? (*doc)["data"] : base::Json();
  }

  testsupport::TempDir tmp_;
  // tmp_ is declared before dir_, so the folder exists when dir_ is initialized.
  fs::path dir_{tmp_.path()};
  // The servers are declared after tmp_, so they are destroyed first, and their threads are joined
  // before the temporary folder goes.
  StubServer stub_;
  StubServer site_;
  std::shared_ptr<account::AccountClient> stubClient_;
  std::shared_ptr<account::AccountClient> siteClient_;
  std::shared_ptr<devsite::AccountSite> devsite_;
};

TEST_F(CommunityTest, ForwardsAndWrapsAnswers) {
  struct Case {
    const char* name;
    const char* request;
    const char* reply;
  } cases[] = {
      {"GET without body sends none", R"({"path":"/api/me/likes","query":"page=1&q=%20"})",
       R"({"data":{"method":"GET","contentType":"","target":"/api/me/likes?page=1\u0026q=%20","body":""},"status":200})"},
      {"POST without body sends {}", R"({"method":"POST","path":"/api/me/likes","body":null})",
       R"({"data":{"method":"POST","contentType":"application/json","target":"/api/me/likes",)"
       R"("body":"{}"},"status":200})"},
      {"body passed on", R"({"method":"POST","path":"/api/me/likes","body":{"a":[1,"x"]}})",
       R"({"data":{"method":"POST","contentType":"application/json","target":"/api/me/likes",)"
       R"("body":"{\"a\":[1,\"x\"]}"},"status":200})"},
      {"any listed method", R"({"method":"DELETE","path":"/api/plays/neon-snake/comments/42"})",
       R"({"data":{"method":"DELETE","contentType":"application/json",)"
       R"("target":"/api/plays/neon-snake/comments/42","body":"{}"},"status":200})"},
      {"HTML error page", R"({"path":"/api/me/submissions"})",
       R"({"data":{"detail":"Bad Gateway"},"status":502})"},
      {"empty answer", R"({"path":"/api/me/follows"})",
       R"({"data":{"detail":"No Content"},"status":204})"},
      {"site JSON re-written compactly with escapes", R"({"path":"/api/me/profile"})",
       R"({"data":{"detail":"\u003cb\u003esign in\u003c/b\u003e","z":1,"a":2},"status":401})"},
  };
  // Every case expects a 200 wrapper whose text, plus the trailing newline, matches byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::http::Response res = Proxy(stubClient_.get(), c.request);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, std::string(c.reply) + "\n");
  }
}

// Empty, non-object and mistyped bodies fail decoding with 400; a lowercase method, an unlisted
// path and a dot-segment path get 403; a query with CR/LF and a space, "#" or NUL gets 400
// "invalid query".
TEST_F(CommunityTest, Refusals) {
  struct Case {
    const char* request;
    int status;
    const char* code;
    const char* error;  // "" when the decoder's message is not checked
  } cases[] = {
      {"", 400, "request", ""},
      {"[1]", 400, "request", ""},
      {R"({"path":7})", 400, "request", ""},
      {R"({"method":"get","path":"/api/me/likes"})", 403, "request", "request not allowed"},
      {R"({"path":"/api/plays"})", 403, "request", "request not allowed"},
      {R"({"path":"/api/me/likes/../../admin"})", 403, "request", "request not allowed"},
      {R"({"path":"/api/me/likes","query":"a=1 HTTP/1.1\r\nHost: evil"})", 400, "request",
       "invalid query"},
      {R"({"path":"/api/me/likes","query":"a=1#frag"})", 400, "request", "invalid query"},
      {R"({"path":"/api/me/likes","query":"a=\u0000"})", 400, "request", "invalid query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    base::http::Response res = Proxy(stubClient_.get(), c.request);
    EXPECT_EQ(res.status, c.status);
    auto doc = base::DecodeJSON(res.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["code"], c.code);
    if (*c.error) {
      EXPECT_EQ((*doc)["error"], c.error);
    }
  }

  // A null client is refused before the body is read, with the exact body shown.
  base::http::Response none = Proxy(nullptr, R"({"path":"/api/me"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"code":"network","error":"community account unavailable"})"
                       "\n");

  // An origin on loopback port 1, where nothing is expected to listen, so the failed site call
  // must come back as a "network" refusal.
  auto gone = *account::AccountClient::New("http://127.0.0.1:1", "test", dir_ / "gone");
  base::http::Response unreachable = Proxy(gone.get(), R"({"path":"/api/me"})");
  EXPECT_EQ(unreachable.status, 400);
  EXPECT_EQ((*base::DecodeJSON(unreachable.body))["code"], "network");
}

// The first two calls request a verification code and sign in with it, so the later member calls
// have a session.
TEST_F(CommunityTest, SignInAndLikeOnTheSite) {
  base::http::Response sent =
      Proxy(siteClient_.get(),
            R"({"method":"POST","path":"/api/auth/code-login/verification-code/request",)"
            R"("body":{"phone":"+8613800138000","channel":"phone","locale":"en"}})");
  EXPECT_EQ(Data(sent)["message"], "Verification code sent");
  base::http::Response in = Proxy(
      siteClient_.get(),
      R"({"method":"POST","path":"/api/auth/code-login","body":{"phone":"+8613800138000",)"
      R"("channel":"phone","verification_code":"246810","terms_accepted":true,"locale":"en"}})");
  EXPECT_EQ(Data(in)["user"]["maskedPhone"], "+86138****8000") << in.body;

  // A stale token is replaced on the way.
  devsite_->RotateTokens();
  // Even after the tokens are rotated, the like succeeds on the first try and the site's answer is
  // passed through unchanged.
  base::http::Response like = Proxy(
      siteClient_.get(), R"({"method":"PUT","path":"/api/engagement/official/neon-snake/heart"})");
  EXPECT_EQ(like.body, R"({"data":{"liked":true,"hearts":1},"status":200})"
                       "\n");

  base::http::Response counts = Proxy(
      siteClient_.get(), R"({"path":"/api/engagement","query":"targets=official%3Aneon-snake"})");
  // Reading the counts back shows the like landed: one heart on the target.
  EXPECT_EQ(Data(counts)["engagement"]["official:neon-snake"]["hearts"], 1);
  base::http::Response mine =
      Proxy(siteClient_.get(), R"({"path":"/api/me/likes","query":"page=1"})");
  EXPECT_EQ(Data(mine)["items"][0]["slug"], "neon-snake");

  // Signed out, member calls come back as the site's 401 inside a 200.
  Proxy(siteClient_.get(), R"({"method":"POST","path":"/api/auth/logout","body":{}})");
  // The proxy itself still answers 200; only the wrapped status is 401.
  base::http::Response after = Proxy(siteClient_.get(), R"({"path":"/api/me/likes"})");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ((*base::DecodeJSON(after.body))["status"], 401);
}

// All six names map onto the origin, while an unknown name, an empty name and a wrong-case name
// give nothing.
TEST(SitePageTest, Table) {
  struct Case {
    const char* target;
    const char* want;  // nullptr: not a named page
  } cases[] = {
      {"terms", "https://s.example/legal/terms/"},
      {"privacy", "https://s.example/legal/privacy/"},
      {"terms-en", "https://s.example/en/legal/terms/"},
      {"privacy-en", "https://s.example/en/legal/privacy/"},
      {"account", "https://s.example/account/"},
      {"creator", "https://s.example/creators/"},
      {"admin", nullptr},
      {"", nullptr},
      {"Terms", nullptr},
  };
  for (const Case& c : cases) {
    auto url = SitePageURL("https://s.example", c.target);
    if (c.want) {
      EXPECT_EQ(url, c.want) << c.target;
    } else {
      EXPECT_FALSE(url) << c.target;
    }
  }
}

}  // namespace
}  // namespace desktop
