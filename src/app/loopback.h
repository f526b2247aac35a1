// The loopback HTTP listener of headless mode. It accepts only requests
// addressed to its own "127.0.0.1:PORT" and hands the rest to a handler as
// the application's own request and response types.
//
// One thread reads and writes every connection without blocking, so a
// connection that is silent, stalls inside its headers or trickles its body
// costs a socket, never a worker: heads must arrive within 5 s, idle
// keep-alive connections close after 5 s, bodies arrive whole within 5 s
// or are refused. A request whose head is refused (another host, another
// page's origin, or the handler's own check) is answered at once and its
// connection closed, its body never read. Complete requests run on worker
// lanes: long polls and requests that wait on the network or a radio have
// lanes of their own, so however many of them wait, the page's quick calls
// are answered at once.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace app {

class Loopback {
 public:
  Loopback();
  ~Loopback();

  // Binds to `host`:`port` (port 0 picks a free one). Returns the actual port.
  base::Result<int> Bind(const std::string& host, int port);
  // Serves `handler` on background threads until Stop(). `admit` (may be
  // empty) sees each head that passed the listener's own checks before the
  // body is read.
  void Start(base::http::Handler handler, base::http::HeadCheck admit = nullptr);
  // Ends every request in progress (their contexts are cancelled) and
  // waits for the workers.
  void Stop();

  // The largest request body accepted; a longer one is answered 400 with
  // the API's "request" failure and never reaches the handler.
  static constexpr size_t kBodyLimit = 1 << 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" as network addresses are written ("[::1]:80" too).
bool SplitHostPort(const std::string& address, std::string& host, std::string& port);

}  // namespace app
