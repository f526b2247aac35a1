#include "app/loopback.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/http1.h"
#include "base/log.h"
#include "platform/platform.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHeadTimeout = 5s;  // from the connection's start or first byte
constexpr auto kIdleTimeout = 5s;  // between requests on a kept-alive connection
constexpr auto kBodyTimeout = 5s;  // from the end of the head
constexpr auto kWriteTimeout = 30s;
constexpr auto kDrainTime = 1s;        // after a refusal, so the peer reads it before the close
constexpr int kWorkerWriteStall = 20;  // ms a worker waits for a peer to read on
constexpr size_t kMaxConnections = 512;
constexpr auto kAcceptPause = 100ms;  // after running out of descriptors
constexpr size_t kReadChunk = 64 * 1024;
constexpr uint64_t kListenKey = 0;

// Requests run on three lanes of workers. Long polls and requests that wait
// on the site or the radio each have a bounded lane, and the quick lane is
// left to everything else, so "/api/state" never queues behind them.
enum Lane { kQuick, kWaiting, kPolls, kLaneCount };
constexpr std::array<size_t, kLaneCount> kLaneWorkers = {8, 16, 16};

Lane LaneOf(const base::http::Request& req) {
  const std::string& p = req.path;
  if (p == "/api/ble/events") return kPolls;
  if (p.starts_with("/api/ble/") && req.method == "POST") return kWaiting;
  if (p == "/api/catalog" || p == "/api/community" || p == "/api/app-update" ||
      p == "/api/kestrel/product" || p == "/api/wireless/plan" || p == "/api/firmware/fetch" ||
      p.ends_with("/choose"))
    return kWaiting;
  return kQuick;
}

// A fixed set of threads taking work in order.
class WorkQueue {
 public:
  explicit WorkQueue(size_t threads) {
    for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { Run(); });
  }
  // Lets running work finish; work still queued is dropped.
  ~WorkQueue() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

struct Connection {
  enum class Phase { kIdle, kHead, kBody, kBusy, kWrite, kDrain };
  platform::UniqueFd fd;
  Phase phase = Phase::kHead;
  Clock::time_point deadline;
  std::string in;  // read and not yet taken
  http1::Head head;
  base::http::Request request;  // made from the head, which it takes from
  std::optional<http1::ChunkedDecoder> chunked;
  std::string body;
  std::function<void()> cancel;  // of the request being handled
  // While a request runs its worker may write the answer to fd, so the
  // socket stays open until the worker is done even when the peer left.
  bool peerGone = false;
  std::string out;
  size_t sent = 0;
  bool closeAfter = false;
};

// An answer finished by a worker, which wrote what the socket took at
// once; the loop writes the rest.
struct Finished {
  uint64_t conn;
  std::string bytes;
  size_t sent;
  bool close;
};

}  // namespace

struct Loopback::Impl {
  platform::UniqueFd listenFd;
  int port = 0;
  std::unique_ptr<platform::Poller> poller;
  base::http::Handler handler;
  base::http::HeadCheck admit;
  std::atomic<bool> stopping = false;
  std::thread loop;
  std::array<std::unique_ptr<WorkQueue>, kLaneCount> lanes;

  std::mutex finishedMu;
  std::vector<Finished> finished;  // guarded by finishedMu

  // Touched only by the loop thread, and by Stop() once it has ended.
  std::map<uint64_t, Connection> conns;
  uint64_t nextId = kListenKey + 1;
  std::optional<Clock::time_point> acceptPausedUntil;

  void Run() {
    while (!stopping) {
      for (const auto& e : poller->Wait(250)) {
        if (e.key == kListenKey) {
          AcceptAll();
        } else {
          OnEvent(e.key, e.events);
        }
      }
      TakeFinished();
      Expire();
    }
    // Sockets of running requests close once their workers are gone.
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->second.phase == Connection::Phase::kBusy) {
        it->second.cancel();
        ++it;
        continue;
      }
      it = conns.erase(it);
    }
  }

  void AcceptAll() {
    for (;;) {
      int fd = platform::AcceptTCP(listenFd.Get());
      if (fd == -2) {
        // The waiting connection keeps the listener ready: stop watching
        // it for a moment rather than spin, and free a descriptor.
        poller->Forget(listenFd.Get());
        acceptPausedUntil = Clock::now() + kAcceptPause;
        EvictOne();
        return;
      }
      if (fd < 0) return;
      if (conns.size() >= kMaxConnections && !EvictOne()) {
        platform::CloseFD(fd);
        continue;
      }
      uint64_t id = nextId++;
      Connection& c = conns[id];
      c.fd.Reset(fd);
      c.deadline = Clock::now() + kHeadTimeout;
      Watch(id, platform::Poller::kRead | platform::Poller::kPeerClosed);
    }
  }

  // Makes room by closing the connection that has waited longest without
  // a request in progress.
  bool EvictOne() {
    auto victim = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      auto ph = it->second.phase;
      if (ph != Connection::Phase::kIdle && ph != Connection::Phase::kHead &&
          ph != Connection::Phase::kDrain)
        continue;
      if (victim == conns.end() || it->second.deadline < victim->second.deadline) victim = it;
    }
    if (victim == conns.end()) return false;
    Close(victim->first);
    return true;
  }

  void Watch(uint64_t id, uint32_t events) {
    if (!poller->Watch(conns[id].fd.Get(), events, id)) Close(id);
  }

  void Close(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.cancel) it->second.cancel();
    poller->Forget(it->second.fd.Get());
    conns.erase(it);
  }

  void OnEvent(uint64_t id, uint32_t events) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Connection& c = it->second;
    switch (c.phase) {
      case Connection::Phase::kBusy:
        // The peer left while its request runs: end the request (long
        // polls stop waiting) and close once the worker is done.
        if (events & platform::Poller::kPeerClosed) {
          c.peerGone = true;
          c.cancel();
          poller->Forget(c.fd.Get());
        }
        return;
      case Connection::Phase::kWrite:
        if (events & platform::Poller::kPeerClosed) return Close(id);
        return Write(id);
      default:
        return Read(id);
    }
  }

  void Read(uint64_t id) {
    char buf[kReadChunk];
    for (;;) {
      Connection& c = conns[id];
      if (c.phase == Connection::Phase::kBusy || c.phase == Connection::Phase::kWrite) return;
      long n = platform::ReadSome(c.fd.Get(), buf, sizeof buf);
      if (n == -2) return;
      if (n <= 0) return Close(id);  // a request cut short is never handled
      if (c.phase == Connection::Phase::kDrain) continue;
      c.in.append(buf, static_cast<size_t>(n));
      if (!Advance(id)) return;
    }
  }

  // Moves the connection on with what it has read. Returns false once the
  // connection is gone.
  bool Advance(uint64_t id) {
    for (;;) {
      Connection& c = conns[id];
      switch (c.phase) {
        case Connection::Phase::kIdle:
          if (c.in.empty()) return true;
          c.phase = Connection::Phase::kHead;
          c.deadline = Clock::now() + kHeadTimeout;
          break;
        case Connection::Phase::kHead:
          if (!TakeHead(id)) return conns.contains(id);
          break;
        case Connection::Phase::kBody:
          if (!TakeBody(id)) return conns.contains(id);
          break;
        default:
          return true;
      }
    }
  }

  // Returns true when the phase moved on.
  bool TakeHead(uint64_t id) {
    Connection& c = conns[id];
    while (c.in.starts_with("\r\n")) c.in.erase(0, 2);  // stray line ends between requests
    auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > http1::kMaxHead) Refuse(id, http1::RequestRefusal::kHeadTooLarge);
      return false;
    }
    c.head = {};
    auto refusal = http1::ParseHead(std::string_view(c.in).substr(0, end + 4), kBodyLimit, c.head);
    c.in.erase(0, end + 4);
    if (refusal != http1::RequestRefusal::kNone) {
      Refuse(id, refusal);
      return false;
    }
    if (!Admitted(id)) return false;
    c.body.clear();
    c.chunked.reset();
    if (c.head.chunked) c.chunked.emplace(kBodyLimit);
    if (!c.head.chunked && c.head.contentLength == 0) {
      Dispatch(id);
      return false;
    }
    if (c.head.expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      platform::WriteSome(c.fd.Get(), kContinue.data(), kContinue.size());
    }
    c.phase = Connection::Phase::kBody;
    c.deadline = Clock::now() + kBodyTimeout;
    return true;
  }

  // Checks the head of the request just read. A refusal is answered at
  // once and the connection closed: the body that may follow is never read.
  bool Admitted(uint64_t id) {
    Connection& c = conns[id];
    const std::string own = "127.0.0.1:" + std::to_string(port);
    base::http::Response res;
    c.request = base::http::Request{.method = std::move(c.head.method),
                                    .path = std::move(c.head.path),
                                    .query = std::move(c.head.query),
                                    .headers = std::move(c.head.headers)};
    if (c.head.host != own) {
      // Another name for this machine may be a site that rebinds its name.
      res.Text(403, "Invalid Host");
    } else if (auto origin = c.request.Header("Origin");
               base::http::HasHeader(c.request.headers, "Origin") && origin != "http://" + own) {
      // Browsers name the page a request comes from; only our own may call.
      res.Text(403, "Invalid Origin");
    } else if (!admit || admit(c.request, res)) {
      return true;
    }
    Answer(id, http1::Serialize(res, c.request.method == "HEAD", true), true);
    return false;
  }

  bool TakeBody(uint64_t id) {
    Connection& c = conns[id];
    if (c.chunked) {
      auto refusal = c.chunked->Feed(c.in, c.body);
      if (refusal != http1::RequestRefusal::kNone) {
        Refuse(id, refusal);
        return false;
      }
      if (!c.chunked->Done()) return false;
    } else {
      size_t want = static_cast<size_t>(c.head.contentLength) - c.body.size();
      size_t n = std::min(want, c.in.size());
      c.body.append(c.in, 0, n);
      c.in.erase(0, n);
      if (c.body.size() < static_cast<size_t>(c.head.contentLength)) return false;
    }
    Dispatch(id);
    return false;
  }

  void Refuse(uint64_t id, http1::RequestRefusal refusal) {
    base::http::Response res;
    switch (refusal) {
      case http1::RequestRefusal::kHeadTooLarge:
        res.Text(431, "Request Header Fields Too Large");
        break;
      case http1::RequestRefusal::kBodyTooLarge:
        // The API's own failure for an oversized body.
        res.status = 400;
        res.Set("Content-Type", "application/json; charset=utf-8");
        res.body = "{\"code\":\"request\",\"error\":\"http: request body too large\"}\n";
        break;
      default:
        res.Text(400, "Bad Request");
    }
    Answer(id, http1::Serialize(res, false, true), true);
  }

  void Dispatch(uint64_t id) {
    Connection& c = conns[id];
    c.phase = Connection::Phase::kBusy;
    Lane lane = LaneOf(c.request);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    c.cancel = cancel;
    auto req = std::make_shared<base::http::Request>(std::move(c.request));
    req->body = std::move(c.body);
    req->ctx = ctx;
    bool headOnly = req->method == "HEAD";
    bool close = !c.head.keepAlive;
    // Only the peer's leaving is watched while the request runs; whatever
    // it sends next waits in the socket.
    if (!poller->Watch(c.fd.Get(), platform::Poller::kPeerClosed, id)) {
      c.peerGone = true;
      cancel();
    }
    int fd = c.fd.Get();
    lanes[lane]->Post([this, id, fd, req, headOnly, close] {
      base::http::Response res;
      if (!stopping) handler(*req, res);
      std::string bytes = http1::Serialize(res, headOnly, close);
      // Written here, the answer leaves without waiting for the loop
      // thread to wake. A peer that stops reading for a moment is left to
      // the loop, so it cannot hold the worker.
      size_t sent = 0;
      while (!stopping && !req->ctx.Done() && sent < bytes.size()) {
        long n = platform::WriteSome(fd, bytes.data() + sent, bytes.size() - sent);
        if (n == -2 && platform::WaitWritable(fd, kWorkerWriteStall)) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      {
        std::lock_guard lock(finishedMu);
        finished.push_back({id, std::move(bytes), sent, close});
      }
      poller->Wake();
    });
  }

  void TakeFinished() {
    std::vector<Finished> done;
    {
      std::lock_guard lock(finishedMu);
      done.swap(finished);
    }
    for (auto& f : done) {
      auto it = conns.find(f.conn);
      if (it == conns.end()) continue;
      Connection& c = it->second;
      c.cancel();
      c.cancel = nullptr;
      if (c.peerGone) {
        Close(f.conn);
        continue;
      }
      Answer(f.conn, std::move(f.bytes), f.close, f.sent);
    }
  }

  void Answer(uint64_t id, std::string bytes, bool close, size_t sent = 0) {
    Connection& c = conns[id];
    c.out = std::move(bytes);
    c.sent = sent;
    c.closeAfter = close;
    c.phase = Connection::Phase::kWrite;
    c.deadline = Clock::now() + kWriteTimeout;
    Write(id);
  }

  void Write(uint64_t id) {
    Connection& c = conns[id];
    while (c.sent < c.out.size()) {
      long n = platform::WriteSome(c.fd.Get(), c.out.data() + c.sent, c.out.size() - c.sent);
      if (n == -2) return Watch(id, platform::Poller::kWrite);
      if (n < 0) return Close(id);
      c.sent += static_cast<size_t>(n);
    }
    c.out.clear();
    if (c.closeAfter) {
      // Let the peer read the answer before the close: closing with unread
      // input would reset the connection and lose it.
      platform::ShutdownWrite(c.fd.Get());
      c.phase = Connection::Phase::kDrain;
      c.deadline = Clock::now() + kDrainTime;
      c.in.clear();
      return Watch(id, platform::Poller::kRead | platform::Poller::kPeerClosed);
    }
    c.phase = Connection::Phase::kIdle;
    c.deadline = Clock::now() + kIdleTimeout;
    Watch(id, platform::Poller::kRead | platform::Poller::kPeerClosed);
    if (conns.contains(id) && Advance(id)) Read(id);  // a request sent ahead may be waiting
  }

  // Closes what overran its deadline. A body that stopped short is
  // answered 400 and never handled.
  void Expire() {
    auto now = Clock::now();
    if (acceptPausedUntil && now >= *acceptPausedUntil) {
      acceptPausedUntil.reset();
      // A listener that cannot be watched again takes no more connections;
      // those already open are served on, so there is nothing to undo.
      (void)poller->Watch(listenFd.Get(), platform::Poller::kRead, kListenKey);
    }
    std::vector<uint64_t> late;
    for (auto& [id, c] : conns) {
      if (c.phase != Connection::Phase::kBusy && now >= c.deadline) late.push_back(id);
    }
    for (uint64_t id : late) {
      if (conns[id].phase == Connection::Phase::kBody) {
        base::http::Response res;
        res.Text(400, "Bad Request: the body ended early");
        Answer(id, http1::Serialize(res, false, true), true);
      } else {
        Close(id);
      }
    }
  }
};

Loopback::Loopback() : impl_(std::make_unique<Impl>()) {}

Loopback::~Loopback() { Stop(); }

base::Result<int> Loopback::Bind(const std::string& host, int port) {
  ASSIGN_OR_RETURN(auto poller, platform::Poller::New());
  ASSIGN_OR_RETURN(int fd, platform::ListenTCP(host, port, impl_->port));
  impl_->poller = std::move(poller);
  impl_->listenFd.Reset(fd);
  return impl_->port;
}

void Loopback::Start(base::http::Handler handler, base::http::HeadCheck admit) {
  Impl* im = impl_.get();
  im->handler = std::move(handler);
  im->admit = std::move(admit);
  for (size_t i = 0; i < kLaneCount; i++)
    im->lanes[i] = std::make_unique<WorkQueue>(kLaneWorkers[i]);
  if (!im->poller->Watch(im->listenFd.Get(), platform::Poller::kRead, kListenKey)) {
    base::Log("http: the listener cannot wait for connections");
    return;
  }
  im->loop = std::thread([im] { im->Run(); });
}

void Loopback::Stop() {
  Impl* im = impl_.get();
  if (im->stopping.exchange(true)) return;
  if (im->poller) im->poller->Wake();
  if (im->loop.joinable()) im->loop.join();
  for (auto& lane : im->lanes) lane.reset();  // running handlers see their contexts cancelled
  im->conns.clear();                          // closes their sockets
  im->listenFd.Reset();
}

bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return host.find(':') == std::string::npos;
}

}  // namespace app
