// The substitute community site: a real HTTP server on a loopback port that
// answers the community calls from a generated catalog, with switches that
// make chosen requests fail, stall or lie.
//
// Routes are registered per file (catalog_routes.cc for the plays API and
// its files); further route files add themselves in RegisterAllRoutes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "devsite/catalog.h"

namespace httplib {
class Server;
}

namespace devsite {

// Answers that a hostile site gives, for tests of the application's
// defences. Every switch is off by default.
struct Hostile {
  // The first play of every listing page, and every other JSON object the
  // site answers, carries an unknown key nested this many arrays deep (0:
  // none).
  int64_t deepJson = 0;
  bool endless = false;   // listing pages say hasMore forever, with new plays
  bool badUtf8 = false;   // the first play's title holds bytes that are not UTF-8
  std::string redirect;   // paths matching this pattern redirect to another host name
  bool oversize = false;  // listing pages are larger than any client reads
  bool trickle = false;   // listing pages arrive a byte at a time
};

// Reads "deep-json,endless,bad-utf8,redirect,oversize,trickle" (any of them)
// or a JSON object with the fields of Hostile.
base::Result<Hostile> ParseHostile(std::string_view text);

struct SiteOptions {
  int plays = 120;
  std::chrono::milliseconds latency{0};  // added to every request
  bool offsitePicture = true;            // one play keeps its thumbnail on another host
  Hostile hostile;
  // Serve HTTPS with a certificate for 127.0.0.1 and localhost signed by a
  // certificate authority generated at start, whose certificate is written
  // (PEM) to this file. "" serves plain HTTP.
  std::string tlsCAFile;
  // Site ids of plays whose app is too large for a wireless install.
  std::set<int64_t> largeApps;
};

// A switch that changes the answer to requests whose target (path and
// query) matches `pattern` (a regular expression searched in the target).
struct Fault {
  std::string pattern;
  // "status": answer `status` (with Retry-After `retryAfter` when set);
  // "slow": wait `delayMs` first; "truncate": send half the body and close;
  // "digest": change the body's last byte; "body": answer 200 with `bytes`
  // bytes.
  std::string kind = "status";
  int status = 503;
  std::string retryAfter;
  int delayMs = 0;
  int64_t bytes = 0;
  int times = 1;  // answers to change; 0 means every one
};

struct Stats {
  int64_t requests = 0;
  int64_t bytes = 0;
  std::map<std::string, int64_t> byKind;  // "listing", "picture", "avatar", "firmware", ...
};

class Site {
 public:
  explicit Site(SiteOptions options = {});
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Listens on host:port (0 picks a free port) and serves on a background
  // thread. Returns the origin, "http://127.0.0.1:PORT" (https with TLS).
  base::Result<std::string> Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  std::string Origin() const { return origin_; }

  // The listener, for route files that register on it directly. Register
  // before Start(), which adds the site's own catch-all routes.
  httplib::Server& http() { return *server_; }

  // Adds a route for a method and a full-path regular expression.
  using Handler = std::function<void(const base::http::Request&, base::http::Response&)>;
  void Route(const std::string& method, const std::string& pathRegex, Handler handler);

  // Faults, catalog changes and counters; also reachable over HTTP through
  // POST /__control and GET /__stats. Faults and latency apply to every
  // route, whichever file registered it. A control command is a JSON object:
  //   {"faults": [{"pattern": "^/files/", "kind": "status", "status": 429,
  //                "retryAfter": "5", "times": 2}, ...],
  //    "hostile": {"endless": true, ...} (replaces the hostile switches),
  //    "clearFaults": true, "resetStats": true, "latencyMs": 20,
  //    "add": 3, "front": true, "remove": [1004], "revise": [1010],
  //    "after": "offset=0"}
  // With "after", the catalog change (add, remove, revise) waits until a
  // request whose target matches that pattern has been answered.
  void AddFault(Fault f);
  void ClearFaults();
  base::Status Control(const base::Json& command);
  Stats GetStats() const;
  void ResetStats();
  void SetLatency(std::chrono::milliseconds latency) { latencyMs_ = latency.count(); }
  Hostile GetHostile() const;
  void SetHostile(Hostile h);

  // Runs `change` on the catalog under the site's lock.
  template <typename F>
  auto WithCatalog(F change) {
    std::lock_guard lock(catalogMu_);
    return change(catalog_);
  }

 private:
  struct RouteEntry {
    std::string method;
    std::regex path;
    Handler handler;
  };
  struct Pending {  // a catalog change waiting for a matching request
    std::regex after;
    base::Json command;
  };
  void Serve(const std::string& method, const void* req, void* res);
  // The fault layer around every route: latency, faults, hostile redirects
  // and counters.
  bool PreRoute(const void* req, void* res);
  void PostRoute(const void* req, void* res);
  std::optional<Fault> TakeFault(const std::string& target);
  std::optional<Fault> FaultOf(const void* req);
  void RunPending(const std::string& target);
  void ApplyCatalogChange(const base::Json& command);
  // Runs the route registered for the request's method and path.
  void Dispatch(const base::http::Request& req, base::http::Response& res);

  SiteOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string origin_;
  std::atomic<int64_t> latencyMs_{0};

  std::vector<RouteEntry> routes_;  // set before Start, then only read
  std::optional<base::Error> startFailure_;

  std::mutex catalogMu_;
  Catalog catalog_;  // guarded by catalogMu_

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::map<const void*, Fault> taken_;     // the fault of each request being answered
  std::map<const void*, int64_t> served_;  // body bytes of requests answered by Serve
  Hostile hostile_;
  std::vector<Pending> pending_;
  Stats stats_;
};

// Route files.
void RegisterCatalogRoutes(Site& site);
// Every route file; the constructor calls it.
void RegisterAllRoutes(Site& site);

}  // namespace devsite
