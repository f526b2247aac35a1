/*
 * Runs the substitute site on an httplib server and wraps every route in a fault layer. PreRoute
 * adds latency, sends hostile redirects and takes a matching Fault, recording it in taken_ under
 * the request object's address. The catch-all routes that Start adds call Serve, which runs the
 * Route-registered handler, records the body size in served_ and streams or cuts the body.
 * PostRoute counts Stats, damages answers from routes registered directly on the listener, and
 * runs catalog changes that were waiting for this request. Routes must be registered before Start.
 */
#include "devsite/site.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "base/url.h"
#include "devsite/add_route.h"
#include "devsite/tls.h"

namespace devsite {
namespace {

// Classifies a path for Stats.byKind. The avatar prefix is tested before the wider "/uploads/", so
// "/uploads/avatars/a.png" counts as "avatar", not "picture".
std::string KindOf(const std::string& path) {
  if (path == "/api/plays") return "listing";
  if (path.starts_with("/uploads/avatars/")) return "avatar";
  if (path.starts_with("/uploads/")) return "picture";
  if (path.starts_with("/files/firmware/")) return "firmware";
  return "other";
}

// For example, "/api/plays?offset=0" gives "offset=0"; a target with no '?' gives "".
std::string RawQuery(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

// Returns the first field that fails to read. The kind must be one of five names, and the pattern
// must compile, so that TakeFault can build the pattern's regex for every request.
base::Result<Fault> FaultFromJson(const base::Json& v) {
  Fault f;
  if (!v.is_object()) return base::Fail("fault is not an object");
  for (auto r :
       {base::ReadField(v, "pattern", f.pattern), base::ReadField(v, "kind", f.kind),
        base::ReadField(v, "status", f.status), base::ReadField(v, "retryAfter", f.retryAfter),
        base::ReadField(v, "delayMs", f.delayMs), base::ReadField(v, "bytes", f.bytes),
        base::ReadField(v, "times", f.times)}) {
    RETURN_IF_FAILED(r);
  }
  static const char* const kKinds[] = {"status", "slow", "truncate", "digest", "body"};
  if (std::find(std::begin(kKinds), std::end(kKinds), f.kind) == std::end(kKinds)) {
    return base::Fail(base::Errorf("unknown fault kind {:?}", f.kind));
  }
  try {
    std::regex check(f.pattern);
  } catch (const std::regex_error&) {
    return base::Fail(base::Errorf("bad pattern {:?}", f.pattern));
  }
  return f;
}

// Skips entries that are not integers, and returns an empty list when the key is missing or not an
// array; for example, {"remove":[1004,"x"]} gives [1004].
std::vector<int64_t> Ids(const base::Json& v, const char* key) {
  std::vector<int64_t> ids;
  if (auto it = v.find(key); it != v.end() && it->is_array()) {
    for (const auto& x : *it) {
      if (x.is_number_integer()) ids.push_back(x.get<int64_t>());
    }
  }
  return ids;
}

// The listener: plain, or HTTPS with a fresh test authority whose
// certificate goes to `caFile`. A listener that cannot be made is plain and
// `failure` says why, for Start to report.
std::unique_ptr<httplib::Server> NewListener(const std::string& caFile,
                                             std::optional<base::Error>& failure) {
  // No CA file means plain HTTP.
  if (caFile.empty()) return std::make_unique<httplib::Server>();
  auto certs = MakeTestCertificates();
  // If the certificates cannot be made or written, the server falls back to plain HTTP and failure
  // records the error, which Start returns before binding.
  base::Status written =
      certs ? base::WriteFileAtomic(caFile, certs->caPem) : base::Status(base::Fail(certs.error()));
  if (!written) {
    failure = written.error();
    return std::make_unique<httplib::Server>();
  }
  // The server takes its own references to the certificate and the key.
  auto server = std::make_unique<httplib::SSLServer>(certs->cert.get(), certs->key.get());
  if (!server->is_valid()) failure = base::Error("tls: the server rejected its certificate");
  return server;
}

// Gives, for example, {"requests":3,"bytes":900,"byKind":{"listing":2,"picture":1}}.
base::Json StatsJson(const Stats& s) {
  base::Json j = base::Json::object();
  j["requests"] = s.requests;
  j["bytes"] = s.bytes;
  base::Json kinds = base::Json::object();
  for (const auto& [k, n] : s.byKind) kinds[k] = n;
  j["byKind"] = std::move(kinds);
  return j;
}

// Sends a request for a hostile path to the same site under another host
// name, where a client that follows lands. True when it redirected.
bool RedirectElsewhere(const std::string& origin, const std::string& pattern,
                       const httplib::Request& req, httplib::Response& res) {
  // An empty pattern turns redirects off.
  if (pattern.empty() || !std::regex_search(req.path, std::regex(pattern))) return false;
  auto u = base::ParseUrl(origin);
  if (!u || req.get_header_value("Host").rfind("localhost", 0) == 0) return false;
  res.status = 302;
  res.set_header("Location", fmt::format("{}://localhost:{}{}", u->scheme, u->port, req.target));
  return true;
}

// The part of a fault that acts before the route runs. True when the fault
// is the whole answer.
bool AnswerFault(const Fault& fault, httplib::Response& res) {
  // "slow" returns false after its delay, so the route still answers.
  if (fault.kind == "slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
  } else if (fault.kind == "status") {
    res.status = fault.status;
    if (!fault.retryAfter.empty()) res.set_header("Retry-After", fault.retryAfter);
    res.set_content("fault\n", "text/plain; charset=utf-8");
    return true;
  } else if (fault.kind == "body") {
    res.status = 200;
    res.set_content(std::string(static_cast<size_t>(fault.bytes), '\x5a'),
                    "application/octet-stream");
    return true;
  }
  return false;
}

// A JSON object answer with an unknown key nested `deep` arrays deep.
void AddDeepValue(int64_t deep, httplib::Response& res) {
  // Only changes JSON objects. With deep 2, {"a":1} becomes {"deep":[[]],"a":1}, and {} becomes
  // {"deep":[[]]}, with no comma.
  if (deep <= 0 || !res.body.starts_with("{") ||
      res.get_header_value("Content-Type").find("json") == std::string::npos) {
    return;
  }
  std::string prefix = "{\"deep\":";
  prefix.append(static_cast<size_t>(deep), '[');
  prefix.append(static_cast<size_t>(deep), ']');
  res.body.replace(0, 1, prefix + (res.body.starts_with("{}") ? "" : ","));
  // The length was set before this handler runs.
  res.headers.erase("Content-Length");
  res.set_header("Content-Length", std::to_string(res.body.size()));
}

// The part of a fault that damages a whole answer once the route ran.
void DamageBody(const Fault& fault, httplib::Response& res) {
  // An empty body is left as it is. "digest" flips the lowest bit of the last byte, so a closing
  // '}' becomes '|'.
  if (res.body.empty()) return;
  if (fault.kind == "digest") res.body.back() ^= 0x01;
  if (fault.kind == "truncate") {
    // The length announced stays that of the whole body.
    res.body.resize(res.body.size() / 2);
    res.set_header("Connection", "close");
  }
}

// httplib's path carries no query, so the query is taken from the raw target.
base::http::Request ToRequest(const std::string& method, const httplib::Request& hreq) {
  base::http::Request req;
  req.method = method;
  req.path = hreq.path;
  req.query = RawQuery(hreq.target);
  for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
  req.body = hreq.body;
  return req;
}

// Sends `body` whole, cut short for a truncating fault, or a byte every
// `trickleMs`.
void SendBody(std::shared_ptr<std::string> body, const std::string& contentType, bool truncate,
              int64_t trickleMs, httplib::Response& res) {
  // The provider announces the full length but writes half and returns false, so the client
  // receives fewer bytes than Content-Length says.
  if (truncate) {
    res.set_content_provider(body->size(), contentType,
                             [body](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(body->data(), body->size() / 2);
                               return false;  // the connection closes short
                             });
  } else if (trickleMs > 0) {
    // httplib calls the provider again with the offset advanced by what was written, so each call
    // sleeps and then sends one byte; a 1000-byte body at 5 ms per byte takes about 5 s.
    res.set_content_provider(body->size(), contentType,
                             [body, trickleMs](size_t offset, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(trickleMs));
                               return offset < body->size() && sink.write(body->data() + offset, 1);
                             });
  } else {
    res.set_content(*body, contentType);
  }
}

// The hostile switches as a JSON object with the fields of Hostile.
base::Status ReadHostileJson(std::string_view text, Hostile& h) {
  ASSIGN_OR_RETURN(base::Json v, base::DecodeJSON(text));
  for (auto r :
       {base::ReadField(v, "deepJson", h.deepJson), base::ReadField(v, "endless", h.endless),
        base::ReadField(v, "badUtf8", h.badUtf8), base::ReadField(v, "redirect", h.redirect),
        base::ReadField(v, "oversize", h.oversize), base::ReadField(v, "trickle", h.trickle)}) {
    RETURN_IF_FAILED(r);
  }
  return {};
}

// The hostile switches as a list of names, each turning one on.
base::Status ReadHostileList(std::string_view text, Hostile& h) {
  // Empty items are skipped, so "endless,,trickle," is accepted. For example, "deep-json,redirect"
  // sets deepJson to 300000 and the redirect pattern.
  size_t start = 0;
  while (start < text.size()) {
    // find returns npos when no comma is left; min clamps it to the size, so the last item runs to
    // the end.
    size_t comma = std::min(text.find(',', start), text.size());
    std::string_view kind = text.substr(start, comma - start);
    start = comma + 1;
    if (kind == "deep-json") {
      h.deepJson = 300000;
    } else if (kind == "endless") {
      h.endless = true;
    } else if (kind == "bad-utf8") {
      h.badUtf8 = true;
    } else if (kind == "redirect") {
      h.redirect = "^/(files|uploads)/";
    } else if (kind == "oversize") {
      h.oversize = true;
    } else if (kind == "trickle") {
      h.trickle = true;
    } else if (!kind.empty()) {
      return base::Fail(base::Errorf("unknown hostile kind {:?}", std::string(kind)));
    }
  }
  return {};
}

}  // namespace

// Text that begins with "{" is read as JSON, and anything else as a list of names. The redirect
// pattern is compiled here so that a bad one is refused before RedirectElsewhere builds it for
// each request.
base::Result<Hostile> ParseHostile(std::string_view text) {
  Hostile h;
  RETURN_IF_FAILED(text.starts_with("{") ? ReadHostileJson(text, h) : ReadHostileList(text, h));
  try {
    std::regex check(h.redirect);
  } catch (const std::regex_error&) {
    return base::Fail(base::Errorf("bad redirect pattern {:?}", h.redirect));
  }
  return h;
}

// After the route files have registered, the constructor adds /__control and /__stats to routes_;
// Serve reaches them only once Start adds the catch-all. PreRoute and PostRoute skip "/__" paths,
// so these two routes are never delayed, faulted or counted.
Site::Site(SiteOptions options)
    : options_(options),
      latencyMs_(options.latency.count()),
      catalog_(options.plays, options.offsitePicture, options.largeApps),
      hostile_(options.hostile) {
  server_ = NewListener(options.tlsCAFile, startFailure_);
  // Handled stops httplib from running any route; that happens when a redirect or a "status" or
  // "body" fault has already answered.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return PreRoute(&req, &res) ? httplib::Server::HandlerResponse::Handled
                                : httplib::Server::HandlerResponse::Unhandled;
  });
  server_->set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { PostRoute(&req, &res); });
  server_->set_tcp_nodelay(true);  // small answers leave at once on kept-alive connections
  RegisterAllRoutes(*this);
  // Answers 400 with the reason when the body is not JSON or the command fails.
  Route("POST", "/__control", [this](const base::http::Request& req, base::http::Response& res) {
    auto v = base::DecodeJSON(req.body);
    base::Status r = v ? Control(*v) : base::Status(base::Fail(v.error()));
    if (!r) {
      res.Text(400, r.error().text());
      return;
    }
    res.Set("Content-Type", "application/json");
    res.body = "{\"ok\":true}\n";
  });
  Route("GET", "/__stats", [this](const base::http::Request&, base::http::Response& res) {
    res.Set("Content-Type", "application/json");
    res.body = base::EncodeJSON(StatsJson(GetStats())) + "\n";
  });
}

// Stops the server thread before the members it uses are destroyed.
Site::~Site() { Stop(); }

// The regex is compiled here, so a bad pattern throws at registration. Dispatch tries routes in
// the order they were added.
void Site::Route(const std::string& method, const std::string& pathRegex, Handler handler) {
  routes_.push_back({method, std::regex(pathRegex), std::move(handler)});
}

base::Result<std::string> Site::Start(const std::string& host, int port) {
  // Answers are handled on a pool of 64 worker threads.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Adds one catch-all route for each method, all leading to Serve.
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    std::string method = m;
    auto h = [this, method](const httplib::Request& req, httplib::Response& res) {
      Serve(method, &req, &res);
    };
    AddRoute(*server_, method, ".*", h);
  }
  // Reports a TLS listener failure from the constructor only now.
  if (startFailure_) return base::Fail(*startFailure_);
  // The server listens with a backlog of 5, which drops connection attempts
  // when a client opens many at once (a sync does); once bound, the socket is
  // listened on again with the system's backlog.
  int listening = -1;
  // Captures the descriptor of the listening socket so that its backlog can be raised after
  // binding.
  server_->set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  // With port 0, the server binds any free port and returns it; an explicit port gives that port
  // on success and -1 otherwise.
  int bound =
      port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return base::Fail(base::Errorf("listen {}:{}: cannot bind", host, port));
  if (listening >= 0) ::listen(listening, SOMAXCONN);
  origin_ = fmt::format("{}://{}:{}", options_.tlsCAFile.empty() ? "http" : "https", host, bound);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop that comes before the listener runs would be lost and leave
  // Stop waiting for ever, so return only once it runs.
  for (int i = 0; i < 10000 && !server_->is_running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return origin_;
}

void Site::Stop() {
  // Stop before Start, or a second Stop, returns at once because no thread is joinable.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void Site::AddFault(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void Site::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

Stats Site::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void Site::ResetStats() {
  std::lock_guard lock(mu_);
  stats_ = Stats{};
}

Hostile Site::GetHostile() const {
  std::lock_guard lock(mu_);
  return hostile_;
}

void Site::SetHostile(Hostile h) {
  std::lock_guard lock(mu_);
  hostile_ = std::move(h);
}

// Applies the parts of a command in order: hostile, clearFaults, resetStats, latency, faults, then
// the catalog change. Faults apply at once even when "after" is present; only the catalog change
// waits. A failure partway leaves the earlier parts applied; for example, a bad second fault keeps
// the first one.
base::Status Site::Control(const base::Json& command) {
  if (!command.is_object()) return base::Fail("control command is not an object");
  if (auto it = command.find("hostile"); it != command.end()) {
    ASSIGN_OR_RETURN(
        Hostile h, ParseHostile(it->is_string() ? it->get<std::string>() : base::EncodeJSON(*it)));
    SetHostile(std::move(h));
  }
  if (command.value("clearFaults", false)) ClearFaults();
  if (command.value("resetStats", false)) ResetStats();
  if (auto it = command.find("latencyMs"); it != command.end() && it->is_number_integer()) {
    latencyMs_ = it->get<int64_t>();
  }
  if (auto it = command.find("faults"); it != command.end()) {
    if (!it->is_array()) return base::Fail("faults is not a list");
    for (const auto& item : *it) {
      ASSIGN_OR_RETURN(Fault f, FaultFromJson(item));
      AddFault(std::move(f));
    }
  }
  if (auto it = command.find("after"); it != command.end() && it->is_string()) {
    std::regex after;
    try {
      after = std::regex(it->get<std::string>());
    } catch (const std::regex_error&) {
      return base::Fail("bad pattern in after");
    }
    std::lock_guard lock(mu_);
    // The whole command is stored, but when it is due only its catalog change runs.
    pending_.push_back({after, command});
    return {};
  }
  ApplyCatalogChange(command);
  return {};
}

void Site::ApplyCatalogChange(const base::Json& command) {
  std::lock_guard lock(catalogMu_);
  if (auto it = command.find("add"); it != command.end() && it->is_number_integer()) {
    catalog_.Add(it->get<int>(), command.value("front", false));
  }
  // When their keys are missing, remove and revise are given empty lists.
  catalog_.Remove(Ids(command, "remove"));
  catalog_.Revise(Ids(command, "revise"));
}

// The first matching fault, in the order added, wins. For example, a fault with times 2 answers
// twice and is erased on the second match, while times 0 never counts down or leaves.
std::optional<Fault> Site::TakeFault(const std::string& target) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!std::regex_search(target, std::regex(it->pattern))) continue;
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Due commands are collected under mu_ and applied after it is released, so mu_ and catalogMu_ are
// never held together. Each pending change runs once.
void Site::RunPending(const std::string& target) {
  std::vector<base::Json> due;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (std::regex_search(target, it->after)) {
        due.push_back(it->command);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& c : due) ApplyCatalogChange(c);
}

// Reads the fault without removing it; PostRoute erases the entry.
std::optional<Fault> Site::FaultOf(const void* req) {
  std::lock_guard lock(mu_);
  auto it = taken_.find(req);
  if (it == taken_.end()) return std::nullopt;
  return it->second;
}

bool Site::PreRoute(const void* rawReq, void* rawRes) {
  const auto& hreq = *static_cast<const httplib::Request*>(rawReq);
  auto& hres = *static_cast<httplib::Response*>(rawRes);
  // Control and stats paths skip the whole fault layer.
  if (hreq.path.starts_with("/__")) return false;
  {
    // A request object's address is reused by later requests; whatever an
    // earlier one left under it is not this one's.
    std::lock_guard lock(mu_);
    taken_.erase(rawReq);
    served_.erase(rawReq);
  }
  if (int64_t ms = latencyMs_; ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  Hostile hostile = GetHostile();
  if (hostile.deepJson > 0) {
    // PostRoute rewrites JSON answers, which it cannot do once compressed.
    // The request object is the server's own, so dropping a header is safe.
    const_cast<httplib::Request&>(hreq).headers.erase("Accept-Encoding");
  }
  // A redirect is checked before faults, so a redirected request uses up no fault's times.
  if (RedirectElsewhere(origin_, hostile.redirect, hreq, hres)) return true;
  std::optional<Fault> fault = TakeFault(hreq.target);
  if (!fault) return false;
  {
    std::lock_guard lock(mu_);
    // Recorded so that Serve, through FaultOf, and PostRoute apply the same fault to this request.
    taken_[rawReq] = *fault;
  }
  return AnswerFault(*fault, hres);
}

void Site::PostRoute(const void* rawReq, void* rawRes) {
  const auto& hreq = *static_cast<const httplib::Request*>(rawReq);
  auto& hres = *static_cast<httplib::Response*>(rawRes);
  if (hreq.path.starts_with("/__")) return;
  std::optional<Fault> fault;
  bool own = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = taken_.find(rawReq); it != taken_.end()) {
      fault = it->second;
      taken_.erase(it);
    }
    auto served = served_.find(rawReq);
    own = served != served_.end();
    stats_.requests++;
    // For Serve's answers the body may be streamed, leaving hres.body empty, so the size recorded
    // in served_ is counted instead.
    stats_.bytes += own ? served->second : static_cast<int64_t>(hres.body.size());
    stats_.byKind[KindOf(hreq.path)]++;
    if (own) served_.erase(served);
  }
  // The JSON answers of the other route files carry the deep value too.
  if (!own) AddDeepValue(GetHostile().deepJson, hres);
  // Routes served by Serve apply these themselves (their bodies may stream).
  if (fault && !own) DamageBody(*fault, hres);
  // Runs pending changes after this answer is built, so requests that come later see the changed
  // catalog.
  RunPending(hreq.target);
}

void Site::Serve(const std::string& method, const void* rawReq, void* rawRes) {
  const auto& hreq = *static_cast<const httplib::Request*>(rawReq);
  auto& hres = *static_cast<httplib::Response*>(rawRes);
  std::optional<Fault> fault = FaultOf(rawReq);

  base::http::Request req = ToRequest(method, hreq);
  base::http::Response res;
  Dispatch(req, res);
  // The digest fault is applied here, before SendBody takes the body, because streamed bodies
  // never reach DamageBody.
  if (fault && fault->kind == "digest" && !res.body.empty()) res.body.back() ^= 0x01;

  hres.status = res.status;
  std::string contentType = res.Header("Content-Type");
  if (contentType.empty()) contentType = "text/plain";
  int64_t trickleMs = 0;
  // A route asks for trickling through this header, in milliseconds per byte. Neither this header
  // nor Content-Type is copied into the answer's headers; the content type is passed to SendBody
  // instead.
  if (auto t = res.Header("X-Devsite-Trickle"); !t.empty()) trickleMs = std::atoll(t.c_str());
  for (const auto& [k, v] : res.headers) {
    if (!base::EqualFold(k, "Content-Type") && !base::EqualFold(k, "X-Devsite-Trickle")) {
      hres.set_header(k, v);
    }
  }
  auto body = std::make_shared<std::string>(std::move(res.body));
  // "/__" paths are not recorded, because PostRoute returns before erasing them and the entry
  // would linger.
  if (!hreq.path.starts_with("/__")) {
    std::lock_guard lock(mu_);
    served_[rawReq] = static_cast<int64_t>(body->size());
  }
  SendBody(body, contentType, fault && fault->kind == "truncate", trickleMs, hres);
}

// Takes the first route whose method is equal and whose regex matches the whole path (regex_match,
// not a search); otherwise it answers 404.
void Site::Dispatch(const base::http::Request& req, base::http::Response& res) {
  for (const auto& r : routes_) {
    if (r.method == req.method && std::regex_match(req.path, r.path)) return r.handler(req, res);
  }
  res.Text(404, "not found");
}

}  // namespace devsite
