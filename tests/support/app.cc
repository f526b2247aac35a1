/*
 * Starts and talks to two processes for tests. RunningSite runs the substitute site and posts
 * control commands to it. RunningApp runs the headless application, takes its URL from the first
 * output line and reads a token from the home page. Every request goes through Send; ApiGet,
 * ApiPost and ApiJSON add the token header. Failure to start, reach or decode throws
 * std::runtime_error instead of returning an error.
 */
#include "support/app.h"

#include <stdexcept>

namespace testsupport {

base::Json DecodeOrNull(const std::string& body) {
  auto j = base::DecodeJSON(body);
  return j ? *j : base::Json();
}

RunningSite::RunningSite(int plays)
    : process_({Bin("kestrel-devsite"), "-plays", std::to_string(plays)}) {
  // The site prints its origin as its first output line; an empty line after 10 s means it never
  // came up.
  origin_ = process_.FirstLine(std::chrono::seconds(10));
  if (origin_.empty()) throw std::runtime_error("no site origin; stderr: " + process_.Stderr());
}

void RunningSite::Control(const base::Json& command) {
  base::http::Client http;
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = origin_ + "/__control";
  req.body = base::EncodeJSON(command);
  auto r = http.Do(base::Context::Background(), req);
  if (!r || r->status != 200) {
    throw std::runtime_error("site control: " + (r ? r->body : r.error().text()));
  }
}

RunningApp::RunningApp(const std::string& stateDir, const std::vector<std::string>& extraArgs,
                       const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {BinDir() + "/kestrel", "-headless", "-state-dir", stateDir};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<Process>(argv, env);
  banner_ = process_->FirstLine(std::chrono::seconds(20));
  auto at = banner_.find("http://");
  if (at == std::string::npos) {
    throw std::runtime_error("no banner; stderr: " + process_->Stderr());
  }
  url_ = banner_.substr(at);
  auto page = Get("/");
  const std::string marker = "name=\"plays-token\" content=\"";
  auto pos = page.body.find(marker);
  if (pos == std::string::npos) throw std::runtime_error("no token in the page");
  // The token is taken as the 48 characters after the marker; the closing quote is not checked.
  token_ = page.body.substr(pos + marker.size(), 48);
}

base::http::ClientResponse RunningApp::Send(const std::string& method, const std::string& path,
                                            const std::string& body, base::http::Headers headers) {
  base::http::ClientOptions opt;
  opt.timeout = std::chrono::seconds(60);
  base::http::Client client(opt);
  base::http::ClientRequest req;
  req.method = method;
  req.url = url_.substr(0, url_.size() - 1) + path;
  req.headers = std::move(headers);
  req.body = body;
  auto r = client.Do(base::Context::Background(), req);
  // Only transport failures throw; every HTTP status, error statuses included, goes back to the
  // caller.
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

base::http::ClientResponse RunningApp::Get(const std::string& path, base::http::Headers headers) {
  return Send("GET", path, "", std::move(headers));
}

base::http::ClientResponse RunningApp::ApiGet(const std::string& path) {
  return Send("GET", path, "", {{"X-Plays-Token", token_}});
}

base::http::ClientResponse RunningApp::ApiPost(const std::string& path, const std::string& body) {
  return Send("POST", path, body,
              {{"X-Plays-Token", token_}, {"Content-Type", "application/json"}});
}

base::Json RunningApp::ApiJSON(const std::string& path) {
  auto r = ApiGet(path);
  auto j = base::DecodeJSON(r.body);
  if (!j) throw std::runtime_error("not JSON: " + r.body);
  return *j;
}

}  // namespace testsupport
