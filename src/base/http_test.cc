/*
 * Tests Client against a loopback httplib server that runs on its own thread. Server records each
 * request's client port and method under `mu`, and a distinct port means a distinct connection, so
 * the tests can check connection reuse by counting ports. The cases cover DoPrefix cutting the
 * body, reuse across methods and client copies, sharing under concurrency, closing of idle
 * connections, and recovery after an aborted stream.
 */
#include "base/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <set>
#include <thread>

#include "support/process.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// A loopback server that notes the client port (one per connection) and the
// method of every request.
struct Server {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::vector<std::pair<int, std::string>> seen;  // guarded by mu

  Server() {
    // Records the request before answering: 404 for "/missing", 200 otherwise, with the body "body
    // of " plus the path.
    auto note = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        seen.emplace_back(req.remote_port, req.method);
      }
      res.status = req.path == "/missing" ? 404 : 200;
      res.set_content("body of " + req.path, "text/plain");
    };
    // Raises the per-connection request cap so the server does not close a reused connection
    // partway through a test.
    srv.set_keep_alive_max_count(1000);
    srv.Get(".*", note);
    srv.Post(".*", note);
    // Binding first makes the port known before the listening thread starts.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    // Waits until the server is listening, so the first request cannot race its start.
    EXPECT_TRUE(testsupport::WaitFor([this] { return srv.is_running(); }));
  }
  ~Server() {
    // listen_after_bind returns only after stop, so the join would block without it.
    srv.stop();
    thread.join();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  std::set<int> Connections() {
    std::lock_guard lock(mu);
    std::set<int> ports;
    for (const auto& [p, m] : seen) ports.insert(p);
    return ports;
  }
};

TEST(HttpClient, DoPrefixCutsALongBodyWithoutFailing) {
  Server s;
  Client c;
  struct Case {
    size_t limit;
    const char* body;
  } cases[] = {{4, "body"}, {10, "body of /p"}, {64, "body of /p"}};
  for (const Case& k : cases) {
    ClientRequest req;
    req.url = s.Url("/p");
    auto r = c.DoPrefix(Context::Background(), req, k.limit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.body) << k.limit;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain");
  }
}

TEST(HttpClient, ExchangesReuseTheConnectionAndNothingElse) {
  Server s;
  Client c;
  // The copy shares the original's pool, so its exchanges are expected on the same connection.
  Client copy = c;
  struct Step {
    const Client* client;
    const char* method;
    const char* path;
    int status;
    const char* body;  // what the caller gets
  };
  // HEAD brings back no body; the 404 still carries its body and is no failure.
  const Step steps[] = {
      {&c, "GET", "/a", 200, "body of /a"},
      {&c, "HEAD", "/b", 200, ""},
      // A handle that served a HEAD or a POST must not carry it over.
      {&c, "GET", "/c", 200, "body of /c"},
      {&copy, "POST", "/d", 200, "body of /d"},
      {&copy, "GET", "/missing", 404, "body of /missing"},
      {&c, "GET", "/e", 200, "body of /e"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.path);
    ClientRequest req;
    req.method = st.method;
    req.url = s.Url(st.path);
    if (std::string_view(st.method) == "POST") req.body = "x";
    auto r = st.client->Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, st.status);
    EXPECT_EQ(r->body, st.body);
  }
  std::lock_guard lock(s.mu);
  // Each step reached the server exactly once, in order, with its own method.
  ASSERT_EQ(s.seen.size(), std::size(steps));
  for (size_t i = 0; i < s.seen.size(); i++) EXPECT_EQ(s.seen[i].second, steps[i].method);
  std::set<int> ports;
  for (const auto& [p, m] : s.seen) ports.insert(p);
  // All six exchanges, from both copies, used one connection.
  EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpClient, ConcurrentExchangesShareAFewConnections) {
  Server s;
  Client c;
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        ClientRequest req;
        req.url = s.Url("/t" + std::to_string(t));
        auto r = c.Do(Context::Background(), req);
        if (r && r->body == "body of /t" + std::to_string(t)) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
  // Expects at most one connection per thread.
  EXPECT_LE(s.Connections().size(), size_t{kThreads});
}

TEST(HttpClient, IdleConnectionsAreClosed) {
  Server s;
  Client c;
  ClientRequest req;
  req.url = s.Url("/a");
  ASSERT_TRUE(c.Do(Context::Background(), req));
  // The pool is expected to drop a connection left idle for a second, so the second exchange opens
  // a new one.
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(c.Do(Context::Background(), req));
  EXPECT_EQ(s.Connections().size(), 2u);
}

TEST(HttpClient, AnAbortedExchangeLeavesTheClientUsable) {
  Server s;
  Client c;
  ClientRequest req;
  req.url = s.Url("/long");
  // onData fails on the first chunk; that failure must come back as the result.
  auto r = c.Stream(Context::Background(), req, nullptr,
                    [](std::string_view) -> Status { return Fail("stop reading"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stop reading");
  req.url = s.Url("/next");
  // The aborted exchange must not leave the client or its pool unusable for the next request.
  auto next = c.Do(Context::Background(), req);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->body, "body of /next");
}

}  // namespace
}  // namespace base::http
