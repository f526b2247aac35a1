// The flasher stub, compiled in from the published ESP32-C3 stub document.
#include "base/crypto.h"
#include "base/embedded.h"
#include "base/json.h"
#include "esp/loader.h"

namespace esp::stubres {
// Finds a compiled-in file by name; LoadStub treats a null result as the stub not being built in.
const base::EmbeddedFile* Find(std::string_view name);
}  // namespace esp::stubres

namespace esp {
namespace {

// Accepts only an unsigned JSON number that fits in 32 bits, so a negative, fractional or too
// large address fails with a message naming its key.
base::Status ReadAddress(const base::Json& doc, const char* key, uint32_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFu) {
    return base::Fail(base::Errorf("{} is not a 32-bit address", key));
  }
  out = static_cast<uint32_t>(it->get<uint64_t>());
  return {};
}

base::Status ReadBytes(const base::Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return base::Fail(base::Errorf("{} is missing", key));
  // The key is added as context to any Base64 decoding failure.
  ASSIGN_OR_RETURN(out, base::WithContext(key, base::Base64Decode(it->get<std::string>())));
  return {};
}

}  // namespace

base::Result<Stub> LoadStub() {
  const base::EmbeddedFile* f = stubres::Find("esp32c3.json");
  if (!f) return base::Fail("not built in");
  ASSIGN_OR_RETURN(auto doc, base::DecodeJSON(f->data));
  if (!doc.is_object()) return base::Fail("not a JSON object");
  Stub s;
  // All five reads run while the list is being built, and the first failure in list order is the
  // one returned.
  for (auto st : {ReadAddress(doc, "entry", s.entry), ReadAddress(doc, "text_start", s.textStart),
                  ReadAddress(doc, "data_start", s.dataStart), ReadBytes(doc, "text", s.text),
                  ReadBytes(doc, "data", s.data)}) {
    if (!st) return base::Fail(st.error());
  }
  return s;
}

// The size is the combined length of the decoded text and data, so it needs a full load and decode
// of the stub.
base::Result<int64_t> StubSize() {
  ASSIGN_OR_RETURN(auto s, LoadStub());
  return static_cast<int64_t>(s.text.size() + s.data.size());
}

}  // namespace esp
