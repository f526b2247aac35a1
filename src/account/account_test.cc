/*
 * Tests the account client: which method and path pairs it lets through, how it trims origins, how
 * it parses cookies and keeps its jar, how it gets and refreshes the CSRF token, how it fails, how
 * it stores cookies on disk, and the full sign-in flow against the substitute account site.
 * TestServer logs the method and path of every request, so most tests assert the exact sequence of
 * requests the client sent. StubSiteTest hands out a new numbered token on each /api/session
 * request. SiteTest registers the real substitute routes instead. Both fixtures start the server
 * before building the client, because the client's origin needs the bound port.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "account/client.h"
#include "account/cookies.h"
#include "base/file.h"
#include "base/json.h"
#include "devsite_account/account_site.h"
#include "kestrel/build_config.h"
#include "support/process.h"

namespace account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An HTTP server on a free loopback port, run on its own thread, that
// records the method and path of every request it receives.
class TestServer {
 public:
  TestServer() {
    // The request is logged before routing and then returned as Unhandled, so it still reaches the
    // registered route, and a request with no route is logged as well.
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.method + " " + req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~TestServer() {
    // listen_after_bind blocks until stop() is called, so the join would hang if stop() came
    // second.
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    // Binding to any port picks a free one. WaitFor then waits for the listener to run, so the
    // first request of a test cannot arrive before it.
    port_ = srv.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv.listen_after_bind(); });
    EXPECT_TRUE(testsupport::WaitFor([this] { return srv.is_running(); }));
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the caller can compare it while the server thread
  // keeps appending.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void ClearSeen() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // Public so that tests can add routes before Start.
  httplib::Server srv;

 private:
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

// Masking with 0777 keeps only the permission bits, so a file created as 0600 compares equal to
// 0600 whatever its type bits are.
int Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// On a read or parse failure it records the failure and returns an empty Json, so the test goes on
// and reports its later checks too.
base::Json ReadJson(const fs::path& p) {
  auto text = base::ReadFile(p);
  EXPECT_TRUE(text) << p;
  auto doc = base::DecodeJSON(text ? *text : "");
  EXPECT_TRUE(doc);
  return doc ? *doc : base::Json();
}

// The user agent given here is the one SendsHeadersAndBodies expects to find in the User-Agent
// header.
std::shared_ptr<AccountClient> MustNew(const std::string& origin, const fs::path& folder) {
  auto c = AccountClient::New(origin, "KestrelPlays/test (desktop)", folder);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : nullptr;
}

base::Json Body(const SiteResponse& r) {
  auto doc = base::DecodeJSON(r.body);
  EXPECT_TRUE(doc) << r.body;
  return doc ? *doc : base::Json();
}

const auto kCtx = base::Context::Background();

// Matching is exact. A trailing slash, a query, a newline, a lowercase or unlisted method, or an
// empty method all refuse the request. A follow id passes at 12 digits but fails at 13. A slug in
// the wrong case fails, and engagement is allowed only under "official".
TEST(AllowedTest, Table) {
  struct Case {
    const char* method;
    const char* path;
    bool want;
  } cases[] = {
      {"GET", "/api/session", true},
      {"GET", "/api/me", true},
      {"POST", "/api/me/likes", true},
      {"PUT", "/api/me/follows/play/123456789012", true},
      {"PUT", "/api/me/follows/play/1234567890123", false},
      {"DELETE", "/api/me/follows/user/1", false},
      {"POST", "/api/me/install-history/7", true},
      {"PATCH", "/api/me/notifications/5/read", true},
      {"PATCH", "/api/me/notifications/read-all", true},
      {"POST", "/api/auth/code-login", true},
      {"POST", "/api/auth/code-login/verification-code/request", true},
      {"POST", "/api/auth/password-reset/phone/confirm", true},
      {"PUT", "/api/engagement/official/neon-snake/heart", true},
      {"PUT", "/api/engagement/other/neon-snake/heart", false},
      {"DELETE", "/api/plays/neon-snake/comments/42", true},
      {"PUT", "/api/plays/neon-snake/comments/42/like", true},
      {"DELETE", "/api/plays/Neon-Snake/comments/42", false},
      {"GET", "/api/plays", false},
      {"GET", "/api/me/", false},
      {"GET", "/api/me?x=1", false},
      {"GET", "/api/me\n", false},
      {"get", "/api/me", false},
      {"HEAD", "/api/me", false},
      {"OPTIONS", "/api/me", false},
      {"", "/api/me", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccountClient::Allowed(c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

TEST(NewTest, OriginRules) {
  testsupport::TempDir tmp;
  const fs::path dir(tmp.path());
  // fmt's {:?} quotes the string, so the empty origin gives the error `bad origin ""`.
  for (const char* bad : {"", "example.com", "/api", "http://", "://x"}) {
    auto c = AccountClient::New(bad, "ua", dir);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().text(), fmt::format("bad origin {:?}", bad));
  }
  // Trailing slashes are dropped and the explicit port is kept, and the cookie file is
  // session.json in the given folder.
  auto c = AccountClient::New("https://site.example:8443///", "ua", dir);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Origin(), "https://site.example:8443");
  EXPECT_EQ((*c)->UserAgent(), "ua");
  EXPECT_EQ((*c)->CookieFile(), dir / "session.json");
}

TEST(NewTest, FolderRuleAndUserAgent) {
  // The international origin keeps its account in a "global" subfolder, while the domestic origin
  // uses the state folder itself.
  EXPECT_EQ(AccountFolder("/state", kestrel::kOriginIntl), fs::path("/state/global"));
  EXPECT_EQ(AccountFolder("/state", kestrel::kOriginDomestic), fs::path("/state"));
  EXPECT_EQ(DesktopUserAgent(), std::string("KestrelPlays/") + kestrel::kVersion + " (desktop)");
}

// Spaces around the name and value are trimmed, the quotes around the value are stripped, and the
// domain is lowercased with its leading dot removed.
TEST(CookieTest, ParseSetCookie) {
  auto c = ParseSetCookie(
      " sid = \"abc\" ; Path=/api; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT; "
      "Domain=.Site.Example; Secure; HttpOnly");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "abc");
  EXPECT_EQ(c->path, "/api");
  EXPECT_EQ(c->maxAge, 60);
  EXPECT_TRUE(c->expires);
  EXPECT_EQ(c->domain, "site.example");
  EXPECT_TRUE(c->secure);
  base::Time now = base::Clock::now();
  EXPECT_FALSE(c->Expired(now)) << "Max-Age wins over a past Expires";
  EXPECT_EQ(c->ExpiresAt(now), now + 60s);

  // Each of these is refused: an empty header, no '=', an empty name, a space in the name, and a
  // control byte in the value.
  for (const char* bad : {"", "novalue", "=v", "a b=c", "a=b\x01"}) {
    EXPECT_FALSE(ParseSetCookie(bad)) << bad;
  }
  // Attributes that cannot be parsed are ignored rather than failing the cookie, and a path
  // without a leading '/' becomes empty.
  auto odd = ParseSetCookie("a=b; Max-Age=soon; Path=relative; Expires=never");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->maxAge);
  EXPECT_FALSE(odd->expires);
  EXPECT_EQ(odd->path, "");
}

TEST(CookieTest, JarMatchesPathDomainAndExpiry) {
  base::Url site{"http", "www.site.example", "", "/", "", ""};
  base::Time now = base::Clock::now();
  CookieJar jar;
  auto apply = [&](const char* header, const char* requestPath = "/api/auth/login") {
    auto c = ParseSetCookie(header);
    EXPECT_TRUE(c) << header;
    return jar.Apply(site, requestPath, *c, now);
  };
  EXPECT_TRUE(apply("root=1; Path=/"));
  // With no Path, the default is the request path up to its last '/': /api/auth/login gives
  // /api/auth.
  EXPECT_TRUE(apply("auth=2"));  // default path "/api/auth"
  EXPECT_TRUE(apply("sub=3; Path=/api; Domain=site.example"));
  EXPECT_FALSE(apply("foreign=4; Domain=other.example"));
  EXPECT_TRUE(apply("secure=5; Path=/; Secure"));
  // Apply accepts a cookie with Max-Age=0, but that cookie never appears in any header below.
  EXPECT_TRUE(apply("gone=6; Path=/; Max-Age=0"));

  // Longer paths come first. /api/authx does not match /api/auth, because a path matches only on a
  // segment boundary. The Secure cookie is sent only when the second argument is true.
  EXPECT_EQ(jar.Header("/api/auth/logout", false, now), "auth=2; sub=3; root=1");
  EXPECT_EQ(jar.Header("/api/authx", false, now), "sub=3; root=1");
  EXPECT_EQ(jar.Header("/", true, now), "root=1; secure=5");

  // A later Max-Age of zero or less removes the cookie at once.
  EXPECT_TRUE(apply("root=1; Path=/; Max-Age=-1"));
  // The request is not secure and root is gone, so the empty result shows that nothing else
  // remains for "/".
  EXPECT_EQ(jar.Header("/", false, now), "");
  // Expiry is honoured when the jar is read later.
  EXPECT_TRUE(apply("brief=7; Path=/; Max-Age=5"));
  EXPECT_EQ(jar.Header("/", false, now + 10s), "");
}

// A stand-in site whose answers each test shapes.
class StubSiteTest : public testing::Test {
 protected:
  // The token counter makes the first token tok-1, the next tok-2, and so on, so tests can tell a
  // fresh token from a cached one. sessionStatus_ lets a test make the token request fail.
  void SetUp() override {
    dir_ = tmp_.path();
    server_.srv.Get("/api/session", [this](const httplib::Request&, httplib::Response& res) {
      res.status = sessionStatus_;
      res.set_content(R"({"csrfToken":"tok-)" + std::to_string(++tokens_) + R"("})",
                      "application/json");
    });
    server_.Start();
    client_ = MustNew(server_.Origin(), dir_);
  }

  TestServer server_;
  testsupport::TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<AccountClient> client_;
  int sessionStatus_ = 200;
  int tokens_ = 0;
};

TEST_F(StubSiteTest, SendsHeadersAndBodies) {
  httplib::Headers got;
  std::string gotBody;
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    got = req.headers;
    gotBody = req.body;
    res.set_content("{}", "application/json");
  };
  server_.srv.Get("/api/me", echo);
  server_.srv.Post("/api/me/likes", echo);

  // The query goes in as its own argument, and Seen shows only the path, without the query.
  ASSERT_TRUE(client_->Do(kCtx, "GET", "/api/me", "page=1&x=%20", std::nullopt));
  EXPECT_EQ(server_.Seen(), std::vector<std::string>{"GET /api/me"});
  EXPECT_EQ(got.find("X-CSRF-Token"), got.end());
  EXPECT_EQ(got.find("Origin"), got.end());
  EXPECT_EQ(got.find("Content-Type"), got.end());
  EXPECT_EQ(gotBody, "");
  EXPECT_EQ(got.find("User-Agent")->second, "KestrelPlays/test (desktop)");
  EXPECT_EQ(got.find("Accept")->second, "application/json");

  server_.ClearSeen();
  // The first changing request asks /api/session for a token, then sends it along with an Origin
  // equal to the site origin.
  auto r = client_->Do(kCtx, "POST", "/api/me/likes", "", std::string_view("{\"a\":1}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(server_.Seen(), (std::vector<std::string>{"GET /api/session", "POST /api/me/likes"}));
  EXPECT_EQ(got.find("X-CSRF-Token")->second, "tok-1");
  EXPECT_EQ(got.find("Origin")->second, server_.Origin());
  EXPECT_EQ(got.find("Content-Type")->second, "application/json");
  EXPECT_EQ(gotBody, "{\"a\":1}");

  // The token is cached.
  server_.ClearSeen();
  // An empty body given as a string_view still sends Content-Type, while std::nullopt sends none.
  ASSERT_TRUE(client_->Do(kCtx, "POST", "/api/me/likes", "", std::string_view("")));
  EXPECT_EQ(server_.Seen(), std::vector<std::string>{"POST /api/me/likes"});
  EXPECT_EQ(got.find("X-CSRF-Token")->second, "tok-1");
  EXPECT_EQ(got.find("Content-Type")->second, "application/json");
}

// With each case's new client, no token is cached at the start. In the first case the session
// gives tok-1, the POST is refused, the session gives tok-2, and the retry is refused again. That
// second 403 is handed back with no third try.
TEST_F(StubSiteTest, StaleTokenRetriesOnce) {
  struct Case {
    const char* name;
    const char* method;
    std::string refusal;
    std::vector<std::string> want;
  } cases[] = {
      {"csrf in English",
       "POST",
       R"({"detail":"CSRF Failed: token stale"})",
       {"GET /api/session", "POST /api/me/likes", "GET /api/session", "POST /api/me/likes"}},
      {"Chinese token text",
       "POST",
       R"({"detail":"安全令牌已失效"})",
       {"GET /api/session", "POST /api/me/likes", "GET /api/session", "POST /api/me/likes"}},
      {"other 403",
       "POST",
       R"({"detail":"forbidden"})",
       {"GET /api/session", "POST /api/me/likes"}},
      {"GET is never retried", "GET", R"({"detail":"csrf"})", {"GET /api/me/likes"}},
  };
  std::string refusal;
  std::vector<std::string> tokensSeen;
  auto refuse = [&](const httplib::Request& req, httplib::Response& res) {
    tokensSeen.push_back(req.get_header_value("X-CSRF-Token"));
    res.status = 403;
    res.set_content(refusal, "application/json");
  };
  server_.srv.Get("/api/me/likes", refuse);
  server_.srv.Post("/api/me/likes", refuse);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusal = c.refusal;
    auto client = MustNew(server_.Origin(), dir_);
    server_.ClearSeen();
    auto r = client->Do(kCtx, c.method, "/api/me/likes", "", std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, c.refusal);
    EXPECT_EQ(server_.Seen(), c.want);
  }
  // The retry carried the fresh token, not the stale one.
  ASSERT_GE(tokensSeen.size(), 2u);
  EXPECT_NE(tokensSeen[0], tokensSeen[1]);
}

TEST_F(StubSiteTest, Failures) {
  server_.srv.Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  });
  server_.srv.Get("/api/me/likes", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(9 * 1000 * 1000, 'x'), "text/plain");
  });

  // Refused before any traffic.
  auto refused = client_->Do(kCtx, "GET", "/api/plays", "", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "request not allowed");
  EXPECT_TRUE(server_.Seen().empty());

  // A redirect is handed back, not followed.
  auto moved = client_->Do(kCtx, "GET", "/api/me", "", std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);

  // Oversized bodies are cut.
  auto big = client_->Do(kCtx, "GET", "/api/me/likes", "", std::nullopt);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), static_cast<size_t>(kMaxBody));
  EXPECT_EQ(big->contentType, "text/plain");

  // The token cannot be had.
  sessionStatus_ = 500;
  auto noToken = client_->Do(kCtx, "POST", "/api/me/likes", "", std::nullopt);
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().text(), "could not start a secure session");

  // A cancelled context and an unreachable site are transport failures.
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  auto cancelled = client_->Do(ctx, "GET", "/api/me", "", std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));
  // Nothing listens on loopback port 1, so this request fails in transport.
  auto gone = MustNew("http://127.0.0.1:1", dir_)->Do(kCtx, "GET", "/api/me", "", std::nullopt);
  EXPECT_FALSE(gone);
}

TEST_F(StubSiteTest, CookieFileFollowsSetCookie) {
  std::string setCookie;
  server_.srv.Get("/api/me", [&](const httplib::Request&, httplib::Response& res) {
    // Two Set-Cookie headers come in one answer. "keep" checks that the other cookie survives
    // whatever happens to sid.
    res.set_header("Set-Cookie", "keep=k; Path=/; Max-Age=600");
    res.set_header("Set-Cookie", setCookie);
    res.set_content("{}", "application/json");
  });
  struct Case {
    const char* header;
    bool stored;
    std::chrono::seconds life;  // expected expiry from now, when stored
  } cases[] = {
      {"sid=v; Path=/", true, 30 * 24h},
      {"sid=v; Max-Age=3600", true, 1h},
      {"sid=v; Max-Age=0", false, {}},
      {"sid=v; Max-Age=-1", false, {}},
      {"sid=v; Expires=Thu, 01 Jan 2099 00:00:00 GMT", true, {}},
      {"sid=v; Expires=Thu, 01 Jan 1970 00:00:00 GMT", false, {}},
      {"sid=; Path=/", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Clearing the folder also removes linked.json from the last case, so create_hard_link does
    // not fail on an existing name. The client then has to create "sub" itself, which the 0700
    // check below relies on.
    fs::remove_all(dir_);
    auto client = MustNew(server_.Origin(), dir_ / "sub");
    // A cookie from an earlier answer is on file first.
    setCookie = "sid=old; Path=/";
    ASSERT_TRUE(client->Do(kCtx, "GET", "/api/me", "", std::nullopt));
    fs::path file = dir_ / "sub" / "session.json";
    // The file is replaced, not rewritten in place: a second name for the
    // old file keeps the old bytes.
    std::string earlier = *base::ReadFile(file);
    fs::create_hard_link(file, dir_ / "linked.json");
    setCookie = c.header;
    base::Time before = base::Clock::now();
    ASSERT_TRUE(client->Do(kCtx, "GET", "/api/me", "", std::nullopt));
    // The linked name still holds the old bytes, so the file was written to a new file and renamed
    // over, not truncated in place.
    EXPECT_EQ(*base::ReadFile(dir_ / "linked.json"), earlier);

    EXPECT_EQ(Mode(file), 0600);
    EXPECT_EQ(Mode(dir_ / "sub"), 0700);
    auto text = base::ReadFile(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find('\n'), std::string::npos) << "written compactly";
    base::Json list = ReadJson(file);
    const base::Json* sid = nullptr;
    for (const auto& item : list) {
      if (item["name"] == "sid") sid = &item;
    }
    EXPECT_TRUE(std::any_of(list.begin(), list.end(),
                            [](const base::Json& i) { return i["name"] == "keep"; }));
    ASSERT_EQ(sid != nullptr, c.stored);
    if (!sid) continue;
    EXPECT_EQ((*sid)["value"], "v");
    EXPECT_EQ((*sid)["path"], "/");
    auto expires = base::ParseRFC3339((*sid)["expires"].get<std::string>());
    ASSERT_TRUE(expires);
    if (c.life.count() > 0) {
      // A five-second allowance covers the time between `before` and the client writing the
      // expiry.
      EXPECT_NEAR(std::chrono::duration<double>(*expires - before).count(), c.life.count(), 5);
    } else {
      EXPECT_EQ(base::FormatRFC3339(*expires, true), "2099-01-01T00:00:00Z");
    }
  }
}

TEST(CookieFileTest, LoadSkipsExpiredAndBadEntries) {
  testsupport::TempDir tmp;
  const fs::path dir(tmp.path());
  TestServer server;
  std::string cookies;
  server.srv.Get("/api/me", [&](const httplib::Request& req, httplib::Response& res) {
    cookies = req.get_header_value("Cookie");
    res.set_content("{}", "application/json");
  });
  server.Start();
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {R"([{"name":"a","value":"1","path":"/","expires":"2099-01-01T00:00:00Z"},
           {"name":"b","value":"2","path":"/","expires":"2001-01-01T00:00:00Z"},
           {"name":"c","value":"3","path":"/","expires":"0001-01-01T00:00:00Z"},
           {"name":"d","value":"4","path":"/","expires":"garbage"},
           {"name":"e","value":"","path":"/"},
           {"name":"f","value":"6","path":"/other"}])",
       "a=1; c=3"},
      {"not json", ""},
      {R"({"name":"a"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(base::WriteFileAtomic(dir / "session.json", c.file, 0600));
    auto client = MustNew(server.Origin(), dir);
    ASSERT_TRUE(client->Do(kCtx, "GET", "/api/me", "", std::nullopt));
    EXPECT_EQ(cookies, c.want);
  }
}

// The real flow against the substitute site.
class SiteTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The returned site handle lets a test rotate the site's tokens.
    site_ = devsite::RegisterAccountRoutes(server_.srv);
    server_.Start();
    client_ = MustNew(server_.Origin(), dir_);
  }

  SiteResponse MustDo(AccountClient& c, const char* method, const char* path,
                      const char* query = "", std::optional<std::string_view> body = std::nullopt) {
    auto r = c.Do(kCtx, method, path, query, body);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().text());
    // On failure it returns an empty SiteResponse, so the caller's status checks fail too and stop
    // nothing.
    return r ? *r : SiteResponse{};
  }

  // Requests a code and then logs in with it. Each step must answer 200, or SignIn stops the
  // calling test.
  void SignIn(AccountClient& c) {
    SiteResponse sent = MustDo(c, "POST", "/api/auth/code-login/verification-code/request", "",
                               R"({"email":"kit@example.com","channel":"email","locale":"en"})");
    ASSERT_EQ(sent.status, 200) << sent.body;
    SiteResponse in = MustDo(c, "POST", "/api/auth/code-login", "",
                             R"({"email":"kit@example.com","channel":"email",
                             "verification_code":"246810","terms_accepted":true,"locale":"en"})");
    ASSERT_EQ(in.status, 200) << in.body;
  }

  TestServer server_;
  std::shared_ptr<devsite::AccountSite> site_;
  testsupport::TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<AccountClient> client_;
};

TEST_F(SiteTest, SignInPersistsAcrossRunsAndSignOutForgets) {
  EXPECT_TRUE(Body(MustDo(*client_, "GET", "/api/me"))["user"].is_null());
  SignIn(*client_);
  EXPECT_EQ(Body(MustDo(*client_, "GET", "/api/me"))["user"]["email"], "kit@example.com");
  fs::path file = dir_ / "session.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(Mode(file), 0600);

  // A new run with the same folder is still signed in.
  auto again = MustNew(server_.Origin(), dir_);
  EXPECT_EQ(Body(MustDo(*again, "GET", "/api/me"))["user"]["email"], "kit@example.com");

  SiteResponse out = MustDo(*again, "POST", "/api/auth/logout", "", "{}");
  EXPECT_EQ(out.status, 200);
  // Logging out deletes the session file rather than writing an empty one.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(Body(MustDo(*again, "GET", "/api/me"))["user"].is_null());

  // The next changing request starts a fresh session with a fresh token.
  server_.ClearSeen();
  SiteResponse heart = MustDo(*again, "PUT", "/api/engagement/official/neon-snake/heart");
  EXPECT_EQ(heart.status, 200) << heart.body;
  // The token was dropped at logout, so this PUT first asks /api/session for a new one.
  EXPECT_EQ(server_.Seen(),
            (std::vector<std::string>{"GET /api/session",
                                      "PUT /api/engagement/official/neon-snake/heart"}));
}

TEST_F(SiteTest, StaleTokenIsRefreshed) {
  SignIn(*client_);
  // After rotation the cached token is stale: the first POST is refused, a new token is fetched,
  // and the retry succeeds with 201.
  site_->RotateTokens();
  server_.ClearSeen();
  SiteResponse r = MustDo(*client_, "POST", "/api/plays/neon-snake/comments", "",
                          R"({"body":"Great","kind":"review","rating":5})");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(server_.Seen(),
            (std::vector<std::string>{"POST /api/plays/neon-snake/comments", "GET /api/session",
                                      "POST /api/plays/neon-snake/comments"}));
  SiteResponse list = MustDo(*client_, "GET", "/api/plays/neon-snake/comments", "sort=default");
  base::Json doc = Body(list);
  ASSERT_EQ(doc["comments"].size(), 1u);
  EXPECT_EQ(doc["comments"][0]["body"], "Great");
  EXPECT_EQ(doc["summary"]["ratingCount"], 1);
}

TEST_F(SiteTest, SiteRefusesMissingToken) {
  // Straight to the site, without the client's token handling.
  httplib::Client raw("127.0.0.1", std::stoi(server_.Origin().substr(17)));
  auto r = raw.Put("/api/engagement/official/neon-snake/heart", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // The site's refusal names CSRF, which is the text the client's one-time retry looks for.
  EXPECT_NE(r->body.find("CSRF"), std::string::npos);
}

}  // namespace
}  // namespace account
