#include "app/loopback.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/platform.h"

namespace app {

namespace {

// Long polls hold a worker each, so the pool is sized well above the
// page's handful of concurrent requests.
constexpr size_t kWorkers = 48;

}  // namespace

struct Loopback::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  base::http::Handler handler;

  // Requests in progress, watched so that a long poll ends when its peer
  // goes away.
  struct InFlight {
    std::string addr;
    int port;
    std::function<void()> cancel;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, InFlight> inflight;
  uint64_t nextId = 0;
  bool stopping = false;
  std::thread watcher;

  void Watch() {
    std::unique_lock lock(mu);
    while (!stopping) {
      cv.wait_for(lock, std::chrono::milliseconds(250));
      std::vector<InFlight> check;
      for (auto& [id, f] : inflight) check.push_back(f);
      lock.unlock();
      for (auto& f : check) {
        if (platform::PeerClosed(port, f.addr, f.port)) f.cancel();
      }
      lock.lock();
    }
  }

  void Serve(const httplib::Request& hreq, httplib::Response& hres,
             const httplib::ContentReader* reader) {
    std::string self = "127.0.0.1:" + std::to_string(port);
    if (hreq.get_header_value("Host") != self) {
      hres.status = 403;
      hres.set_content("Invalid Host\n", "text/plain; charset=utf-8");
      return;
    }
    // Ranges are answered by the handler; the listener must not cut the
    // body a second time.
    const_cast<httplib::Request&>(hreq).ranges.clear();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    base::http::Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    auto q = hreq.target.find('?');
    if (q != std::string::npos) req.query = hreq.target.substr(q + 1);
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    req.ctx = ctx;
    bool cut = false;
    if (reader) {
      (*reader)([&](const char* data, size_t n) {
        size_t room = kBodyLimit + 1 - req.body.size();
        req.body.append(data, std::min(n, room));
        if (n > room) cut = true;
        return !cut;
      });
    } else {
      req.body = hreq.body;
    }
    uint64_t id;
    {
      std::lock_guard lock(mu);
      id = nextId++;
      inflight[id] = {hreq.remote_addr, hreq.remote_port, cancel};
    }
    base::http::Response res;
    handler(req, res);
    {
      std::lock_guard lock(mu);
      inflight.erase(id);
    }
    cancel();
    hres.status = res.status;
    std::string contentType = "text/plain";
    for (const auto& [k, v] : res.headers) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) {
        contentType = v;
      } else {
        hres.set_header(k, v);
      }
    }
    if (cut) hres.set_header("Connection", "close");  // the rest of the body was not read
    if (!res.body.empty() || res.status == 200) {
      hres.set_content(res.body, contentType);
    } else if (res.headers.size() && !res.Header("Content-Type").empty()) {
      hres.set_header("Content-Type", contentType);
    }
  }
};

Loopback::Loopback() : impl_(std::make_unique<Impl>()) {
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  impl_->server.set_read_timeout(5, 0);
  impl_->server.set_keep_alive_timeout(5);
  // Bodies are read through content readers so that their size is bounded
  // while reading, chunked or not.
  impl_->server.set_payload_max_length(std::numeric_limits<size_t>::max());
}

Loopback::~Loopback() { Stop(); }

base::Result<int> Loopback::Bind(const std::string& host, int port) {
  bool ok;
  if (port == 0) {
    int p = impl_->server.bind_to_any_port(host);
    ok = p > 0;
    impl_->port = p;
  } else {
    ok = impl_->server.bind_to_port(host, port);
    impl_->port = port;
  }
  if (!ok) {
    return base::Fail(base::Errorf("listen tcp {}:{}: bind: {}", host, port, std::strerror(errno)));
  }
  return impl_->port;
}

void Loopback::Start(base::http::Handler handler) {
  impl_->handler = std::move(handler);
  Impl* im = impl_.get();
  auto plain = [im](const httplib::Request& req, httplib::Response& res) {
    im->Serve(req, res, nullptr);
  };
  auto withBody = [im](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { im->Serve(req, res, &reader); };
  im->server.Get(".*", plain);
  im->server.Post(".*", withBody);
  im->server.Put(".*", withBody);
  im->server.Patch(".*", withBody);
  im->server.Delete(".*", withBody);
  im->server.Options(".*", plain);
  im->watcher = std::thread([im] { im->Watch(); });
  im->thread = std::thread([im] {
    if (!im->server.listen_after_bind()) {
      std::lock_guard lock(im->mu);
      if (!im->stopping) base::Log("http: the listener stopped");
    }
  });
}

void Loopback::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (auto& [id, f] : impl_->inflight) f.cancel();
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->watcher.joinable()) impl_->watcher.join();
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
  return host.find(':') == std::string::npos;  // bare IPv6 needs brackets
}

}  // namespace app
