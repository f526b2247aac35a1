#include "library/index.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace library {
namespace {

using base::Json;

Json IntList(const std::vector<int64_t>& v) {
  Json out = Json::array();
  for (int64_t x : v) out.push_back(x);
  return out;
}

Json StringList(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

template <typename T>
Json List(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& x : v) out.push_back(ToJson(x));
  return out;
}

// Reads an object field with `decode`; a missing key or null keeps `out`.
template <typename T, typename F>
base::Status ReadObject(const Json& obj, const char* key, T& out, F decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto r = decode(*it);
  if (!r) return base::Fail(base::Error::Wrap(key, r.error()));
  out = std::move(*r);
  return {};
}

template <typename T, typename F>
base::Status ReadList(const Json& obj, const char* key, std::vector<T>& out, F decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(base::Errorf("json: field {} is not a list", key));
  std::vector<T> v;
  for (const auto& item : *it) {
    auto r = decode(item);
    if (!r) return base::Fail(base::Error::Wrap(key, r.error()));
    v.push_back(std::move(*r));
  }
  out = std::move(v);
  return {};
}

base::Status ReadIntList(const Json& obj, const char* key, std::vector<int64_t>& out) {
  return ReadList(obj, key, out, [key](const Json& item) -> base::Result<int64_t> {
    if (!item.is_number_integer() && !item.is_number_unsigned()) {
      return base::Fail(base::Errorf("json: field {} holds a non-integer", key));
    }
    return item.get<int64_t>();
  });
}

base::Status RequireObject(const Json& v) {
  if (!v.is_object()) return base::Fail("json: value is not an object");
  return {};
}

base::Result<Author> AuthorFromJson(const Json& v) {
  RETURN_IF_FAILED(RequireObject(v));
  Author a;
  RETURN_IF_FAILED(base::ReadField(v, "name", a.name));
  RETURN_IF_FAILED(base::ReadField(v, "avatar", a.avatar));
  RETURN_IF_FAILED(base::ReadField(v, "official", a.official));
  return a;
}

base::Result<Firmware> FirmwareFromJson(const Json& v) {
  RETURN_IF_FAILED(RequireObject(v));
  Firmware f;
  RETURN_IF_FAILED(base::ReadField(v, "size", f.size));
  RETURN_IF_FAILED(base::ReadField(v, "sha256", f.sha256));
  RETURN_IF_FAILED(base::ReadField(v, "format", f.format));
  return f;
}

base::Result<Category> CategoryFromJson(const Json& v) {
  RETURN_IF_FAILED(RequireObject(v));
  Category c;
  RETURN_IF_FAILED(base::ReadField(v, "key", c.key));
  RETURN_IF_FAILED(base::ReadField(v, "icon", c.icon));
  RETURN_IF_FAILED(ReadObject(v, "name", c.name, TextFromJson));
  RETURN_IF_FAILED(base::ReadField(v, "count", c.count));
  return c;
}

base::Result<Topic> TopicFromJson(const Json& v) {
  RETURN_IF_FAILED(RequireObject(v));
  Topic t;
  RETURN_IF_FAILED(base::ReadField(v, "key", t.key));
  RETURN_IF_FAILED(base::ReadField(v, "tag", t.tag));
  RETURN_IF_FAILED(ReadObject(v, "name", t.name, TextFromJson));
  RETURN_IF_FAILED(ReadIntList(v, "ids", t.ids));
  return t;
}

}  // namespace

Json ToJson(const Text& t) {
  Json j = Json::object();
  j["zh"] = t.zh;
  j["en"] = t.en;
  return j;
}

Json ToJson(const Author& a) {
  Json j = Json::object();
  j["name"] = a.name;
  if (!a.avatar.empty()) j["avatar"] = a.avatar;
  if (a.official) j["official"] = true;
  return j;
}

Json ToJson(const Firmware& f) {
  Json j = Json::object();
  j["size"] = f.size;
  j["sha256"] = f.sha256;
  j["format"] = f.format;
  return j;
}

Json ToJson(const Category& c) {
  Json j = Json::object();
  j["key"] = c.key;
  j["icon"] = c.icon;
  j["name"] = ToJson(c.name);
  j["count"] = c.count;
  return j;
}

Json ToJson(const Topic& t) {
  Json j = Json::object();
  j["key"] = t.key;
  j["tag"] = t.tag;
  j["name"] = ToJson(t.name);
  j["ids"] = IntList(t.ids);
  return j;
}

Json ToJson(const Play& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["slug"] = p.slug;
  j["source"] = p.source;
  j["revisionId"] = p.revisionId;
  j["title"] = ToJson(p.title);
  j["description"] = ToJson(p.description);
  j["instructions"] = ToJson(p.instructions);
  j["changelog"] = ToJson(p.changelog);
  j["category"] = p.category;
  j["tags"] = StringList(p.tags);
  if (!p.supportedDevices.empty()) j["supportedDevices"] = StringList(p.supportedDevices);
  if (p.motionOnly) j["motionOnly"] = true;
  j["mustPlay"] = p.mustPlay;
  j["multiDevice"] = p.multiDevice;
  j["childFriendly"] = p.childFriendly;
  j["official"] = p.official;
  j["author"] = ToJson(p.author);
  j["publishedAt"] = p.publishedAt;
  if (!p.updatedAt.empty()) j["updatedAt"] = p.updatedAt;
  j["downloads"] = p.downloads;
  j["hearts"] = p.hearts;
  j["favorites"] = p.favorites;
  j["comments"] = p.comments;
  j["views"] = p.views;
  if (!p.cover.empty()) j["cover"] = p.cover;
  if (!p.thumb.empty()) j["thumb"] = p.thumb;
  j["gallery"] = StringList(p.gallery);
  j["firmware"] = ToJson(p.firmware);
  j["ready"] = p.ready;
  j["downloadable"] = p.downloadable;
  if (p.removed) j["removed"] = true;
  return j;
}

namespace {

// Every field of the index but its plays.
Json HeadJson(const Index& idx) {
  Json j = Json::object();
  j["version"] = idx.version;
  j["origin"] = idx.origin;
  j["syncedAt"] = base::FormatRFC3339(idx.syncedAt, true);
  j["complete"] = idx.complete;
  if (!idx.taxonomy.empty()) j["taxonomy"] = idx.taxonomy;
  j["categories"] = List(idx.categories);
  if (!idx.deviceCounts.empty()) {
    Json counts = Json::object();
    for (const auto& [k, v] : idx.deviceCounts) counts[k] = v;  // std::map: byte order
    j["deviceCounts"] = std::move(counts);
  }
  j["topics"] = List(idx.topics);
  j["recommendations"] = IntList(idx.recommendations);
  return j;
}

// The plays [first, last) as they stand in the "plays" array of the indented
// index, each after its separator. An encoded value has no raw line break
// inside a string, so a play encoded on its own is set to its depth by
// indenting every line after the first.
std::string EncodePlays(const std::vector<Play>& plays, size_t first, size_t last) {
  constexpr std::string_view kBreak = "\n    ";
  std::string out;
  for (size_t i = first; i < last; i++) {
    if (i > 0) out += ',';
    out += kBreak;
    std::string text = base::EncodeJSON(ToJson(plays[i]), 2);
    for (size_t at = 0;;) {
      size_t nl = text.find('\n', at);
      out.append(text, at, nl == std::string::npos ? std::string::npos : nl - at);
      if (nl == std::string::npos) break;
      out += kBreak;
      at = nl + 1;
    }
  }
  return out;
}

}  // namespace

Json ToJson(const Index& idx) {
  Json j = HeadJson(idx);
  j["plays"] = List(idx.plays);
  return j;
}

std::string EncodeIndex(const Index& idx) {
  Json head = HeadJson(idx);
  head["plays"] = Json::array();
  std::string text = base::EncodeJSON(head, 2);
  constexpr std::string_view kEmptyTail = "[]\n}";
  if (idx.plays.empty() || !text.ends_with(kEmptyTail)) return text;
  text.resize(text.size() - kEmptyTail.size());

  // A large catalog is encoded in slices on several threads.
  constexpr size_t kSlice = 64;
  size_t slices = (idx.plays.size() + kSlice - 1) / kSlice;
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::string> parts(slices);
  std::atomic<size_t> next{0};
  auto encode = [&] {
    for (size_t k; (k = next++) < slices;) {
      parts[k] = EncodePlays(idx.plays, k * kSlice, std::min(idx.plays.size(), (k + 1) * kSlice));
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(threads, slices); t++) helpers.emplace_back(encode);
  encode();
  for (auto& h : helpers) h.join();

  size_t size = text.size() + 6;
  for (const auto& part : parts) size += part.size();
  text.reserve(size);
  text += '[';
  for (const auto& part : parts) text += part;
  text += "\n  ]\n}";
  return text;
}

base::Result<Text> TextFromJson(const Json& v) {
  RETURN_IF_FAILED(RequireObject(v));
  Text t;
  RETURN_IF_FAILED(base::ReadField(v, "zh", t.zh));
  RETURN_IF_FAILED(base::ReadField(v, "en", t.en));
  return t;
}

base::Result<Play> PlayFromJson(const Json& v) {
  RETURN_IF_FAILED(RequireObject(v));
  Play p;
  RETURN_IF_FAILED(base::ReadField(v, "id", p.id));
  RETURN_IF_FAILED(base::ReadField(v, "slug", p.slug));
  RETURN_IF_FAILED(base::ReadField(v, "source", p.source));
  RETURN_IF_FAILED(base::ReadField(v, "revisionId", p.revisionId));
  RETURN_IF_FAILED(ReadObject(v, "title", p.title, TextFromJson));
  RETURN_IF_FAILED(ReadObject(v, "description", p.description, TextFromJson));
  RETURN_IF_FAILED(ReadObject(v, "instructions", p.instructions, TextFromJson));
  RETURN_IF_FAILED(ReadObject(v, "changelog", p.changelog, TextFromJson));
  RETURN_IF_FAILED(base::ReadField(v, "category", p.category));
  RETURN_IF_FAILED(base::ReadField(v, "tags", p.tags));
  RETURN_IF_FAILED(base::ReadField(v, "supportedDevices", p.supportedDevices));
  RETURN_IF_FAILED(base::ReadField(v, "motionOnly", p.motionOnly));
  RETURN_IF_FAILED(base::ReadField(v, "mustPlay", p.mustPlay));
  RETURN_IF_FAILED(base::ReadField(v, "multiDevice", p.multiDevice));
  RETURN_IF_FAILED(base::ReadField(v, "childFriendly", p.childFriendly));
  RETURN_IF_FAILED(base::ReadField(v, "official", p.official));
  RETURN_IF_FAILED(ReadObject(v, "author", p.author, AuthorFromJson));
  RETURN_IF_FAILED(base::ReadField(v, "publishedAt", p.publishedAt));
  RETURN_IF_FAILED(base::ReadField(v, "updatedAt", p.updatedAt));
  RETURN_IF_FAILED(base::ReadField(v, "downloads", p.downloads));
  RETURN_IF_FAILED(base::ReadField(v, "hearts", p.hearts));
  RETURN_IF_FAILED(base::ReadField(v, "favorites", p.favorites));
  RETURN_IF_FAILED(base::ReadField(v, "comments", p.comments));
  RETURN_IF_FAILED(base::ReadField(v, "views", p.views));
  RETURN_IF_FAILED(base::ReadField(v, "cover", p.cover));
  RETURN_IF_FAILED(base::ReadField(v, "thumb", p.thumb));
  RETURN_IF_FAILED(base::ReadField(v, "gallery", p.gallery));
  RETURN_IF_FAILED(ReadObject(v, "firmware", p.firmware, FirmwareFromJson));
  RETURN_IF_FAILED(base::ReadField(v, "ready", p.ready));
  RETURN_IF_FAILED(base::ReadField(v, "downloadable", p.downloadable));
  RETURN_IF_FAILED(base::ReadField(v, "removed", p.removed));
  return p;
}

base::Result<Index> IndexFromJson(const Json& v) {
  RETURN_IF_FAILED(RequireObject(v));
  Index idx;
  idx.version = 0;
  RETURN_IF_FAILED(base::ReadField(v, "version", idx.version));
  RETURN_IF_FAILED(base::ReadField(v, "origin", idx.origin));
  std::string syncedAt;
  RETURN_IF_FAILED(base::ReadField(v, "syncedAt", syncedAt));
  if (!syncedAt.empty()) {
    auto t = base::ParseRFC3339(syncedAt);
    if (!t) return base::Fail(base::Error::Wrap("syncedAt", t.error()));
    idx.syncedAt = *t;
  }
  RETURN_IF_FAILED(base::ReadField(v, "complete", idx.complete));
  RETURN_IF_FAILED(base::ReadField(v, "taxonomy", idx.taxonomy));
  RETURN_IF_FAILED(ReadList(v, "categories", idx.categories, CategoryFromJson));
  if (auto it = v.find("deviceCounts"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: field deviceCounts is not an object");
    for (auto kv = it->begin(); kv != it->end(); ++kv) {
      if (!kv->is_number_integer() && !kv->is_number_unsigned()) {
        return base::Fail("json: field deviceCounts holds a non-integer");
      }
      idx.deviceCounts[kv.key()] = kv->get<int64_t>();
    }
  }
  RETURN_IF_FAILED(ReadList(v, "topics", idx.topics, TopicFromJson));
  RETURN_IF_FAILED(ReadIntList(v, "recommendations", idx.recommendations));
  RETURN_IF_FAILED(ReadList(v, "plays", idx.plays, PlayFromJson));
  return idx;
}

}  // namespace library

#undef TRY
