// Test support: the real application started headless, and calls to it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/http.h"
#include "base/json.h"
#include "support/process.h"

namespace testsupport {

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
