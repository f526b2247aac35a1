// Calling the bridge as the page does, for the tests of the bridge and of
// the radios behind it.
#pragma once

#include <chrono>
#include <string>

#include "base/json.h"
#include "ble/bridge.h"

namespace ble::fakes {

// One answer of the bridge.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  base::Json json;  // the body, parsed, when it is JSON
};

inline Reply Call(Bridge& b, const std::string& method, const std::string& path,
                  const std::string& body = "", base::Context ctx = base::Context::Background()) {
  base::http::Request req;
  req.method = method;
  req.path = "/api/ble/" + path;
  req.body = body;
  // A stuck long poll ends a failing test instead of hanging it; a poll that
  // runs its full time still ends on its own first.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kPollMax + std::chrono::seconds(5));
  req.ctx = limited;
  base::http::Response res;
  b.ServeHTTP(req, res);
  cancel();
  Reply r{res.status, res.Header("Content-Type"), res.body, {}};
  if (r.contentType.starts_with("application/json")) r.json = base::Json::parse(res.body);
  return r;
}

inline Reply Post(Bridge& b, const std::string& path, const base::Json& body = base::Json::object(),
                  base::Context ctx = base::Context::Background()) {
  return Call(b, "POST", path, body.dump(), ctx);
}

inline Reply Get(Bridge& b, const std::string& path) { return Call(b, "GET", path); }

}  // namespace ble::fakes
