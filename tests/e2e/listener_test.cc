// The headless listener against clients that misbehave: broken framing,
// connections that never finish their request, and crowds of long polls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/json.h"
#include "support/app.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RunningApp;
using testsupport::TempDir;

// A raw TCP connection to the application, for bytes no HTTP client sends.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // True when nothing has arrived yet and the connection is open.
  bool Waiting() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Everything until the peer closes or `timeout` passes; `closed` tells which.
  std::string ReadUntilClose(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    auto end = Clock::now() + timeout;
    bool gone = false;
    while (!gone && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) gone = true;
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = gone;
    return out;
  }
  // One whole answer (framed by its Content-Length), within `timeout`;
  // bytes of a later answer are kept for the next call.
  std::string ReadAnswer(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
      auto head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto cl = pending_.find("Content-Length: ");
        size_t len = cl < head ? std::stoul(pending_.substr(cl + 16)) : 0;
        if (pending_.size() >= head + 4 + len) {
          std::string one = pending_.substr(0, head + 4 + len);
          pending_.erase(0, one.size());
          return one;
        }
      }
      if (Clock::now() >= end) return std::exchange(pending_, "");
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(pending_, "");
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

class Listener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    app_ = new RunningApp(*dir_ / "state", {}, {{"KESTREL_SIM_BLE", "1"}});
    port_ = std::stoi(app_->url().substr(17));
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete dir_;
  }

  // A request with the token, its head lines given whole.
  static std::string Post(const std::string& path, const std::string& headLines,
                          const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nX-Plays-Token: " + app_->token() +
           "\r\n" + headLines + "\r\n" + body;
  }

  static std::string Language() { return app_->ApiJSON("/api/state")["language"]; }

  // How long "/api/state" takes on a new connection.
  static Clock::duration TimeState() {
    auto start = Clock::now();
    auto r = app_->ApiGet("/api/state");
    EXPECT_EQ(r.status, 200);
    return Clock::now() - start;
  }

  static TempDir* dir_;
  static RunningApp* app_;
  static int port_;
  static std::string host_;
};
TempDir* Listener::dir_;
RunningApp* Listener::app_;
int Listener::port_;
std::string Listener::host_;

// Every row carries a body that would switch the language to Chinese if it
// were applied; none may be.
TEST_F(Listener, RefusesBrokenFramingWithoutApplyingTheBody) {
  ASSERT_EQ(app_->ApiPost("/api/settings", R"({"language":"en"})").status, 200);
  const std::string zh = R"({"language":"zh"})";  // 17 bytes
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string answerHas = "";  // beside the status
  };
  const std::string request = R"("code":"request")";
  // Chunk sizes past the 1 MiB limit are refused as they are read, so these
  // rows never send the data they announce.
  const std::string halfMiB(512 * 1024, ' ');
  std::vector<Case> cases = {
      {"ten gigabytes declared", Post("/api/settings", "Content-Length: 10000000000\r\n", zh), 400,
       request},
      {"one chunk past the limit",
       Post("/api/settings", "Transfer-Encoding: chunked\r\n", "100001\r\n" + zh), 400, request},
      {"chunks adding up past the limit",
       Post("/api/settings", "Transfer-Encoding: chunked\r\n",
            "11\r\n" + zh + "\r\n80000\r\n" + halfMiB + "\r\n80000\r\n"),
       400, request},
      {"longer than sent", Post("/api/settings", "Content-Length: 100\r\n", zh), 400},
      {"negative", Post("/api/settings", "Content-Length: -17\r\n", zh), 400},
      {"not a number", Post("/api/settings", "Content-Length: seventeen\r\n", zh), 400},
      {"signed", Post("/api/settings", "Content-Length: +17\r\n", zh), 400},
      {"two lengths", Post("/api/settings", "Content-Length: 17\r\nContent-Length: 18\r\n", zh),
       400},
      {"forty-digit chunk",
       Post("/api/settings", "Transfer-Encoding: chunked\r\n",
            std::string(39, '0') + "11\r\n" + zh + "\r\n0\r\n\r\n"),
       400},
      {"chunk longer than its size",
       Post("/api/settings", "Transfer-Encoding: chunked\r\n", "5\r\n" + zh + "\r\n0\r\n\r\n"),
       400},
      {"chunked and a length",
       Post("/api/settings", "Transfer-Encoding: chunked\r\nContent-Length: 17\r\n",
            "11\r\n" + zh + "\r\n0\r\n\r\n"),
       400},
      {"unknown coding",
       Post("/api/settings", "Transfer-Encoding: gzip\r\nContent-Length: 17\r\n", zh), 400},
      {"two hosts, the first right",
       "POST /api/settings HTTP/1.1\r\nHost: " + host_ +
           "\r\nHost: evil.example\r\nX-Plays-Token: " + app_->token() +
           "\r\nContent-Length: 17\r\n\r\n" + zh,
       400},
      {"folded header", Post("/api/settings", "Content-Length: 17\r\n X-Folded: 1\r\n", zh), 400},
      {"space before colon", Post("/api/settings", "Content-Length : 17\r\n", zh), 400},
  };
  // Rows that stall run side by side, so the whole table takes one deadline.
  std::vector<std::thread> threads;
  std::vector<std::string> answers(cases.size());
  std::vector<Clock::duration> took(cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    threads.emplace_back([&, i] {
      Raw c(port_);
      auto start = Clock::now();
      c.Send(cases[i].request);
      answers[i] = c.ReadAnswer(10s);
      took[i] = Clock::now() - start;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(StatusOf(answers[i]), cases[i].status) << answers[i].substr(0, 300);
    EXPECT_NE(answers[i].find("Connection: close"), std::string::npos);
    EXPECT_NE(answers[i].find(cases[i].answerHas), std::string::npos) << answers[i].substr(0, 300);
    EXPECT_LT(took[i], 8s);
  }
  EXPECT_NE(Language(), "zh");
}

// A request that its head already refuses is answered at once and its
// connection closed: the body it announces is never waited for, so no
// client can make the listener hold bodies that will be thrown away. Each
// row sends its head and a few bytes of a body that never comes.
TEST_F(Listener, RefusesFromTheHeadWithoutWaitingForTheBody) {
  ASSERT_EQ(app_->ApiPost("/api/settings", R"({"language":"en"})").status, 200);
  const std::string start = R"({"language":"zh")";
  const std::string own = "http://" + host_;
  auto head = [&](const std::string& method, const std::string& path, const std::string& lines) {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + lines + "\r\n" + start;
  };
  const std::string token = "X-Plays-Token: " + app_->token() + "\r\n";
  const std::string mib = "Content-Length: 1048576\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"no token", head("POST", "/api/settings", mib), 403},
      {"wrong token", head("POST", "/api/settings", "X-Plays-Token: 0\r\n" + mib), 403},
      {"no token, chunked", head("POST", "/api/settings", "Transfer-Encoding: chunked\r\n"), 403},
      {"no token, waiting for continue",
       head("POST", "/api/settings", "Expect: 100-continue\r\n" + mib), 403},
      {"no token, another method", head("PUT", "/api/settings", mib), 403},
      {"a foreign origin",
       head("POST", "/api/settings", token + "Origin: https://evil.example\r\n" + mib), 403},
      {"the opaque origin", head("POST", "/api/settings", token + "Origin: null\r\n" + mib), 403},
      {"a foreign origin on a page", head("POST", "/", "Origin: https://evil.example\r\n" + mib),
       403},
      {"a post to a page", head("POST", "/index.html", mib), 405},
      {"a foreign host",
       "POST /api/settings HTTP/1.1\r\nHost: evil.example\r\n" + token + mib + "\r\n" + start, 403},
  };
  std::vector<std::thread> threads;
  std::vector<std::string> answers(cases.size());
  std::vector<bool> closed(cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    threads.emplace_back([&, i] {
      Raw c(port_);
      c.Send(cases[i].request);
      bool gone = false;
      answers[i] = c.ReadUntilClose(10s, &gone);
      closed[i] = gone;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    // Waiting for the body would end in "400 the body ended early" instead.
    EXPECT_EQ(StatusOf(answers[i]), cases[i].status) << answers[i];
    EXPECT_EQ(answers[i].find("100 Continue"), std::string::npos) << answers[i];
    EXPECT_NE(answers[i].find("Connection: close"), std::string::npos) << answers[i];
    EXPECT_TRUE(closed[i]);
  }
  EXPECT_EQ(Language(), "en");

  // The page's own origin is served.
  Raw c(port_);
  const std::string zh = R"({"language":"zh"})";
  ASSERT_TRUE(c.Send(Post("/api/settings", "Origin: " + own + "\r\nContent-Length: 17\r\n", zh)));
  EXPECT_EQ(StatusOf(c.ReadAnswer(5s)), 200);
  EXPECT_EQ(Language(), "zh");
}

// Every method that writes needs the token, and a refused write changes
// nothing: neither a setting nor the Bluetooth radio.
TEST_F(Listener, WritesWithoutTheTokenChangeNothing) {
  ASSERT_EQ(app_->ApiPost("/api/settings", R"({"language":"en"})").status, 200);
  ASSERT_EQ(app_->ApiPost("/api/ble/scan/stop", "{}").status, 200);
  auto scanning = [] {
    return base::DecodeJSON(app_->ApiGet("/api/ble/devices").body).value()["scanning"].get<bool>();
  };
  ASSERT_FALSE(scanning());
  const std::string library = app_->ApiJSON("/api/state")["library"]["dir"];
  std::string wrong = app_->token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Write {
    std::string method, path, body;
  } writes[] = {
      {"POST", "/api/settings", R"({"language":"zh"})"},
      {"PUT", "/api/settings", R"({"language":"zh"})"},
      {"PATCH", "/api/settings", R"({"language":"zh"})"},
      {"DELETE", "/api/settings", ""},
      {"POST", "/api/ble/scan", R"({"seconds":5})"},
      {"POST", "/api/library/set", R"({"dir":"/tmp"})"},
  };
  for (const auto& w : writes) {
    for (const base::http::Headers& headers :
         {base::http::Headers{}, {{"X-Plays-Token", wrong}}, {{"X-Plays-Token", ""}}}) {
      SCOPED_TRACE(w.method + " " + w.path +
                   (headers.empty() ? " without a token" : " " + headers[0].second));
      auto r = app_->Send(w.method, w.path, w.body, headers);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.body, "Forbidden\n");
    }
  }
  EXPECT_EQ(Language(), "en");
  EXPECT_FALSE(scanning());
  EXPECT_EQ(app_->ApiJSON("/api/state")["library"]["dir"], library);
}

// The same body, correctly framed, is applied: the refusals above are not
// refusals of everything.
TEST_F(Listener, AppliesWellFramedBodies) {
  struct Case {
    const char* name;
    std::string request;
    std::string language;
  };
  std::vector<Case> cases = {
      {"length", Post("/api/settings", "Content-Length: 17\r\n", R"({"language":"zh"})"), "zh"},
      {"chunks with an extension and a trailer",
       Post("/api/settings", "Transfer-Encoding: chunked\r\n",
            "5;x=y\r\n{\"lan\r\n0c\r\nguage\":\"en\"}\r\n0\r\nX-Trailer: 1\r\n\r\n"),
       "en"},
      {"waiting for continue",
       Post("/api/settings", "Expect: 100-continue\r\nContent-Length: 17\r\n", ""), "zh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    if (c.request.find("100-continue") != std::string::npos) {
      EXPECT_EQ(StatusOf(conn.ReadAnswer(2s)), 100);
      conn.Send(R"({"language":"zh"})");
    }
    std::string answer = conn.ReadAnswer(5s);
    if (StatusOf(answer) == 100) answer = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(Language(), c.language);
  }
}

// Two requests sent at once on one connection are both answered, in order,
// and the connection stays open.
TEST_F(Listener, KeepsAliveAndAnswersRequestsSentAhead) {
  Raw c(port_);
  std::string get = "GET /api/state HTTP/1.1\r\nHost: " + host_ +
                    "\r\nX-Plays-Token: " + app_->token() + "\r\n\r\n";
  ASSERT_TRUE(c.Send(get + "GET /nothing.js HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
  EXPECT_EQ(StatusOf(c.ReadAnswer(2s)), 200);
  EXPECT_EQ(StatusOf(c.ReadAnswer(2s)), 404);
  ASSERT_TRUE(c.Send(get));
  EXPECT_EQ(StatusOf(c.ReadAnswer(2s)), 200);
}

// A connection that does not finish its head in time is closed, whether
// silent, cut off or trickling, and so is an idle kept-alive one.
TEST_F(Listener, ClosesConnectionsThatDoNotFinishTheirHead) {
  struct Case {
    const char* name;
    std::string first;
    bool trickle;
  };
  std::vector<Case> cases = {
      {"silent", "", false},
      {"stopped inside the head", "GET /api/state HTTP/1.1\r\nHo", false},
      {"trickling a byte a second", "GET /api/state HTTP/1.1\r\n", true},
      {"idle after an answer", "GET /nothing.js HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", false},
  };
  std::vector<std::thread> threads;
  std::vector<bool> closed(cases.size());
  std::vector<Clock::duration> took(cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    threads.emplace_back([&, i] {
      Raw c(port_);
      auto start = Clock::now();
      c.Send(cases[i].first);
      bool gone = false;
      for (int n = 0; n < 12 && !gone; n++) {
        c.ReadUntilClose(1s, &gone);
        if (cases[i].trickle) c.Send("X");
      }
      closed[i] = gone;
      took[i] = Clock::now() - start;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(closed[i]);
    EXPECT_LT(took[i], 9s);
  }
}

// Hundreds of connections that never finish a request, and fifty long
// polls on a live Bluetooth connection, do not hold up the page's state.
TEST_F(Listener, StateStaysQuickUnderIdleConnectionsAndLongPolls) {
  auto scan = app_->ApiPost("/api/ble/scan", R"({"seconds":3})");
  ASSERT_EQ(scan.status, 200) << scan.body;
  base::http::ClientResponse conn;
  for (int i = 0; i < 30 && conn.status != 200; i++) {
    std::this_thread::sleep_for(200ms);  // until the device has been heard
    conn = app_->ApiPost("/api/ble/connect", R"({"id":"5A:1E:00:00:00:01"})");
  }
  ASSERT_EQ(conn.status, 200) << conn.body;
  int64_t id = base::DecodeJSON(conn.body).value()["conn"];

  std::vector<std::unique_ptr<Raw>> crowd;
  for (int i = 0; i < 200; i++) crowd.push_back(std::make_unique<Raw>(port_));
  for (int i = 0; i < 200; i++) {
    crowd.push_back(std::make_unique<Raw>(port_));
    crowd.back()->Send("GET /api/state HTTP/1.1\r\nHost: " + host_ + "\r\nX-Pla");
  }
  std::vector<Raw*> trickling;
  for (int i = 0; i < 200; i++) {
    crowd.push_back(std::make_unique<Raw>(port_));
    trickling.push_back(crowd.back().get());
    crowd.back()->Send("GET /api/state HTTP/1.1\r\n");
  }
  std::string poll = R"({"conn":)" + std::to_string(id) + R"(,"after":1000000,"wait":20})";
  std::vector<Raw*> polls;
  for (int i = 0; i < 50; i++) {
    crowd.push_back(std::make_unique<Raw>(port_));
    polls.push_back(crowd.back().get());
    crowd.back()->Send(
        Post("/api/ble/events", "Content-Length: " + std::to_string(poll.size()) + "\r\n", poll));
  }
  for (auto& c : crowd) ASSERT_TRUE(c->ok());

  // Stops and joins on every way out, a failed request's exception too.
  std::jthread trickler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (Raw* c : trickling) c->Send("X");
      std::this_thread::sleep_for(1s);
    }
  });
  // Across the head deadline, so the closing of the crowd is covered too.
  Clock::duration slowest{};
  for (auto end = Clock::now() + 7s; Clock::now() < end;) {
    slowest = std::max(slowest, TimeState());
    std::this_thread::sleep_for(200ms);
  }
  trickler.request_stop();
  trickler.join();
  // The long polls were still waiting all along.
  for (Raw* c : polls) EXPECT_TRUE(c->Waiting());
  // Starved, an answer takes seconds; the bound leaves room for a busy machine.
  EXPECT_LT(slowest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                         << " ms";
  app_->ApiPost("/api/ble/close", R"({"conn":)" + std::to_string(id) + "}");
}

// Requests that wait on the community site have a lane of their own: with
// the site stalling, twice as many device lookups as the page's quick calls
// have workers leave "/api/state" answering while every lookup still waits.
TEST(StalledSite, LeavesTheQuickCallsAnswering) {
  TempDir dir;
  testsupport::RunningSite site;
  site.Control({{"faults", base::Json::array({{{"pattern", "^/api/devices/landing"},
                                               {"kind", "slow"},
                                               {"delayMs", 30000},
                                               {"times", 0}}})}});
  RunningApp app(dir / "state", {"-origin", site.origin()});
  int port = std::stoi(app.url().substr(17));
  const std::string body = R"({"sn":"AABBCCDDEEFF"})";
  const std::string lookup =
      "POST /api/kestrel/product HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nX-Plays-Token: " + app.token() + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::vector<std::unique_ptr<Raw>> lookups;
  for (int i = 0; i < 16; i++) {
    lookups.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(lookups.back()->Send(lookup));
  }
  // Sent after every lookup, so a lane they share would queue it behind them.
  auto state = app.ApiGet("/api/state");
  EXPECT_EQ(state.status, 200);
  int waiting = 0;
  for (const auto& l : lookups) waiting += l->Waiting() ? 1 : 0;
  EXPECT_EQ(waiting, 16) << "lookups answered before the state";
  // The lookups end on their own deadline with an answer all the same.
  for (const auto& l : lookups) {
    std::string answer = l->ReadAnswer(30s);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find(R"("product":"unknown")"), std::string::npos) << answer;
  }
}

}  // namespace
