// HTTP messages as the application's handlers see them, and a client over
// libcurl. Handlers never see the listener's own types, so the loopback
// listener and the window's URI scheme can both feed them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (compared without letter case), or "".
std::string HeaderValue(const Headers& h, std::string_view name);
bool HasHeader(const Headers& h, std::string_view name);
// Replaces every value of `name` with `value`.
void SetHeader(Headers& h, std::string_view name, std::string value);

// ---- Serving ----

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded path, "/api/state"
  std::string query;   // raw query without "?"
  Headers headers;
  std::string body;
  // Ends when the peer goes away or the server stops; long polls watch it.
  Context ctx = Context::Background();

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  std::string Query(std::string_view key) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void Set(std::string_view name, std::string value) { SetHeader(headers, name, std::move(value)); }
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  // A plain-text answer: the message and a newline.
  void Text(int status, std::string_view message);
};

using Handler = std::function<void(const Request&, Response&)>;
// Decides from a request's head alone (its body not read yet) whether it is
// refused: false, with the refusal written to the response, or true.
using HeadCheck = std::function<bool(const Request& head, Response& res)>;

// The standard reason phrase of an HTTP status ("Not Found"), "" for a status
// without one.
std::string_view ReasonPhrase(int status);

// ---- Client ----

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};  // whole exchange; 0 means none
  std::chrono::milliseconds connectTimeout{30000};
  // Redirects are followed only to the scheme, host and port of the request's
  // own URL; one to anywhere else ends the exchange with kOffSiteRedirect,
  // unless `offSiteRedirects` allows it.
  bool followRedirects = true;
  bool offSiteRedirects = false;
  int64_t maxBody = -1;  // Do() fails with kBodyTooLarge past this many bytes
  std::string userAgent;
  // A PEM file of certificate authorities trusted beside the system's (a
  // development switch); "" trusts the system's alone. An unreadable file
  // fails every HTTPS exchange.
  std::string extraCAFile{};
};

// The set-up of every client that calls the community site, its file hosts
// or the release manifest: redirects are followed on the request's own site
// only, and the authorities of `extraCAFile` (a development switch; "" for
// none) are trusted beside the system's. `timeout` bounds each exchange.
ClientOptions SiteClientOptions(std::string extraCAFile, std::chrono::milliseconds timeout);

inline constexpr Code kBodyTooLarge{"http.body_too_large"};
inline constexpr Code kOffSiteRedirect{"http.off_site_redirect"};

// Handles that keep their connections between exchanges (http.cc).
class ConnectionPool;

// Safe for use from many threads at once. Exchanges reuse the connections
// of earlier ones (kept alive, HTTP/2 where the site offers it), shared by
// the copies of a client.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Runs one exchange and buffers the body.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req) const;

  // Runs one exchange and keeps at most `limit` bytes of the body, ending
  // the exchange there: a longer body is cut, not a failure.
  Result<ClientResponse> DoPrefix(const Context& ctx, const ClientRequest& req, size_t limit) const;

  // Runs one exchange and streams the body: `onHead` sees the status and
  // headers before any body byte; `onData` sees each chunk. A failure from
  // either ends the exchange and is returned as it is.
  using HeadFn = std::function<Status(const ClientResponse& head)>;
  using DataFn = std::function<Status(std::string_view chunk)>;
  Result<ClientResponse> Stream(const Context& ctx, const ClientRequest& req, const HeadFn& onHead,
                                const DataFn& onData) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace base::http
