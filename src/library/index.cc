/*
 * Converts the catalog records (Text, Author, Firmware, Category, Topic, Play) to and from
 * base::Json through one field table per record. Each table lists key, member and whether the key
 * is always written, in output order. EncodeRecord, WriteRecord and DecodeRecord all walk that
 * table. The index itself has hand-written head fields. EncodeIndexPieces returns the indented
 * index text as pieces, encoding the plays in 64-play slices on up to eight threads; EncodeIndex
 * joins those pieces. IndexFromJson reads the head fields one by one and then the record lists.
 */
#include "library/index.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <type_traits>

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

// Uses the public ToJson overloads for record types, which in turn reach EncodeRecord.
template <typename T>
Json List(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& x : v) out.push_back(ToJson(x));
  return out;
}

// Reads an object field with `decode`; a missing key or null keeps `out`.
template <typename T, typename F>
base::Status ReadObject(const Json& obj, const char* key, T& out, F decode) {
  // A missing key or JSON null returns success and leaves `out` unchanged. Otherwise the decode
  // result goes through base::WithContext with the key.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  ASSIGN_OR_RETURN(out, base::WithContext(key, decode(*it)));
  return {};
}

// Items are decoded into a local vector and assigned only after all succeed, so a failing item
// leaves `out` unchanged. A value that is not an array fails at once.
template <typename T, typename F>
base::Status ReadList(const Json& obj, const char* key, std::vector<T>& out, F decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(base::Errorf("json: field {} is not a list", key));
  std::vector<T> v;
  for (const auto& item : *it) {
    ASSIGN_OR_RETURN(T decoded, base::WithContext(key, decode(item)));
    v.push_back(std::move(decoded));
  }
  out = std::move(v);
  return {};
}

base::Status ReadIntList(const Json& obj, const char* key, std::vector<int64_t>& out) {
  // Both signed and unsigned JSON integers are accepted; floats, strings and other values fail.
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

// ---- Field tables ----
//
// Each record's fields in the order the file writes them; one table serves
// both the encoder and the decoder.

// Optional keys are written only when they hold something.
enum class Emit { kAlways, kIfSet };

// Class template argument deduction fills R and M from the member pointer, so Field{"zh",
// &Text::zh} needs no type arguments.
template <typename R, typename M>
struct Field {
  const char* key;
  M R::*member;
  Emit emit = Emit::kAlways;
};

// Each overload is chosen by a null pointer of the record type, so a table can be fetched with no
// record object.
constexpr auto Fields(const Text*) {
  return std::tuple{Field{"zh", &Text::zh}, Field{"en", &Text::en}};
}

constexpr auto Fields(const Author*) {
  return std::tuple{Field{"name", &Author::name}, Field{"avatar", &Author::avatar, Emit::kIfSet},
                    Field{"official", &Author::official, Emit::kIfSet}};
}

constexpr auto Fields(const Firmware*) {
  return std::tuple{Field{"size", &Firmware::size}, Field{"sha256", &Firmware::sha256},
                    Field{"format", &Firmware::format}};
}

constexpr auto Fields(const Category*) {
  return std::tuple{Field{"key", &Category::key}, Field{"icon", &Category::icon},
                    Field{"name", &Category::name}, Field{"count", &Category::count}};
}

constexpr auto Fields(const Topic*) {
  return std::tuple{Field{"key", &Topic::key}, Field{"tag", &Topic::tag},
                    Field{"name", &Topic::name}, Field{"ids", &Topic::ids}};
}

// The order here is the key order of the written play; kIfSet fields vanish when false or empty.
constexpr auto Fields(const Play*) {
  return std::tuple{Field{"id", &Play::id},
                    Field{"slug", &Play::slug},
                    Field{"source", &Play::source},
                    Field{"revisionId", &Play::revisionId},
                    Field{"title", &Play::title},
                    Field{"description", &Play::description},
                    Field{"instructions", &Play::instructions},
                    Field{"changelog", &Play::changelog},
                    Field{"category", &Play::category},
                    Field{"tags", &Play::tags},
                    Field{"supportedDevices", &Play::supportedDevices, Emit::kIfSet},
                    Field{"motionOnly", &Play::motionOnly, Emit::kIfSet},
                    Field{"mustPlay", &Play::mustPlay},
                    Field{"multiDevice", &Play::multiDevice},
                    Field{"childFriendly", &Play::childFriendly},
                    Field{"official", &Play::official},
                    Field{"author", &Play::author},
                    Field{"publishedAt", &Play::publishedAt},
                    Field{"updatedAt", &Play::updatedAt, Emit::kIfSet},
                    Field{"downloads", &Play::downloads},
                    Field{"hearts", &Play::hearts},
                    Field{"favorites", &Play::favorites},
                    Field{"comments", &Play::comments},
                    Field{"views", &Play::views},
                    Field{"cover", &Play::cover, Emit::kIfSet},
                    Field{"thumb", &Play::thumb, Emit::kIfSet},
                    Field{"gallery", &Play::gallery},
                    Field{"firmware", &Play::firmware},
                    Field{"ready", &Play::ready},
                    Field{"downloadable", &Play::downloadable},
                    Field{"removed", &Play::removed, Emit::kIfSet}};
}

// The JSON form of one field value.
Json Encode(const std::string& s) { return s; }
Json Encode(int64_t v) { return v; }
Json Encode(bool b) { return b; }
Json Encode(const std::vector<std::string>& v) { return StringList(v); }
Json Encode(const std::vector<int64_t>& v) { return IntList(v); }
// Catches the record types; the non-template overloads above win for strings, integers, bools and
// the two list types.
template <typename T>
Json Encode(const T& record) {
  return ToJson(record);
}

// Whether an optional field holds something: true, or not empty.
template <typename T>
bool IsSet(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (requires { v.empty(); }) {
    return !v.empty();
  } else {
    return true;
  }
}

// The fold expands the table in order, writing each kAlways field and each kIfSet field that IsSet
// accepts.
template <typename R>
Json EncodeRecord(const R& r) {
  Json j = Json::object();
  auto put = [&](const auto& f) {
    const auto& value = r.*f.member;
    if (f.emit == Emit::kAlways || IsSet(value)) j[f.key] = Encode(value);
  };
  std::apply([&](const auto&... f) { (put(f), ...); }, Fields(static_cast<const R*>(nullptr)));
  return j;
}

// The text form of a record, written as EncodeJSON would write EncodeRecord's
// value.
template <typename R>
void WriteRecord(base::JsonWriter& w, const R& r);

void WriteValue(base::JsonWriter& w, const std::string& s) { w.String(s); }
void WriteValue(base::JsonWriter& w, int64_t v) { w.Int(v); }
void WriteValue(base::JsonWriter& w, bool b) { w.Bool(b); }
template <typename T>
void WriteValue(base::JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& x : v) WriteValue(w, x);
  w.EndArray();
}
template <typename R>
void WriteValue(base::JsonWriter& w, const R& record) {
  WriteRecord(w, record);
}

// It must apply the same emit rules as EncodeRecord, since both are driven by one table and their
// outputs must agree.
template <typename R>
void WriteRecord(base::JsonWriter& w, const R& r) {
  w.BeginObject();
  auto put = [&](const auto& f) {
    const auto& value = r.*f.member;
    if (f.emit == Emit::kAlways || IsSet(value)) {
      w.Key(f.key);
      WriteValue(w, value);
    }
  };
  std::apply([&](const auto&... f) { (put(f), ...); }, Fields(static_cast<const R*>(nullptr)));
  w.EndObject();
}

template <typename R>
base::Result<R> DecodeRecord(const Json& v);

// Reads one field value; a missing key or null keeps `out`.
template <typename T>
base::Status Decode(const Json& obj, const char* key, T& out) {
  // Integer lists are checked here because they need the non-integer check. Types base::ReadField
  // accepts go to it, and anything left is treated as a nested record.
  if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
    return ReadIntList(obj, key, out);
  } else if constexpr (requires { base::ReadField(obj, key, out); }) {
    return base::ReadField(obj, key, out);
  } else {
    return ReadObject(obj, key, out, DecodeRecord<T>);
  }
}

template <typename R>
base::Result<R> DecodeRecord(const Json& v) {
  RETURN_IF_FAILED(RequireObject(v));
  R r;
  base::Status st;
  // The && fold stops at the first field whose decode fails, so later fields are not read and st
  // keeps that failure.
  auto get = [&](const auto& f) { return static_cast<bool>(st = Decode(v, f.key, r.*f.member)); };
  std::apply([&](const auto&... f) { (get(f) && ...); }, Fields(static_cast<const R*>(nullptr)));
  if (!st) return base::Fail(st.error());
  return r;
}

}  // namespace

Json ToJson(const Text& t) { return EncodeRecord(t); }
Json ToJson(const Author& a) { return EncodeRecord(a); }
Json ToJson(const Firmware& f) { return EncodeRecord(f); }
Json ToJson(const Category& c) { return EncodeRecord(c); }
Json ToJson(const Topic& t) { return EncodeRecord(t); }
Json ToJson(const Play& p) { return EncodeRecord(p); }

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
// index (at its third level), each after its separator.
std::string EncodePlays(const std::vector<Play>& plays, size_t first, size_t last) {
  // Every play except index 0 is preceded by a comma, so slices can be joined end to end with no
  // extra separators. The newline and four spaces place each play at the third level of a
  // two-space indent.
  std::string out;
  for (size_t i = first; i < last; i++) {
    if (i > 0) out += ',';
    out += "\n    ";
    base::JsonWriter w(out, 2, 2);
    WriteRecord(w, plays[i]);
  }
  return out;
}

}  // namespace

Json ToJson(const Index& idx) {
  Json j = HeadJson(idx);
  j["plays"] = List(idx.plays);
  return j;
}

// Encodes the head with an empty plays array at indent 2 and cuts off the trailing "[]\n}". It
// then reopens the array, appends one piece per slice, and closes it with "\n  ]\n}". With no
// plays, the head text is returned as the only piece.
std::vector<std::string> EncodeIndexPieces(const Index& idx) {
  Json head = HeadJson(idx);
  head["plays"] = Json::array();
  std::string text = base::EncodeJSON(head, 2);
  constexpr std::string_view kEmptyTail = "[]\n}";
  if (idx.plays.empty() || !text.ends_with(kEmptyTail)) return {std::move(text)};
  text.resize(text.size() - kEmptyTail.size());
  text += '[';

  // A large catalog is encoded in slices on several threads.
  constexpr size_t kSlice = 64;
  // Rounds up; 130 plays give 3 slices (0–63, 64–127, 128–129) and 5 pieces counting head and
  // tail.
  size_t slices = (idx.plays.size() + kSlice - 1) / kSlice;
  // hardware_concurrency may report 0, so it is clamped to at least 1 and at most 8.
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::string> pieces(slices + 2);
  pieces.front() = std::move(text);
  pieces.back() = "\n  ]\n}";
  std::atomic<size_t> next{0};
  auto encode = [&] {
    // The atomic counter hands each slice index to exactly one thread. Each thread writes only its
    // own element of pieces, so no lock is needed.
    for (size_t k; (k = next++) < slices;) {
      pieces[k + 1] =
          EncodePlays(idx.plays, k * kSlice, std::min(idx.plays.size(), (k + 1) * kSlice));
    }
  };
  std::vector<std::thread> helpers;
  // Starts min(threads, slices) − 1 helpers while the calling thread also encodes; a single slice
  // uses no helper.
  for (size_t t = 1; t < std::min(threads, slices); t++) helpers.emplace_back(encode);
  encode();
  for (auto& h : helpers) h.join();
  return pieces;
}

std::string EncodeIndex(const Index& idx) {
  auto pieces = EncodeIndexPieces(idx);
  size_t size = 0;
  // Sums the piece sizes so text is allocated once before appending.
  for (const auto& piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const auto& piece : pieces) text += piece;
  return text;
}

base::Result<Text> TextFromJson(const Json& v) { return DecodeRecord<Text>(v); }
base::Result<Play> PlayFromJson(const Json& v) { return DecodeRecord<Play>(v); }

base::Result<Index> IndexFromJson(const Json& v) {
  RETURN_IF_FAILED(RequireObject(v));
  Index idx;
  // version is set before reading so it has a defined value even if ReadField leaves it untouched.
  idx.version = 0;
  RETURN_IF_FAILED(base::ReadField(v, "version", idx.version));
  RETURN_IF_FAILED(base::ReadField(v, "origin", idx.origin));
  std::string syncedAt;
  RETURN_IF_FAILED(base::ReadField(v, "syncedAt", syncedAt));
  // An empty syncedAt leaves the index's default time; any other value must parse as RFC 3339.
  if (!syncedAt.empty()) {
    ASSIGN_OR_RETURN(idx.syncedAt, base::WithContext("syncedAt", base::ParseRFC3339(syncedAt)));
  }
  RETURN_IF_FAILED(base::ReadField(v, "complete", idx.complete));
  RETURN_IF_FAILED(base::ReadField(v, "taxonomy", idx.taxonomy));
  RETURN_IF_FAILED(ReadList(v, "categories", idx.categories, DecodeRecord<Category>));
  // Each deviceCounts value must be an integer; one non-integer fails the whole index.
  if (auto it = v.find("deviceCounts"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: field deviceCounts is not an object");
    for (auto kv = it->begin(); kv != it->end(); ++kv) {
      if (!kv->is_number_integer() && !kv->is_number_unsigned()) {
        return base::Fail("json: field deviceCounts holds a non-integer");
      }
      idx.deviceCounts[kv.key()] = kv->get<int64_t>();
    }
  }
  RETURN_IF_FAILED(ReadList(v, "topics", idx.topics, DecodeRecord<Topic>));
  RETURN_IF_FAILED(ReadIntList(v, "recommendations", idx.recommendations));
  RETURN_IF_FAILED(ReadList(v, "plays", idx.plays, DecodeRecord<Play>));
  return idx;
}

}  // namespace library
