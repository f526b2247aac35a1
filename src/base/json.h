// JSON as the application writes and reads it.
//
// Writing: records keep their field order (build them as `Json`, an
// insertion-ordered object), maps are written with keys in ascending byte
// order (build them as `JsonMap`, or call SortedKeys), strings escape <, >
// and & as \u003c, \u003e and \u0026, invalid UTF-8 becomes U+FFFD, and
// numbers are written in their shortest form.
// Reading: only the first value of a text is read; what follows is ignored.
// Nesting is bounded; invalid UTF-8 may be read as U+FFFD.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;  // records: field order kept
using JsonMap = nlohmann::json;       // maps: keys in ascending byte order

// Encodes `v` compactly (indent < 0) or with `indent` spaces per level.
std::string EncodeJSON(const Json& v, int indent = -1);
std::string EncodeJSON(const JsonMap& v, int indent = -1);

// Writes JSON text straight from a program's values, in the form EncodeJSON
// gives (which writes through it): for large records that are only written,
// this saves building a Json first. Calls must form one well-nested value; a
// key goes before each value of an object.
class JsonWriter {
 public:
  // Appends to `out`, with `indent` spaces per level (or compactly when
  // negative), as if the value stood at nesting `depth` of a larger one.
  explicit JsonWriter(std::string& out, int indent = -1, int depth = 0)
      : out_(out), indent_(indent), depth_(depth) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Float(double d);  // not finite: null
  void Bool(bool b);
  void Null();

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void Newline(int depth);

  std::string& out_;
  const int indent_;
  const int depth_;
  std::vector<bool> filled_;  // for each open array or object: has a member
  bool afterKey_ = false;
};

// Values nested deeper than this are refused when read, so that nothing that
// walks a value (copying, writing, comparing) can exhaust the stack.
inline constexpr size_t kMaxJSONDepth = 512;

// What a decoder does with bytes that are not valid UTF-8: refuse the text,
// or read them as U+FFFD (for site answers, where one bad record must not
// sink the others).
enum class BadUtf8 { kRefuse, kReplace };

// Parses the first JSON value of `text`; trailing bytes are ignored. An empty
// text, a syntax error, nesting past kMaxJSONDepth or (unless replaced)
// invalid UTF-8 is a failure whose text reads like a decoder's.
Result<Json> DecodeJSON(std::string_view text, BadUtf8 badUtf8 = BadUtf8::kRefuse);

// Returns a copy of an object with its keys sorted by byte order (recursively
// for nested objects when `deep`).
Json SortedKeys(const Json& v, bool deep = false);

// Field readers for decoding records: a missing key or null leaves `out`
// unchanged; a value of the wrong type is a failure naming the key.
Status ReadField(const Json& obj, const char* key, std::string& out);
Status ReadField(const Json& obj, const char* key, bool& out);
Status ReadField(const Json& obj, const char* key, int64_t& out);
Status ReadField(const Json& obj, const char* key, int& out);
Status ReadField(const Json& obj, const char* key, double& out);
Status ReadField(const Json& obj, const char* key, std::vector<std::string>& out);

// Text fields that tolerate a missing key or a non-string value ("" then).
std::string StringOr(const Json& obj, const char* key, std::string fallback = "");

}  // namespace base
