/*
 * Parses the site's JSON replies into RemotePlay and ListResponse records, with small readers for
 * nested texts, firmware, author profiles and discovery entries. Fields are read in a fixed order,
 * and the first failure is returned with its message. Absent or null nested objects leave their
 * defaults in place. Installable decides from the parsed firmware whether a play can be
 * downloaded.
 */
#include "syncer/remote.h"

namespace syncer {
namespace {

using base::Json;

base::Status ReadText(const Json& obj, const char* key, library::Text& out) {
  auto it = obj.find(key);
  // Missing or null leaves out unchanged. A bad value is reported with the field name wrapped
  // around the text error.
  if (it == obj.end() || it->is_null()) return {};
  auto t = library::TextFromJson(*it);
  if (!t) return base::Fail(base::Error::Wrap(key, t.error()));
  out = *t;
  return {};
}

base::Result<RemoteFirmware> FirmwareFromJson(const Json& v) {
  if (!v.is_object()) return base::Fail("json: firmware is not an object");
  RemoteFirmware f;
  // Each read is checked in turn, and the first failure returns at once.
  RETURN_IF_FAILED(base::ReadField(v, "available", f.available));
  RETURN_IF_FAILED(base::ReadField(v, "size", f.size));
  RETURN_IF_FAILED(base::ReadField(v, "sha256", f.sha256));
  RETURN_IF_FAILED(base::ReadField(v, "url", f.url));
  RETURN_IF_FAILED(base::ReadField(v, "format", f.format));
  return f;
}

base::Result<AuthorProfile> ProfileFromJson(const Json& v) {
  if (!v.is_object()) return base::Fail("json: authorProfile is not an object");
  AuthorProfile a;
  RETURN_IF_FAILED(base::ReadField(v, "name", a.name));
  RETURN_IF_FAILED(base::ReadField(v, "isOfficial", a.isOfficial));
  RETURN_IF_FAILED(base::ReadField(v, "avatarUrl", a.avatarUrl));
  return a;
}

// Entries are appended without clearing out. On a failure part way through, out keeps the entries
// already read.
base::Status ReadEntries(const Json& obj, const char* key, std::vector<DiscoveryEntry>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(base::Errorf("json: field {} is not a list", key));
  for (const auto& item : *it) {
    // Every element must be an object; one bad element fails the whole list.
    if (!item.is_object())
      return base::Fail(base::Errorf("json: field {} holds a non-object", key));
    DiscoveryEntry e;
    RETURN_IF_FAILED(base::ReadField(item, "key", e.key));
    RETURN_IF_FAILED(ReadText(item, "name", e.name));
    RETURN_IF_FAILED(base::ReadField(item, "enabled", e.enabled));
    RETURN_IF_FAILED(base::ReadField(item, "visible", e.visible));
    out.push_back(std::move(e));
  }
  return {};
}

}  // namespace

// Takes v by value so it can be moved into p.raw at the end.
base::Result<RemotePlay> RemotePlayFromJson(Json v) {
  RemotePlay p;
  // A null record gives a default play with an empty slug, which BuildIndex then skips.
  if (v.is_null()) return p;
  if (!v.is_object()) return base::Fail("json: play is not an object");
  RETURN_IF_FAILED(base::ReadField(v, "id", p.id));
  RETURN_IF_FAILED(base::ReadField(v, "slug", p.slug));
  RETURN_IF_FAILED(base::ReadField(v, "source", p.source));
  RETURN_IF_FAILED(base::ReadField(v, "revisionId", p.revisionId));
  RETURN_IF_FAILED(ReadText(v, "title", p.title));
  RETURN_IF_FAILED(ReadText(v, "description", p.description));
  RETURN_IF_FAILED(ReadText(v, "instructions", p.instructions));
  RETURN_IF_FAILED(ReadText(v, "changelog", p.changelog));
  RETURN_IF_FAILED(base::ReadField(v, "categoryKey", p.categoryKey));
  RETURN_IF_FAILED(base::ReadField(v, "category", p.category));
  RETURN_IF_FAILED(base::ReadField(v, "tags", p.tags));
  RETURN_IF_FAILED(base::ReadField(v, "supportedDevices", p.supportedDevices));
  RETURN_IF_FAILED(base::ReadField(v, "motionOnly", p.motionOnly));
  RETURN_IF_FAILED(base::ReadField(v, "mustPlay", p.mustPlay));
  RETURN_IF_FAILED(base::ReadField(v, "multiDevice", p.multiDevice));
  RETURN_IF_FAILED(base::ReadField(v, "childFriendly", p.childFriendly));
  RETURN_IF_FAILED(base::ReadField(v, "isOfficial", p.isOfficial));
  RETURN_IF_FAILED(base::ReadField(v, "author", p.author));
  if (auto it = v.find("authorProfile"); it != v.end() && !it->is_null()) {
    // Set only for a non-null authorProfile, and a malformed one fails the whole play.
    ASSIGN_OR_RETURN(p.authorProfile, ProfileFromJson(*it));
  }
  RETURN_IF_FAILED(base::ReadField(v, "image", p.image));
  RETURN_IF_FAILED(base::ReadField(v, "thumbnail", p.thumbnail));
  RETURN_IF_FAILED(base::ReadField(v, "images", p.images));
  RETURN_IF_FAILED(base::ReadField(v, "publishedAt", p.publishedAt));
  if (auto it = v.find("updatedAt"); it != v.end() && !it->is_null()) {
    std::string s;
    // updatedAt stays empty unless present and non-null, but a non-string value still fails.
    RETURN_IF_FAILED(base::ReadField(v, "updatedAt", s));
    p.updatedAt = s;
  }
  RETURN_IF_FAILED(base::ReadField(v, "downloads", p.downloads));
  RETURN_IF_FAILED(base::ReadField(v, "hearts", p.hearts));
  RETURN_IF_FAILED(base::ReadField(v, "favorites", p.favorites));
  RETURN_IF_FAILED(base::ReadField(v, "commentCount", p.commentCount));
  RETURN_IF_FAILED(base::ReadField(v, "views", p.views));
  RETURN_IF_FAILED(base::ReadField(v, "downloadUrl", p.downloadUrl));
  if (auto it = v.find("firmware"); it != v.end() && !it->is_null()) {
    ASSIGN_OR_RETURN(p.firmware, FirmwareFromJson(*it));
  }
  // Moved last, since every field above is read from v first.
  p.raw = std::move(v);
  return p;
}

base::Result<ListResponse> ListResponseFromJson(Json v) {
  if (!v.is_object()) return base::Fail("json: listing reply is not an object");
  ListResponse r;
  RETURN_IF_FAILED(base::ReadField(v, "ok", r.ok));
  if (auto it = v.find("plays"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("json: field plays is not a list");
    r.plays.reserve(it->size());
    // Each element is moved into RemotePlayFromJson, so one bad play fails the whole reply.
    for (auto& item : *it) {
      ASSIGN_OR_RETURN(auto p, RemotePlayFromJson(std::move(item)));
      r.plays.push_back(std::move(p));
    }
  }
  if (auto it = v.find("pagination"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: field pagination is not an object");
    RETURN_IF_FAILED(base::ReadField(*it, "total", r.total));
    RETURN_IF_FAILED(base::ReadField(*it, "hasMore", r.hasMore));
  }
  if (auto it = v.find("deviceCounts"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: field deviceCounts is not an object");
    for (auto kv = it->begin(); kv != it->end(); ++kv) {
      // Signed and unsigned JSON integers are accepted; floats and strings are refused.
      if (!kv->is_number_integer() && !kv->is_number_unsigned()) {
        return base::Fail("json: field deviceCounts holds a non-integer");
      }
      r.deviceCounts[kv.key()] = kv->get<int64_t>();
    }
  }
  RETURN_IF_FAILED(ReadEntries(v, "discoveryTags", r.discoveryTags));
  RETURN_IF_FAILED(ReadEntries(v, "discoveryTabs", r.discoveryTabs));
  RETURN_IF_FAILED(base::ReadField(v, "taxonomyVersion", r.taxonomyVersion));
  if (auto it = v.find("bootstrap"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: field bootstrap is not an object");
    // Only the id of each recommendation is kept, in reply order.
    if (auto rec = it->find("recommendations"); rec != it->end() && !rec->is_null()) {
      if (!rec->is_array()) return base::Fail("json: field recommendations is not a list");
      for (const auto& item : *rec) {
        if (!item.is_object()) return base::Fail("json: recommendation is not an object");
        int64_t id = 0;
        RETURN_IF_FAILED(base::ReadField(item, "id", id));
        r.recommendations.push_back(id);
      }
    }
  }
  return r;
}

bool Installable(const RemotePlay& p) {
  // An empty format is taken as the merged format. A play also needs an available firmware with a
  // URL.
  return p.firmware && p.firmware->available && !p.firmware->url.empty() &&
         (p.firmware->format.empty() || p.firmware->format == kMergedFormat);
}

}  // namespace syncer
