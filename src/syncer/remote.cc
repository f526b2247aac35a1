#include "syncer/remote.h"

namespace syncer {
namespace {

using base::Json;

#define TRY(expr)                    \
  do {                               \
    if (auto r_ = (expr); !r_) {     \
      return base::Fail(r_.error()); \
    }                                \
  } while (0)

base::Status ReadText(const Json& obj, const char* key, library::Text& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto t = library::TextFromJson(*it);
  if (!t) return base::Fail(base::Error::Wrap(key, t.error()));
  out = *t;
  return {};
}

base::Result<RemoteFirmware> FirmwareFromJson(const Json& v) {
  if (!v.is_object()) return base::Fail("json: firmware is not an object");
  RemoteFirmware f;
  TRY(base::ReadField(v, "available", f.available));
  TRY(base::ReadField(v, "size", f.size));
  TRY(base::ReadField(v, "sha256", f.sha256));
  TRY(base::ReadField(v, "url", f.url));
  TRY(base::ReadField(v, "format", f.format));
  return f;
}

base::Result<AuthorProfile> ProfileFromJson(const Json& v) {
  if (!v.is_object()) return base::Fail("json: authorProfile is not an object");
  AuthorProfile a;
  TRY(base::ReadField(v, "name", a.name));
  TRY(base::ReadField(v, "isOfficial", a.isOfficial));
  TRY(base::ReadField(v, "avatarUrl", a.avatarUrl));
  return a;
}

base::Status ReadEntries(const Json& obj, const char* key, std::vector<DiscoveryEntry>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(base::Errorf("json: field {} is not a list", key));
  for (const auto& item : *it) {
    if (!item.is_object())
      return base::Fail(base::Errorf("json: field {} holds a non-object", key));
    DiscoveryEntry e;
    TRY(base::ReadField(item, "key", e.key));
    TRY(ReadText(item, "name", e.name));
    TRY(base::ReadField(item, "enabled", e.enabled));
    TRY(base::ReadField(item, "visible", e.visible));
    out.push_back(std::move(e));
  }
  return {};
}

}  // namespace

base::Result<RemotePlay> RemotePlayFromJson(const Json& v) {
  RemotePlay p;
  p.raw = v;
  if (v.is_null()) return p;
  if (!v.is_object()) return base::Fail("json: play is not an object");
  TRY(base::ReadField(v, "id", p.id));
  TRY(base::ReadField(v, "slug", p.slug));
  TRY(base::ReadField(v, "source", p.source));
  TRY(base::ReadField(v, "revisionId", p.revisionId));
  TRY(ReadText(v, "title", p.title));
  TRY(ReadText(v, "description", p.description));
  TRY(ReadText(v, "instructions", p.instructions));
  TRY(ReadText(v, "changelog", p.changelog));
  TRY(base::ReadField(v, "categoryKey", p.categoryKey));
  TRY(base::ReadField(v, "category", p.category));
  TRY(base::ReadField(v, "tags", p.tags));
  TRY(base::ReadField(v, "supportedDevices", p.supportedDevices));
  TRY(base::ReadField(v, "motionOnly", p.motionOnly));
  TRY(base::ReadField(v, "mustPlay", p.mustPlay));
  TRY(base::ReadField(v, "multiDevice", p.multiDevice));
  TRY(base::ReadField(v, "childFriendly", p.childFriendly));
  TRY(base::ReadField(v, "isOfficial", p.isOfficial));
  TRY(base::ReadField(v, "author", p.author));
  if (auto it = v.find("authorProfile"); it != v.end() && !it->is_null()) {
    auto a = ProfileFromJson(*it);
    if (!a) return base::Fail(a.error());
    p.authorProfile = *a;
  }
  TRY(base::ReadField(v, "image", p.image));
  TRY(base::ReadField(v, "thumbnail", p.thumbnail));
  TRY(base::ReadField(v, "images", p.images));
  TRY(base::ReadField(v, "publishedAt", p.publishedAt));
  if (auto it = v.find("updatedAt"); it != v.end() && !it->is_null()) {
    std::string s;
    TRY(base::ReadField(v, "updatedAt", s));
    p.updatedAt = s;
  }
  TRY(base::ReadField(v, "downloads", p.downloads));
  TRY(base::ReadField(v, "hearts", p.hearts));
  TRY(base::ReadField(v, "favorites", p.favorites));
  TRY(base::ReadField(v, "commentCount", p.commentCount));
  TRY(base::ReadField(v, "views", p.views));
  TRY(base::ReadField(v, "downloadUrl", p.downloadUrl));
  if (auto it = v.find("firmware"); it != v.end() && !it->is_null()) {
    auto f = FirmwareFromJson(*it);
    if (!f) return base::Fail(f.error());
    p.firmware = *f;
  }
  return p;
}

base::Result<ListResponse> ListResponseFromJson(const Json& v) {
  if (!v.is_object()) return base::Fail("json: listing reply is not an object");
  ListResponse r;
  TRY(base::ReadField(v, "ok", r.ok));
  if (auto it = v.find("plays"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("json: field plays is not a list");
    r.plays.reserve(it->size());
    for (const auto& item : *it) {
      auto p = RemotePlayFromJson(item);
      if (!p) return base::Fail(p.error());
      r.plays.push_back(std::move(*p));
    }
  }
  if (auto it = v.find("pagination"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: field pagination is not an object");
    TRY(base::ReadField(*it, "total", r.total));
    TRY(base::ReadField(*it, "hasMore", r.hasMore));
  }
  if (auto it = v.find("deviceCounts"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: field deviceCounts is not an object");
    for (auto kv = it->begin(); kv != it->end(); ++kv) {
      if (!kv->is_number_integer() && !kv->is_number_unsigned()) {
        return base::Fail("json: field deviceCounts holds a non-integer");
      }
      r.deviceCounts[kv.key()] = kv->get<int64_t>();
    }
  }
  TRY(ReadEntries(v, "discoveryTags", r.discoveryTags));
  TRY(ReadEntries(v, "discoveryTabs", r.discoveryTabs));
  TRY(base::ReadField(v, "taxonomyVersion", r.taxonomyVersion));
  if (auto it = v.find("bootstrap"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: field bootstrap is not an object");
    if (auto rec = it->find("recommendations"); rec != it->end() && !rec->is_null()) {
      if (!rec->is_array()) return base::Fail("json: field recommendations is not a list");
      for (const auto& item : *rec) {
        if (!item.is_object()) return base::Fail("json: recommendation is not an object");
        int64_t id = 0;
        TRY(base::ReadField(item, "id", id));
        r.recommendations.push_back(id);
      }
    }
  }
  return r;
}

bool Installable(const RemotePlay& p) {
  return p.firmware && p.firmware->available && !p.firmware->url.empty() &&
         (p.firmware->format.empty() || p.firmware->format == kMergedFormat);
}

#undef TRY

}  // namespace syncer
