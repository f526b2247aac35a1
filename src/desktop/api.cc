// The API routes: the request record, the table under "/api/" (each section
// registers its routes from its own file, *_routes.cc) and the rule that
// turns an operation's failure into the page's code.
#include "core/core.h"
#include "desktop/server.h"

namespace desktop {
namespace {

// Reads an optional boolean: a missing key or null keeps `out`.
base::Status ReadFlag(const base::Json& obj, const char* key, bool& out) {
  // A value of the wrong type fails with ReadField's error.
  return base::ReadField(obj, key, out);
}

// Only space, tab, CR and LF count as blank.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

void ReplyError(Response& res, const base::Error& e) {
  // The page code is derived from the error's code by core::PageCodeOf.
  ReplyFailure(res, core::PageCodeOf(e), e.text());
}

void ReplyStatus(Response& res, const base::Status& status) {
  if (status) {
    ReplyOk(res);
  } else {
    ReplyError(res, status.error());
  }
}

base::Result<ApiRequest> DecodeApiRequest(std::string_view body) {
  ApiRequest r;
  // A blank or "null" body gives the defaults, so routes without parameters accept an empty POST.
  if (Blank(body)) return r;
  ASSIGN_OR_RETURN(base::Json doc, base::DecodeJSON(body));
  if (doc.is_null()) return r;
  if (!doc.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into the request", doc.type_name()));
  }
  // All reads run before the loop, so a bad field does not stop later fields from being read; the
  // first failure in list order is the one returned.
  for (auto s : {
           base::ReadField(doc, "language", r.language),
           base::ReadField(doc, "origin", r.origin),
           base::ReadField(doc, "url", r.url),
           base::ReadField(doc, "dir", r.dir),
           base::ReadField(doc, "mode", r.mode),
           base::ReadField(doc, "slug", r.slug),
           base::ReadField(doc, "port", r.port),
           base::ReadField(doc, "target", r.target),
           base::ReadField(doc, "variant", r.variant),
           base::ReadField(doc, "path", r.path),
           base::ReadField(doc, "sn", r.sn),
           base::ReadField(doc, "slugs", r.slugs),
           ReadFlag(doc, "fullBackup", r.fullBackup),
           ReadFlag(doc, "allowIdVault", r.allowIdVault),
           ReadFlag(doc, "allowRelocatorV2", r.allowRelocatorV2),
       }) {
    if (!s) return base::Fail(s.error());
  }
  return r;
}

void Server::HandleRecord(const std::string& path, RecordRoute route) {
  HandlePost(path, [route = std::move(route)](const Request& req, Response& res) {
    // A body that cannot be decoded is answered with kRequest, and the route never runs.
    auto rec = DecodeApiRequest(req.body);
    if (!rec) {
      ReplyFailure(res, core::kRequest, rec.error().text());
      return;
    }
    route(*rec, req, res);
  });
}

void Server::RegisterRoutes() {
  // The state snapshot is read without a decoded request record, so it is a GET rather than a
  // record route.
  HandleGet("/api/state",
            [this](const Request&, Response& res) { Reply(res, 200, StateSnapshot()); });
  RegisterSettingsRoutes();
  RegisterLibraryRoutes();
  RegisterCommunityRoutes();
  RegisterDeviceRoutes();
  RegisterBackupRoutes();
  RegisterDesktopRoutes();
}

}  // namespace desktop
