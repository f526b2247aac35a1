/*
 * Holds header helpers, status reason phrases and an HTTP client built on libcurl's easy
 * interface. Client::Stream takes a handle from a shared ConnectionPool, sets the URL, headers,
 * transport, timeouts, method and callbacks, and runs the transfer. libcurl's header, data and
 * progress callbacks report into a per-call Exchange, which collects the head, passes body chunks
 * to the caller, checks redirect targets and records the first callback failure. Afterwards the
 * handle returns to the pool, which keeps at most 16 idle handles and lets a reaper thread close
 * each after half a second. Do and DoPrefix wrap Stream, collecting the body under a size cap or
 * up to a byte limit.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "base/url.h"

namespace base::http {

// Names are matched regardless of case, and the first match wins. A missing header and an empty
// one both give "", and HasHeader tells them apart.
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// Every entry with the name, in any case, is removed first, so exactly one remains, now at the end
// of the list.
void SetHeader(Headers& h, std::string_view name, std::string value) {
  std::erase_if(h, [&](const auto& kv) { return EqualFold(kv.first, name); });
  h.emplace_back(std::string(name), std::move(value));
}

std::string Request::Query(std::string_view key) const { return QueryValue(query, key); }

// The message gets a trailing newline.
void Response::Text(int s, std::string_view message) {
  status = s;
  Set("Content-Type", "text/plain; charset=utf-8");
  body = std::string(message) + "\n";
}

// Codes not listed, such as 306 or 599, give an empty phrase.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  // Runs libcurl's process-wide setup once, from whichever thread calls Stream first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Idle transfer handles. Each keeps the connections of its last exchanges
// open, so that the next exchange with the same site skips the connect and
// the TLS handshake; a handle serves one exchange at a time. Handles idle for
// half a second are closed: bursts of exchanges reuse connections, and no
// connection lingers on a site after them.
class ConnectionPool {
 public:
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // stop_ is set under the lock so the reaper cannot miss it between its check and its wait. The
  // reaper is joined before the remaining handles are cleaned up, so no other thread touches idle_
  // then.
  ~ConnectionPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    for (const Idle& i : idle_) curl_easy_cleanup(i.curl);
  }

  // Handles come off the back, where Give puts them. With none idle a new one is made, which may
  // be null, and Stream checks for that.
  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* c = idle_.back().curl;  // the freshest connection
        idle_.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }

  // Takes back a handle; its options are cleared, its connections kept.
  void Give(CURL* c) {
    // The reset runs outside the lock, so other threads do not wait on it.
    curl_easy_reset(c);
    {
      std::lock_guard lock(mu_);
      // A full or stopping pool closes the handle instead of keeping it.
      if (idle_.size() < kMaxIdle && !stop_) {
        idle_.push_back({c, std::chrono::steady_clock::now()});
        if (!reaper_.joinable()) reaper_ = std::thread([this] { Reap(); });
        // Wakes the reaper if it is waiting on an empty deque.
        cv_.notify_all();
        return;
      }
    }
    curl_easy_cleanup(c);
  }

 private:
  static constexpr size_t kMaxIdle = 16;  // more than the busiest caller's workers
  static constexpr std::chrono::milliseconds kIdleLife{500};

  struct Idle {
    CURL* curl;
    std::chrono::steady_clock::time_point since;
  };

  // Closes handles once they have been idle for kIdleLife.
  void Reap() {
    // Give pushes at the back and Take pops there, so the front is the oldest idle handle and has
    // the earliest expiry. A handle given back at t=0 is closed by the reaper at t=500 ms.
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (idle_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto expires = idle_.front().since + kIdleLife;
      if (std::chrono::steady_clock::now() < expires) {
        cv_.wait_until(lock, expires);
        continue;
      }
      CURL* old = idle_.front().curl;
      idle_.pop_front();
      // The handle is closed with the lock released, so closing its connections does not hold up
      // Take and Give.
      lock.unlock();
      curl_easy_cleanup(old);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // oldest first; guarded by mu_
  bool stop_ = false;      // guarded by mu_
  std::thread reaper_;     // started with the first idle handle, under mu_
};

namespace {
// libcurl follows a Location on any 3xx answer, not only the usual five.
bool IsRedirect(int status) { return status >= 300 && status <= 399; }

// State for one Stream call. Its pointers refer to Stream's arguments and locals and are used only
// while curl_easy_perform runs.
struct Exchange {
  const Context* ctx;
  const ClientOptions* options;
  std::optional<Url> site;  // the request's own site, for checking redirects
  int lineStatus = 0;       // status of the response whose headers are arriving
  const Client::HeadFn* onHead;
  const Client::DataFn* onData;
  ClientResponse head;
  bool headDone = false;
  bool inHeaders = true;
  std::optional<Error> failure;  // set by a callback
  CURL* curl;

  // A redirect that would be followed must stay on the request's site.
  Status CheckRedirect(std::string_view location) const {
    if (!options->followRedirects || options->offSiteRedirects) return {};
    // A request URL our parser cannot read (libcurl may still guess its
    // scheme) names no site to stay on: no redirect is followed from it.
    char* current = nullptr;
    // The effective URL is that of the response now arriving, so a relative Location after an
    // earlier hop resolves against that hop. The origin check below still compares with the first
    // request's site.
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current);
    auto target = ResolveUrl(current ? current : "", location);
    auto u = target ? ParseUrl(*target) : Result<Url>(Fail("unresolvable"));
    if (u && site && SameOrigin(*u, *site)) return {};
    return Fail(Error(kOffSiteRedirect, fmt::format("refusing redirect to off-site URL {:?}",
                                                    std::string(location))));
  }

  // Runs once: either on the first body chunk, or after a transfer that succeeded without one. The
  // code it reads is that of the final response.
  Status DeliverHead() {
    if (headDone) return {};
    headDone = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    // onHead points at a std::function that may be empty.
    if (*onHead) return (*onHead)(head);
    return {};
  }
};

// Returning anything but size * n makes libcurl abort the transfer. The reason is kept in failure
// for Stream to report.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): start over.
    x->head.headers.clear();
    auto space = line.find(' ');
    x->lineStatus = 0;
    // For "HTTP/1.1 302 Found" the space is at 8 and digits 9 to 11 give 302. A line too short to
    // hold three digits leaves the status 0.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::from_chars(line.data() + space + 1, line.data() + space + 4, x->lineStatus);
    }
    return size * n;
  }
  line = TrimRight(line, "\r\n");
  // The blank line closing each header block is skipped.
  if (line.empty()) return size * n;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = TrimLeft(line.substr(colon + 1), kBlanks);
  std::string_view name = line.substr(0, colon);
  // Only Location headers of 3xx responses are checked, before libcurl can follow them.
  if (IsRedirect(x->lineStatus) && EqualFold(name, "location")) {
    if (auto r = x->CheckRedirect(value); !r) {
      x->failure = r.error();
      return 0;
    }
  }
  x->head.headers.emplace_back(std::string(name), std::string(value));
  return size * n;
}

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  // The head goes out before the first chunk, so the caller sees status and headers before any
  // body.
  if (auto r = x->DeliverHead(); !r) {
    x->failure = r.error();
    return 0;
  }
  if (*x->onData) {
    if (auto r = (*x->onData)(std::string_view(data, size * n)); !r) {
      x->failure = r.error();
      return 0;
    }
  }
  return size * n;
}

}  // namespace

ClientOptions SiteClientOptions(std::string extraCAFile, std::chrono::milliseconds timeout) {
  ClientOptions o;
  o.timeout = timeout;
  o.followRedirects = true;
  o.offSiteRedirects = false;
  o.extraCAFile = std::move(extraCAFile);
  return o;
}

namespace {

// Adds the certificate authorities of `extraCAFile` to the connection's store.
CURLcode AddExtraCAs(CURL*, void* sslCtx, void* user) {
  // `user` is the client's own extraCAFile string, passed through CURLOPT_SSL_CTX_DATA.
  const auto* file = static_cast<const std::string*>(user);
  BIO* bio = BIO_new_file(file->c_str(), "r");
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) added++;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(bio);
  // A file from which no certificate could be added fails the connection.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  // A nonzero return makes libcurl abort the transfer once the context is cancelled or past its
  // deadline.
  return x->ctx->Done() ? 1 : 0;
}

// The request's header lines for libcurl; the caller frees the list.
curl_slist* HeaderList(const ClientRequest& req) {
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    // An empty value is written as "Name;", libcurl's form for a header sent with no value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // libcurl adds "Expect: 100-continue" to large bodies; peers need not know it.
  return curl_slist_append(headers, "Expect:");
}

// Protocols, redirects, encodings, TLS and the user agent.
void SetTransport(CURL* curl, const ClientOptions& options) {
  // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // An empty string asks for every encoding libcurl supports and has libcurl decode the body.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // HTTP/2 is tried over TLS only, and plain http stays on HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!options.extraCAFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddExtraCAs);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &options.extraCAFile);
  }
  if (!options.userAgent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.userAgent.c_str());
  }
}

// The client's timeouts, shortened to the context's deadline.
void SetTimeouts(CURL* curl, const ClientOptions& options, const Context& ctx) {
  if (options.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (options.connectTimeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
  }
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *dl - std::chrono::steady_clock::now());
    // With 300 ms left and a 5000 ms timeout, the limit becomes 300 ms. A deadline already passed
    // gives 1 ms, since 0 would mean no limit to libcurl.
    long ms = std::max<long>(1, static_cast<long>(left.count()));
    if (options.timeout.count() == 0 || ms < options.timeout.count()) {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
    }
  }
}

void SetMethod(CURL* curl, const ClientRequest& req) {
  // An empty method means GET.
  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !req.body.empty()) {
    // Every method but a bodiless GET sends its body (possibly empty, so
    // that Content-Length: 0 is announced) under its own name. libcurl
    // copies the custom method name.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl does not copy the body. The pointer stays valid because req outlives
    // curl_easy_perform in Stream.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
}

// Head, body and progress callbacks, all reporting to `x`.
void SetCallbacks(CURL* curl, Exchange* x) {
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, x);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, x);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, x);
  // Without this libcurl never calls OnProgress, and a cancelled context would go unnoticed until
  // a timeout.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>()) {}

Result<ClientResponse> Client::Stream(const Context& ctx, const ClientRequest& req,
                                      const HeadFn& onHead, const DataFn& onData) const {
  GlobalInit();
  std::string where = fmt::format("{} {:?}", req.method.empty() ? "GET" : req.method, req.url);
  // A context that is already done fails the call before a handle is taken.
  if (auto e = ctx.Err()) return Fail(Error::Wrap(where, *e));
  CURL* curl = pool_->Take();
  if (!curl) return Fail(Error(where + ": cannot create a transfer"));
  Exchange x{.ctx = &ctx,
             .options = &options_,
             .site = std::nullopt,
             .onHead = &onHead,
             .onData = &onData,
             .head = {},
             .failure = std::nullopt,
             .curl = curl};
  // An unparsable URL leaves site empty, so CheckRedirect refuses every redirect whenever
  // redirects are kept to the site.
  if (auto u = ParseUrl(req.url)) x.site = *u;
  curl_slist* headers = HeaderList(req);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  SetTransport(curl, options_);
  SetTimeouts(curl, options_, ctx);
  SetMethod(curl, req);
  SetCallbacks(curl, &x);
  CURLcode rc = curl_easy_perform(curl);
  // A response with no body never reaches OnData, so its head is delivered here. After a failed
  // transfer it is not delivered.
  Status headStatus = rc == CURLE_OK ? x.DeliverHead() : Status{};
  // The handle is reset before the header list is freed, so it keeps no pointer to the list, to x
  // or to the request body.
  pool_->Give(curl);
  curl_slist_free_all(headers);
  // A callback failure is reported first, because libcurl reports it only as a write or abort
  // error.
  if (x.failure) return Fail(*x.failure);
  if (rc != CURLE_OK) {
    // A cancelled or expired context is reported as such, even when libcurl saw it as a timeout or
    // an abort.
    if (auto e = ctx.Err()) return Fail(Error::Wrap(where, *e));
    // A timeout from the options alone is still marked with kDeadlineExceeded.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(Error::Wrap(where, Error(kDeadlineExceeded, "timeout exceeded")));
    }
    return Fail(Error(fmt::format("{}: {}", where, curl_easy_strerror(rc))));
  }
  if (!headStatus) return Fail(headStatus.error());
  return x.head;
}

Result<ClientResponse> Client::DoPrefix(const Context& ctx, const ClientRequest& req,
                                        size_t limit) const {
  static constexpr Code kEnough{"http.enough"};
  ClientResponse out;
  auto r = Stream(
      ctx, req,
      [&](const ClientResponse& head) -> Status {
        // onHead runs before any chunk arrives, so copying the head here discards no body already
        // read.
        out = head;
        return {};
      },
      [&](std::string_view chunk) -> Status {
        // With a limit of 100 bytes, 90 held and a 30-byte chunk, 10 bytes are taken and the
        // marker error stops the transfer. A limit of 0 stops at the first chunk with an empty
        // body.
        out.body.append(chunk.substr(0, limit - out.body.size()));
        if (out.body.size() >= limit) return Fail(Error(kEnough, "enough"));
        return {};
      });
  // The marker error only means the limit was reached, so the prefix counts as success.
  if (!r && !r.error().Is(kEnough)) return Fail(r.error());
  return out;
}

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& req) const {
  std::string body;
  int64_t cap = options_.maxBody;
  // With no head callback, DeliverHead only records the status.
  auto r = Stream(ctx, req, nullptr, [&](std::string_view chunk) -> Status {
    // A negative maxBody means no cap. A single byte over the cap fails the whole call.
    if (cap >= 0 && static_cast<int64_t>(body.size() + chunk.size()) > cap) {
      return Fail(Error(kBodyTooLarge, "http: response body too large"));
    }
    body.append(chunk);
    return {};
  });
  if (!r) return r;
  // Stream's response carries only the head, so the collected body is put in here.
  r->body = std::move(body);
  return r;
}

}  // namespace base::http
