#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

namespace base {
namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Printable ASCII that needs no escape.
bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Most text is plain: copy it a run at a time.
    size_t run = i;
    while (run < s.size() && PlainByte(static_cast<unsigned char>(s[run]))) run++;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    // U+2028 and U+2029 break script contexts; escape them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void WriteFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  // Write exponents as e-07 -> e-07 (two digits at least), like common encoders.
  auto e = s.find('e');
  if (e != std::string::npos && e + 2 < s.size() && s[e + 1] == '-' && s.size() - e - 2 == 1) {
    s.insert(e + 2, "0");
  }
  out += s;
}

// A line break and the indentation of `depth`, when indenting at all.
void Newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

template <typename J>
void Write(JsonWriter& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Float(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) Write(w, item);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        Write(w, it.value());
      }
      w.EndObject();
      break;
  }
}

// The deepest nesting of arrays and objects in the first value of `text`
// (which starts at that value), and where that value ends when it is an
// array or an object; counted without building anything. Stops counting
// once past the limit.
struct Shape {
  size_t depth = 0;
  size_t end = std::string_view::npos;  // one past the closing bracket
};

Shape ShapeOf(std::string_view text) {
  Shape shape;
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        shape.depth = std::max(shape.depth, ++depth);
        if (shape.depth > kMaxJSONDepth) return shape;
        break;
      case ']':
      case '}':
        if (depth == 0) return shape;
        if (--depth == 0) {
          shape.end = i + 1;
          return shape;
        }
        break;
      default:
        if (depth == 0) return shape;  // a scalar first value
    }
  }
  return shape;
}

constexpr size_t kMaxErrorText = 200;

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SeqLen(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// so that one bad string reads as a readable one instead of failing the value.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SeqLen(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The UTF-16 unit of the four hexadecimal digits at text[i], or -1.
int HexUnit(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int unit = 0;
  for (char c : text.substr(i, 4)) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `text` with every escape of half a surrogate pair whose other half does
// not follow (or precede) it replaced by the escape of U+FFFD; "" when there
// is none. Such an escape names no character, and the parser refuses the
// whole text over it.
std::string ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '"') inString = !inString;
    if (!inString || text[i] != '\\') continue;
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i++;  // a two-character escape, "\"" included
      continue;
    }
    int unit = HexUnit(text, i + 2);
    bool paired = IsHighSurrogate(unit) && i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u" &&
                  IsLowSurrogate(HexUnit(text, i + 8));
    if (paired) {
      i += 11;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out.append(text.substr(copied, i - copied)).append("\\ufffd");
      copied = i + 6;
      i += 5;
    }
  }
  if (copied == 0) return "";
  out.append(text.substr(copied));
  return out;
}

const char* TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Builds a Json from the parser's events. The parser's own builder inserts
// each member of an ordered object through a search of the members before it
// and grows the members one by one, copying their keys; this one gathers the
// members first and inserts them into room made once, which halves the time
// of a large listing. A repeated key keeps its first place and its last
// value, as with the parser's builder.
class JsonBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t& v) override { return Put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    open_.push_back({.object = true});
    return true;
  }
  bool key(string_t& k) override {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    Open done = std::move(open_.back());
    open_.pop_back();
    Json obj = Json::object();
    auto& members = *obj.get_ptr<Json::object_t*>();
    members.reserve(done.members.size());
    for (auto& [k, v] : done.members) {
      auto [it, inserted] = members.emplace(std::move(k), std::move(v));
      if (!inserted) it->second = std::move(v);
    }
    return Put(std::move(obj));
  }
  bool start_array(std::size_t) override {
    open_.push_back({.object = false});
    return true;
  }
  bool end_array() override {
    Open done = std::move(open_.back());
    open_.pop_back();
    return Put(Json::array_t(std::move(done.items)));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure_ = e.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& failure() const { return failure_; }

 private:
  // An array or object being read.
  struct Open {
    bool object = false;
    std::vector<Json> items{};                            // an array's
    std::vector<std::pair<std::string, Json>> members{};  // an object's
    std::string key{};                                    // the member being read
  };

  bool Put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().object) {
      open_.back().members.emplace_back(std::move(open_.back().key), std::move(v));
    } else {
      open_.back().items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Open> open_;
  Json root_;
  std::string failure_;
};

// The parser's message without its "[json.exception...] " prefix, cut short:
// the decoder quotes the token it last read, which in a large body can be
// megabytes long; failures are shown and kept.
std::string ShortParseFailure(std::string msg) {
  auto pos = msg.find("] ");
  if (pos != std::string::npos) msg = msg.substr(pos + 2);
  if (msg.size() > kMaxErrorText) {
    size_t cut = kMaxErrorText;
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) cut--;
    msg = msg.substr(0, cut) + "...";
  }
  return "invalid JSON: " + msg;
}

Error TypeError(const char* key, const Json& v, const char* want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), key, want);
}

}  // namespace

// ---- JsonWriter ----

void JsonWriter::Newline(int depth) { base::Newline(out_, indent_, depth); }

// Inside an array, a value is a member: it takes the separator and the line
// break that WriteMembers gives it. After a key, the key had them.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  Newline(depth_ + static_cast<int>(filled_.size()));
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  filled_.push_back(false);
}

void JsonWriter::Close(char bracket) {
  bool filled = filled_.back();
  filled_.pop_back();
  if (filled) Newline(depth_ + static_cast<int>(filled_.size()));
  out_ += bracket;
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  WriteString(out_, key);
  out_ += indent_ < 0 ? ":" : ": ";
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  WriteString(out_, s);
}

void JsonWriter::Int(int64_t n) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void JsonWriter::Uint(uint64_t n) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void JsonWriter::Float(double d) {
  BeforeValue();
  WriteFloat(out_, d);
}

void JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

std::string EncodeJSON(const Json& v, int indent) {
  std::string out;
  JsonWriter w(out, indent);
  Write(w, v);
  return out;
}

std::string EncodeJSON(const JsonMap& v, int indent) {
  std::string out;
  JsonWriter w(out, indent);
  Write(w, v);
  return out;
}

namespace {

// The first value of `text`, which starts with it.
Result<Json> ParseFirstValue(std::string_view text) {
  Shape shape = ShapeOf(text);
  if (shape.depth > kMaxJSONDepth) {
    return Fail(Errorf("invalid JSON: nested deeper than {} levels", kMaxJSONDepth));
  }
  // Only the first value is read: an array or an object is parsed up to its
  // end in place (bodies may be large); the stream reader, which stops after
  // one value, reads a scalar.
  if (shape.end != std::string_view::npos || text[0] == '[' || text[0] == '{') {
    JsonBuilder builder;
    std::string_view value = text.substr(0, std::min(shape.end, text.size()));
    if (!Json::sax_parse(value.begin(), value.end(), &builder)) {
      return Fail(ShortParseFailure(builder.failure()));
    }
    return std::move(builder.root());
  }
  try {
    Json out;
    std::istringstream in{std::string(text)};
    in >> out;
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Fail(ShortParseFailure(e.what()));
  }
}

}  // namespace

Result<Json> DecodeJSON(std::string_view text, BadUtf8 badUtf8) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    i++;
  if (i == text.size()) return Fail("EOF");
  text.remove_prefix(i);
  if (badUtf8 == BadUtf8::kRefuse) return ParseFirstValue(text);
  std::string replaced;  // only made when there is something to replace
  if (!IsValidUtf8(text)) {
    replaced = ValidUtf8(text);
    text = replaced;
  }
  auto value = ParseFirstValue(text);
  if (value) return value;
  // Only a text that failed is searched for lone surrogate escapes: they are
  // rare, and the search is one more pass over the text.
  std::string repaired = ReplaceLoneSurrogates(text);
  return repaired.empty() ? value : ParseFirstValue(repaired);
}

Json SortedKeys(const Json& v, bool deep) {
  if (!v.is_object()) return v;
  JsonMap sorted;
  for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = nullptr;
  Json out = Json::object();
  for (auto it = sorted.begin(); it != sorted.end(); ++it) {
    const Json& item = v.at(it.key());
    out[it.key()] = deep ? SortedKeys(item, true) : item;
  }
  return out;
}

Status ReadField(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(TypeError(key, *it, "string"));
  out = it->get<std::string>();
  return {};
}

Status ReadField(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(TypeError(key, *it, "bool"));
  out = it->get<bool>();
  return {};
}

Status ReadField(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer() || it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == std::floor(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return Fail(TypeError(key, *it, "int64"));
}

Status ReadField(const Json& obj, const char* key, int& out) {
  int64_t v = out;
  RETURN_IF_FAILED(ReadField(obj, key, v));
  if (v < INT32_MIN || v > INT32_MAX) return Fail(TypeError(key, obj.at(key), "int"));
  out = static_cast<int>(v);
  return {};
}

Status ReadField(const Json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(TypeError(key, *it, "float64"));
  out = it->get<double>();
  return {};
}

Status ReadField(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(TypeError(key, *it, "[]string"));
  std::vector<std::string> v;
  for (const auto& item : *it) {
    if (!item.is_string()) return Fail(TypeError(key, item, "string"));
    v.push_back(item.get<std::string>());
  }
  out = std::move(v);
  return {};
}

std::string StringOr(const Json& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

}  // namespace base
