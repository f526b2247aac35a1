// Inside the bridge (this package only): how its failures are coded, shared
// by the operations (bridge.cc) and the page's routes (bridge_http.cc).
#pragma once

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace ble {

// A failure with one of the bridge's codes whose text is the cause's text.
base::Error Coded(base::Code code, const base::Error& cause);

// The outermost of the bridge's own codes in `err`, or an empty Code.
base::Code BridgeCodeOf(const base::Error& err);

// A 200 answer with `body` as JSON.
void ReplyJson(base::http::Response& res, const base::Json& body);

}  // namespace ble
