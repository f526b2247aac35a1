#include "devsite/site.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "base/url.h"

namespace devsite {
namespace {

std::string KindOf(const std::string& path) {
  if (path == "/api/plays") return "listing";
  if (path.starts_with("/uploads/avatars/")) return "avatar";
  if (path.starts_with("/uploads/")) return "picture";
  if (path.starts_with("/files/firmware/")) return "firmware";
  return "other";
}

std::string RawQuery(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

base::Result<Fault> FaultFromJson(const base::Json& v) {
  Fault f;
  if (!v.is_object()) return base::Fail("fault is not an object");
  for (auto r :
       {base::ReadField(v, "pattern", f.pattern), base::ReadField(v, "kind", f.kind),
        base::ReadField(v, "status", f.status), base::ReadField(v, "retryAfter", f.retryAfter),
        base::ReadField(v, "delayMs", f.delayMs), base::ReadField(v, "bytes", f.bytes),
        base::ReadField(v, "times", f.times)}) {
    if (!r) return base::Fail(r.error());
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

std::vector<int64_t> Ids(const base::Json& v, const char* key) {
  std::vector<int64_t> ids;
  if (auto it = v.find(key); it != v.end() && it->is_array()) {
    for (const auto& x : *it) {
      if (x.is_number_integer()) ids.push_back(x.get<int64_t>());
    }
  }
  return ids;
}

}  // namespace

Site::Site(Options options)
    : server_(std::make_unique<httplib::Server>()),
      latencyMs_(options.latency.count()),
      catalog_(options.plays, options.offsitePicture) {
  server_->set_tcp_nodelay(true);  // small answers leave at once on kept-alive connections
  RegisterAllRoutes(*this);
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
    Stats s = GetStats();
    base::Json j = base::Json::object();
    j["requests"] = s.requests;
    j["bytes"] = s.bytes;
    base::Json kinds = base::Json::object();
    for (const auto& [k, n] : s.byKind) kinds[k] = n;
    j["byKind"] = std::move(kinds);
    res.Set("Content-Type", "application/json");
    res.body = base::EncodeJSON(j) + "\n";
  });
}

Site::~Site() { Stop(); }

void Site::Route(const std::string& method, const std::string& pathRegex, Handler handler) {
  routes_.push_back({method, std::regex(pathRegex), std::move(handler)});
}

base::Result<std::string> Site::Start(const std::string& host, int port) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    std::string method = m;
    auto h = [this, method](const httplib::Request& req, httplib::Response& res) {
      Serve(method, &req, &res);
    };
    if (method == "GET") server_->Get(".*", h);
    if (method == "POST") server_->Post(".*", h);
    if (method == "PUT") server_->Put(".*", h);
    if (method == "PATCH") server_->Patch(".*", h);
    if (method == "DELETE") server_->Delete(".*", h);
  }
  int bound =
      port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return base::Fail(base::Errorf("listen {}:{}: cannot bind", host, port));
  origin_ = fmt::format("http://{}:{}", host, bound);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop that arrives before the loop runs is lost and the loop then never
  // ends, so return only once it runs.
  for (int i = 0; i < 5000 && !server_->is_running(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return origin_;
}

void Site::Stop() {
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

base::Status Site::Control(const base::Json& command) {
  if (!command.is_object()) return base::Fail("control command is not an object");
  if (command.value("clearFaults", false)) ClearFaults();
  if (command.value("resetStats", false)) ResetStats();
  if (auto it = command.find("latencyMs"); it != command.end() && it->is_number_integer()) {
    latencyMs_ = it->get<int64_t>();
  }
  if (auto it = command.find("faults"); it != command.end()) {
    if (!it->is_array()) return base::Fail("faults is not a list");
    for (const auto& item : *it) {
      auto f = FaultFromJson(item);
      if (!f) return base::Fail(f.error());
      AddFault(*f);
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
    pending_.push_back({after, command});
    return {};
  }
  return ApplyCatalogChange(command);
}

base::Status Site::ApplyCatalogChange(const base::Json& command) {
  std::lock_guard lock(catalogMu_);
  if (auto it = command.find("add"); it != command.end() && it->is_number_integer()) {
    catalog_.Add(it->get<int>(), command.value("front", false));
  }
  catalog_.Remove(Ids(command, "remove"));
  catalog_.Revise(Ids(command, "revise"));
  return {};
}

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
  for (const auto& c : due) (void)ApplyCatalogChange(c);
}

void Site::Serve(const std::string& method, const void* rawReq, void* rawRes) {
  const auto& hreq = *static_cast<const httplib::Request*>(rawReq);
  auto& hres = *static_cast<httplib::Response*>(rawRes);
  const std::string& target = hreq.target;
  bool control = hreq.path.starts_with("/__");
  std::optional<Fault> fault;
  if (!control) {
    if (int64_t ms = latencyMs_; ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    fault = TakeFault(target);
    if (fault && fault->kind == "slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    }
  }

  base::http::Response res;
  if (fault && fault->kind == "status") {
    res.Text(fault->status, "fault");
    if (!fault->retryAfter.empty()) res.Set("Retry-After", fault->retryAfter);
  } else if (fault && fault->kind == "body") {
    res.Set("Content-Type", "application/octet-stream");
    res.body.assign(static_cast<size_t>(fault->bytes), '\x5a');
  } else {
    base::http::Request req;
    req.method = method;
    req.path = hreq.path;
    req.query = RawQuery(target);
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    req.body = hreq.body;
    const RouteEntry* route = nullptr;
    for (const auto& r : routes_) {
      if (r.method == method && std::regex_match(req.path, r.path)) {
        route = &r;
        break;
      }
    }
    if (route) {
      route->handler(req, res);
    } else {
      res.Text(404, "not found");
    }
    if (fault && fault->kind == "digest" && !res.body.empty()) res.body.back() ^= 0x01;
  }

  if (!control) {
    std::lock_guard lock(mu_);
    stats_.requests++;
    stats_.bytes += static_cast<int64_t>(res.body.size());
    stats_.byKind[KindOf(hreq.path)]++;
  }

  hres.status = res.status;
  std::string contentType = res.Header("Content-Type");
  for (const auto& [k, v] : res.headers) {
    if (strcasecmp(k.c_str(), "Content-Type") != 0) hres.set_header(k, v);
  }
  if (fault && fault->kind == "truncate") {
    auto body = std::make_shared<std::string>(std::move(res.body));
    hres.set_content_provider(body->size(),
                              contentType.empty() ? "application/octet-stream" : contentType,
                              [body](size_t, size_t, httplib::DataSink& sink) {
                                sink.write(body->data(), body->size() / 2);
                                return false;  // the connection closes short
                              });
  } else {
    hres.set_content(res.body, contentType.empty() ? "text/plain" : contentType);
  }
  if (!control) RunPending(target);
}

}  // namespace devsite
