// The loopback HTTP listener of headless mode. It accepts only requests
// addressed to its own "127.0.0.1:PORT" and hands the rest to a handler as
// the application's own request and response types.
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
  // Serves `handler` on a background thread until Stop().
  void Start(base::http::Handler handler);
  void Stop();

  // The largest request body read; longer bodies are cut one byte past this
  // so the handler can tell that the limit was passed.
  static constexpr size_t kBodyLimit = 1 << 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" as network addresses are written ("[::1]:80" too).
bool SplitHostPort(const std::string& address, std::string& host, std::string& port);

}  // namespace app
