// Test support: the real application started headless, and calls to it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/http.h"
#include "base/json.h"
#include "support/process.h"

namespace testsupport {

// A JSON body, or null when it does not decode.
base::Json DecodeOrNull(const std::string& body);

// The substitute community site as its own process; its fault and hostile
// switches change through its control route.
class RunningSite {
 public:
  explicit RunningSite(int plays = 8);
  const std::string& origin() const { return origin_; }
  // Posts `command` to the control route; throws when the site refuses it.
  void Control(const base::Json& command);

 private:
  Process process_;
  std::string origin_;
};

class RunningApp {
 public:
  // Starts `kestrel -headless -state-dir <stateDir>` plus `extraArgs`, waits
  // for the banner and reads the token from the page.
  RunningApp(const std::string& stateDir, const std::vector<std::string>& extraArgs = {},
             const std::map<std::string, std::string>& env = {});

  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT/"
  const std::string& banner() const { return banner_; }
  const std::string& token() const { return token_; }
  Process& process() { return *process_; }

  // A request to the application; `path` starts with "/".
  base::http::ClientResponse Get(const std::string& path, base::http::Headers headers = {});
  base::http::ClientResponse Send(const std::string& method, const std::string& path,
                                  const std::string& body = "", base::http::Headers headers = {});
  // API calls with the token.
  base::http::ClientResponse ApiGet(const std::string& path);
  base::http::ClientResponse ApiPost(const std::string& path, const std::string& body = "");
  base::Json ApiJSON(const std::string& path);

 private:
  std::unique_ptr<Process> process_;
  std::string banner_, url_, token_;
};

}  // namespace testsupport
