// The plays API and the files its records name.
#include <charconv>

#include "base/file.h"
#include "devsite/pictures.h"
#include "devsite/site.h"

namespace devsite {
namespace {

int64_t IntOr(const std::string& s, int64_t fallback) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : fallback;
}

std::string ExtOf(const std::string& path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string::npos || dot < slash) return "";
  return path.substr(dot);
}

void Json(base::http::Response& res, const base::Json& v) {
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = base::EncodeJSON(v) + "\n";
}

}  // namespace

void RegisterCatalogRoutes(Site& site) {
  site.Route("GET", "/api/plays",
             [&site](const base::http::Request& req, base::http::Response& res) {
               std::string origin = site.Origin();
               auto reply = site.WithCatalog([&](Catalog& c) {
                 return c.Listing(origin, req.Query("tag"), IntOr(req.Query("limit"), 24),
                                  IntOr(req.Query("offset"), 0), req.Query("bootstrap") == "true");
               });
               Json(res, reply);
             });

  site.Route("GET", R"(/api/plays/(\d+))",
             [&site](const base::http::Request& req, base::http::Response& res) {
               int64_t id = IntOr(req.path.substr(std::string("/api/plays/").size()), 0);
               std::string origin = site.Origin();
               auto play = site.WithCatalog([&](Catalog& c) { return c.Play(origin, id); });
               if (play.is_null()) {
                 res.status = 404;
                 Json(res, base::Json::object({{"ok", false}, {"error", "not found"}}));
                 return;
               }
               Json(res, base::Json::object({{"ok", true}, {"play", play}}));
             });

  auto picture = [](const base::http::Request& req, base::http::Response& res) {
    std::string ext = ExtOf(req.path);
    std::string lower = ext;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    res.Set("Content-Type", ContentTypeOf(lower));
    res.body = MakePicture(lower, std::hash<std::string>{}(req.path));
  };
  site.Route("GET", R"(/uploads/plays/\d+/r\d+/[^/]+)", picture);
  site.Route("GET", R"(/uploads/avatars/[^/]+)", picture);

  site.Route("GET", R"(/files/firmware/[^/]+)",
             [&site](const base::http::Request& req, base::http::Response& res) {
               std::string name = base::BaseName(req.path);
               auto bytes = site.WithCatalog([&](Catalog& c) { return c.FirmwareBytes(name); });
               if (!bytes) {
                 res.Text(404, "no such firmware");
                 return;
               }
               res.Set("Content-Type", "application/octet-stream");
               res.body = std::move(*bytes);
             });

  site.Route("GET", R"(/plays/(\d+)/?)",
             [](const base::http::Request& req, base::http::Response& res) {
               res.Set("Content-Type", "text/html; charset=utf-8");
               res.body = "<!doctype html><title>Play</title><p>Play page " + req.path + "</p>\n";
             });
}

}  // namespace devsite
