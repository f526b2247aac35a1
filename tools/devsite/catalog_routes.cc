// The plays API and the files its records name.
#include <charconv>

#include "base/file.h"
#include "base/strings.h"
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

// Inserts `bytes` after the first `marker` of `text`, when there is one.
void InsertAfter(std::string& text, std::string_view marker, std::string_view bytes) {
  auto at = text.find(marker);
  if (at != std::string::npos) text.insert(at + marker.size(), bytes);
}

// A listing page that never ends: the plays at `offset` (wrapping around)
// under new ids and slugs, and hasMore always true.
void MakeEndless(base::Json& reply, int64_t offset) {
  int64_t n = offset;
  for (auto& p : reply["plays"]) {
    p["id"] = 50000000 + n;
    p["slug"] = fmt::format("{}-again-{}", p["slug"].get<std::string>(), n);
    n++;
  }
  reply["pagination"]["hasMore"] = true;
}

// The hostile forms of a listing page's text. The deep value is written as
// text: building it as a value would take the site down with it.
void MakeHostile(const Hostile& h, std::string& text, base::http::Response& res) {
  if (h.deepJson > 0) {
    std::string deep = "\"deep\":";
    deep.append(static_cast<size_t>(h.deepJson), '[');
    deep.append(static_cast<size_t>(h.deepJson), ']');
    deep += ',';
    InsertAfter(text, "\"plays\":[{", deep);
  }
  if (h.badUtf8) InsertAfter(text, "\"title\":{\"zh\":\"", "\xff\xfe\xc3");
  if (h.oversize) {
    text = "{\"ok\":true,\"pad\":\"";
    text.append(size_t{70} << 20, 'x');
    text += "\"}\n";
  }
  if (h.trickle) res.Set("X-Devsite-Trickle", "100");
}

// GET /api/plays: a page of the listing, endless or hostile when switched.
void ServeListing(Site& site, const base::http::Request& req, base::http::Response& res) {
  std::string origin = site.Origin();
  Hostile hostile = site.GetHostile();
  int64_t offset = IntOr(req.Query("offset"), 0);
  bool bootstrap = req.Query("bootstrap") == "true";
  bool endless = hostile.endless && !bootstrap;
  int64_t limit = IntOr(req.Query("limit"), 24);
  if (endless) {
    auto reply = site.WithCatalog([&](Catalog& c) {
      int64_t at = offset % std::max<int64_t>(c.Size(), 1);
      return c.Listing(origin, req.Query("tag"), limit, at, bootstrap);
    });
    MakeEndless(reply, offset);
    Json(res, reply);
  } else {
    auto text = site.WithCatalog([&](Catalog& c) {
      return c.ListingText(origin, req.Query("tag"), limit, offset, bootstrap);
    });
    res.Set("Content-Type", "application/json; charset=utf-8");
    res.body = *text;
  }
  MakeHostile(hostile, res.body, res);
}

// GET /api/plays/ID: one play's record.
void ServePlay(Site& site, const base::http::Request& req, base::http::Response& res) {
  int64_t id = IntOr(req.path.substr(std::string("/api/plays/").size()), 0);
  std::string origin = site.Origin();
  auto play = site.WithCatalog([&](Catalog& c) { return c.Play(origin, id); });
  if (play.is_null()) {
    res.status = 404;
    Json(res, base::Json::object({{"ok", false}, {"error", "not found"}}));
    return;
  }
  Json(res, base::Json::object({{"ok", true}, {"play", play}}));
}

// A generated picture in the format its name says.
void ServePicture(const base::http::Request& req, base::http::Response& res) {
  std::string ext = ExtOf(req.path);
  std::string lower = base::AsciiLower(ext);
  res.Set("Content-Type", ContentTypeOf(lower));
  res.body = MakePicture(lower, std::hash<std::string>{}(req.path));
}

// GET /files/firmware/NAME: a play's firmware image.
void ServeFirmware(Site& site, const base::http::Request& req, base::http::Response& res) {
  std::string name = base::BaseName(req.path);
  auto bytes = site.WithCatalog([&](Catalog& c) { return c.FirmwareBytes(name); });
  if (!bytes) {
    res.Text(404, "no such firmware");
    return;
  }
  res.Set("Content-Type", "application/octet-stream");
  res.body = std::move(*bytes);
}

// The play's page on the site, which the application only links to.
void ServePlayPage(const base::http::Request& req, base::http::Response& res) {
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.body = "<!doctype html><title>Play</title><p>Play page " + req.path + "</p>\n";
}

}  // namespace

void RegisterCatalogRoutes(Site& site) {
  // Handlers that read the catalog get the site.
  auto with = [&site](void (*serve)(Site&, const base::http::Request&, base::http::Response&)) {
    return [&site, serve](const base::http::Request& req, base::http::Response& res) {
      serve(site, req, res);
    };
  };
  site.Route("GET", "/api/plays", with(ServeListing));
  site.Route("GET", R"(/api/plays/(\d+))", with(ServePlay));
  site.Route("GET", R"(/uploads/plays/\d+/r\d+/[^/]+)", ServePicture);
  site.Route("GET", R"(/uploads/avatars/[^/]+)", ServePicture);
  site.Route("GET", R"(/files/firmware/[^/]+)", with(ServeFirmware));
  site.Route("GET", R"(/plays/(\d+)/?)", ServePlayPage);
}

}  // namespace devsite
