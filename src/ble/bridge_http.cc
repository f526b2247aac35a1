// The bridge's face to the page: routes under "/api/ble/", request bodies
// and the JSON answers.
#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "ble/bridge.h"
#include "ble/bridge_internal.h"

namespace ble {

using base::Error;
using base::Fail;
using base::Json;

// "services" is always an array, [] when the advert lists none.
Json AdvertJson(const Advert& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["rssi"] = a.rssi;
  j["services"] = Json::array();
  for (const auto& s : a.services) j["services"].push_back(s);
  return j;
}

// Data is sent as Base64 because notification bytes need not be valid text. The characteristic
// travels under the key "char".
Json EventJson(const Notification& e) {
  Json j = Json::object();
  j["seq"] = e.seq;
  j["service"] = e.service;
  j["char"] = e.chr;
  j["data"] = base::Base64Encode(e.data);
  return j;
}

base::Result<BridgeRequest> DecodeBridgeRequest(std::string_view body) {
  BridgeRequest r;
  // A body longer than kMaxBody is parsed only up to its first kMaxBody bytes.
  body = body.substr(0, kMaxBody);
  // A blank body, like JSON null below, gives the all-zero request, so a POST with no body acts
  // like {}.
  if (base::Trim(body, " \t\r\n").empty()) return r;
  auto j = base::DecodeJSON(body);
  if (!j) return Fail(Coded(base::kRequest, j.error()));
  if (j->is_null()) return r;
  if (!j->is_object()) return Fail(Error(base::kRequest, "request body is not a JSON object"));
  // Every field is read before any check. The first failure in this list order decides the error
  // text, and every failure is coded as a bad request.
  base::Status checks[] = {
      base::ReadField(*j, "seconds", r.seconds), base::ReadField(*j, "id", r.id),
      base::ReadField(*j, "conn", r.conn),       base::ReadField(*j, "service", r.service),
      base::ReadField(*j, "char", r.chr),        base::ReadField(*j, "data", r.data),
      base::ReadField(*j, "after", r.after),     base::ReadField(*j, "wait", r.wait),
  };
  for (const auto& st : checks) {
    if (!st) return Fail(Coded(base::kRequest, st.error()));
  }
  // Lower-casing lets the page send UUIDs in either case and still match what the bridge stores
  // and reports.
  r.service = base::AsciiLower(r.service);
  r.chr = base::AsciiLower(r.chr);
  return r;
}

void ReplyJson(base::http::Response& res, const Json& body) {
  res.status = 200;
  res.Set("Content-Type", "application/json; charset=utf-8");
  // Every JSON answer ends in a newline.
  res.body = base::EncodeJSON(body) + "\n";
}

namespace {

// The status is set after ReplyJson, which writes 200. An error carrying none of the codes
// BridgeCodeOf recognises is reported as ble_gatt.
void ReplyError(base::http::Response& res, const Error& err) {
  base::Code code = BridgeCodeOf(err);
  Json body = Json::object();
  body["code"] = (code.empty() ? kCodeGatt : code).name();
  body["error"] = err.text();
  ReplyJson(res, body);
  res.status = 400;
}

Json Ok() { return Json{{"ok", true}}; }

Json ListJson(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

Json ConnectedJson(const Bridge::Connected& c) {
  Json j = Json::object();
  j["conn"] = c.conn;
  j["name"] = c.name;
  j["mtu"] = c.mtu;
  j["services"] = ListJson(c.services);
  return j;
}

Json PolledJson(const Bridge::Polled& polled) {
  Json events = Json::array();
  for (const auto& e : polled.events) events.push_back(EventJson(e));
  Json j = Json::object();
  j["events"] = std::move(events);
  j["connected"] = polled.connected;
  return j;
}

}  // namespace

void Bridge::ServeDevices(base::http::Response& res) {
  Json list = Json::array();
  for (const auto& a : List()) list.push_back(AdvertJson(a));
  Json j = Json::object();
  j["scanning"] = Scanning();
  j["devices"] = std::move(list);
  ReplyJson(res, j);
}

void Bridge::ServeHTTP(const base::http::Request& req, base::http::Response& res) {
  std::string path = req.path;
  // 9 is the length of "/api/ble/"; a path without that prefix is matched as it stands.
  if (path.starts_with("/api/ble/")) path.erase(0, 9);
  if (req.method == "GET") {
    if (path == "state") return ServeState(res);
    if (path == "devices") return ServeDevices(res);
    return res.Text(404, "404 page not found");
  }
  if (req.method == "POST") return ServePost(path, req, res);
  res.Text(405, "Method not allowed");
}

void Bridge::ServePost(const std::string& path, const base::http::Request& req,
                       base::http::Response& res) {
  // The path is checked before the body, so an unknown POST path gets 404 even with a malformed
  // body.
  static const std::vector<std::string> kPaths = {"scan",  "scan/stop", "connect", "read",
                                                  "write", "subscribe", "events",  "close"};
  if (std::find(kPaths.begin(), kPaths.end(), path) == kPaths.end()) {
    return res.Text(404, "404 page not found");
  }
  // Every route decodes the body, so even scan/stop and close refuse a malformed one with 400.
  auto r = DecodeBridgeRequest(req.body);
  if (!r) return ReplyError(res, r.error());

  auto answer = [&res](const base::Status& st) {
    if (!st) return ReplyError(res, st.error());
    ReplyJson(res, Ok());
  };
  if (path == "scan") return answer(StartScan(r->seconds));
  if (path == "scan/stop") {
    StopScan();
    return ReplyJson(res, Ok());
  }
  if (path == "connect") {
    auto c = Connect(req.ctx, r->id);
    if (!c) return ReplyError(res, c.error());
    return ReplyJson(res, ConnectedJson(*c));
  }
  if (path == "read") {
    auto data = Read(r->conn, r->service, r->chr);
    if (!data) return ReplyError(res, data.error());
    return ReplyJson(res, Json{{"data", base::Base64Encode(*data)}});
  }
  if (path == "write") return answer(Write(r->conn, r->service, r->chr, r->data));
  if (path == "subscribe") return answer(Subscribe(r->conn, r->service, r->chr));
  if (path == "events") {
    auto polled = Events(req.ctx, r->conn, r->after, r->wait);
    // Events fails only when the request's context has ended, so no JSON error is built.
    if (!polled) return res.Text(503, "request ended");  // nobody is listening any more
    return ReplyJson(res, PolledJson(*polled));
  }
  // Only "close" is left here after the path check above; a conn of 0 closes the current
  // connection.
  CloseConn(r->conn);  // "close"
  ReplyJson(res, Ok());
}

}  // namespace ble
