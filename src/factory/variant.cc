// Variants and the lookup of a device's edition.
#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "factory/internal.h"
#include "kestrel/build_config.h"

namespace factory {

namespace {

// Both lookup requests read at most 64 KiB of response body, and they share one 8-second deadline
// set in LookupProduct.
constexpr size_t kLookupBodyLimit = 64 * 1024;
constexpr auto kLookupDeadline = std::chrono::seconds(8);

// The first usable string among `keys` of `rec`, trimmed.
std::string FirstString(const base::Json& rec, std::initializer_list<const char*> keys) {
  // Keys are tried in the order given. A key whose value is not a string, or is only white space,
  // is skipped. The result is "" when no key qualifies.
  for (const char* k : keys) {
    auto it = rec.find(k);
    if (it != rec.end() && it->is_string()) {
      std::string_view v = base::Trim(it->get_ref<const std::string&>());
      if (!v.empty()) return std::string(v);
    }
  }
  return "";
}

// Points into `obj` itself. It is null when the key is absent or its value is not an object, so
// callers can chain fallbacks.
const base::Json* ObjectAt(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::string_view TrimSlashes(std::string_view s) { return base::TrimRight(base::Trim(s), "/"); }

// A variant is valid only if it equals one of the entries in Variants().
bool Variant::Valid() const {
  const auto& all = Variants();
  return std::find(all.begin(), all.end(), *this) != all.end();
}

bool Variant::IsMotion() const { return *this == kKestrelMotionCN || *this == kKestrelMotionIntl; }

const std::vector<Variant>& Variants() {
  static const std::vector<Variant> all = {kKestrelDefault, kKestrelDefaultIntl, kKestrelMotionCN,
                                           kKestrelMotionIntl, kVelaDefault};
  return all;
}

// An invalid variant gets an empty list. Files follow push order. kKestrelDefault gets the first
// four entries. kVelaDefault adds recovery.bin at 0x700000. Motion variants skip vela_card and
// imgava, put KESTREL-Offline at 0x10000 and add the installer at 0x6C0000, which
// kKestrelDefaultIntl also gets.
std::vector<FileAddress> Addresses(const Variant& v) {
  if (!v.Valid()) return {};
  const bool motion = v.IsMotion();
  std::vector<FileAddress> files = {{"bootloader.bin", 0x0}, {"partition-table.bin", 0x8000}};
  if (!motion) {
    files.push_back({"vela_card.bin", 0x10000});
    files.push_back({"imgava.bin", 0x3FA000});
  }
  if (v == kVelaDefault) files.push_back({"recovery.bin", 0x700000});
  if (motion) files.push_back({"KESTREL-Offline.bin", 0x10000});
  if (motion || v == kKestrelDefaultIntl) files.push_back({"Kestrel-Play-Installer.bin", 0x6C0000});
  return files;
}

// The appended space flushes the last field. Runs of separators give empty fields, which are
// dropped. For example, " Kestrel__Motion" becomes "kestrel-motion" and then "motion". Any other
// non-empty text, including "unknown" itself, ends as "standard".
std::string NormalizeProduct(std::string_view product) {
  std::string joined;
  std::string field;
  for (char c : base::AsciiLower(base::Trim(product)) + " ") {
    if (c == ' ' || c == '_' || c == '\t') {
      if (!field.empty()) joined += (joined.empty() ? "" : "-") + field;
      field.clear();
    } else {
      field += c;
    }
  }
  if (joined.empty()) return "unknown";
  if (joined == "kestrel-motion" || joined == "motion-kestrel") return "motion";
  if (joined == "rk-kestrel") return "rk";
  // Matches "velacard", any "vela-..." prefix, and any text containing "vela-card", such as
  // "kestrel-vela-card".
  if (joined == "vela" || joined == "velacard" || joined.starts_with("vela-") ||
      joined.find("vela-card") != std::string::npos) {
    return "vela";
  }
  return "standard";
}

// Returns "" when the body is not a JSON object. A string "data" is returned untrimmed. An object
// "data" picks the record from data.device, then data.product, then data itself, and the top level
// is then never consulted. Without it, the same order applies at the top level.
std::string ReadProductValue(std::string_view body) {
  auto doc = base::DecodeJSON(body);
  if (!doc || !doc->is_object()) return "";
  const base::Json* rec = nullptr;
  if (auto it = doc->find("data"); it != doc->end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
      rec = ObjectAt(*it, "device");
      if (!rec) rec = ObjectAt(*it, "product");
      if (!rec) rec = &*it;
    }
  }
  if (!rec) rec = ObjectAt(*doc, "device");
  if (!rec) rec = ObjectAt(*doc, "product");
  if (!rec) rec = &*doc;
  if (auto s = FirstString(*rec, {"landing_kind", "landingKind", "product_key", "productKey"});
      !s.empty()) {
    return s;
  }
  // A boolean flag is consulted only when no landing or product-key string is present. Non-boolean
  // values are skipped.
  for (const char* k : {"is_vela", "isVela"}) {
    auto it = rec->find(k);
    if (it != rec->end() && it->is_boolean()) return it->get<bool>() ? "vela" : "standard";
  }
  return FirstString(*rec, {"product_type", "productType", "type", "product_code", "productCode"});
}

namespace {

// The serial without separators, in lower case.
std::string NormalizeSerial(std::string_view serial) {
  // Only ':' and '-' are removed. For example, "AA:BB-CC:DD:EE:FF" becomes "aabbccddeeff".
  std::string sn;
  for (char c : base::Trim(serial)) {
    if (c != ':' && c != '-') sn += c;
  }
  return base::AsciiLower(sn);
}

// The product the community site's landing records for a MAC-like serial;
// "unknown" when it cannot say.
std::string AskSite(const base::Context& ctx, const base::http::Client& http, std::string_view site,
                    const std::string& sn) {
  // A transport failure, a non-200 status or an empty reading all give "unknown". This lets
  // LookupProduct fall through to the device service.
  base::http::ClientRequest req{.method = "POST",
                                .url = std::string(site) + "/api/devices/landing",
                                .headers = {{"Content-Type", "application/json; charset=utf-8"},
                                            {"Accept", "application/json"}},
                                .body = base::EncodeJSON(base::Json{{"sn", sn}})};
  auto r = http.DoPrefix(ctx, req, kLookupBodyLimit);
  if (!r || r->status != 200) return "unknown";
  return NormalizeProduct(ReadProductValue(r->body));
}

// The product the device service records for the serial; "unknown" when it
// cannot say.
std::string AskDeviceApi(const base::Context& ctx, const base::http::Client& http,
                         std::string_view api, const std::string& sn) {
  // The serial comes from the device; escaping keeps it one path segment.
  base::http::ClientRequest req{
      .method = "GET",
      .url = std::string(api) + "/v1/toys/sn/" + base::PathEscape(sn) + "/product",
      .headers = {{"Accept", "application/json"}},
      .body = ""};
  auto r = http.DoPrefix(ctx, req, kLookupBodyLimit);
  if (!r || r->status != 200) return "unknown";
  return NormalizeProduct(ReadProductValue(r->body));
}

}  // namespace

// The site is asked first, and only when it is set and the serial is 12 lowercase hex digits. Its
// "unknown" falls through to the device service, which defaults to kDeviceApiOrigin. Both requests
// use the one deadline, and cancel runs before each return.
std::string LookupProduct(const base::Context& ctx, const base::http::Client& http,
                          std::string_view siteOrigin, std::string_view lookupOrigin,
                          std::string_view serial) {
  const std::string sn = NormalizeSerial(serial);
  if (sn.empty()) return "unknown";
  auto [deadline, cancel] = base::Context::WithTimeout(ctx, kLookupDeadline);

  std::string_view site = TrimSlashes(siteOrigin);
  const bool macLike = sn.size() == 12 && base::IsLowerHex(sn);
  if (!site.empty() && macLike) {
    if (std::string p = AskSite(deadline, http, site, sn); p != "unknown") {
      cancel();
      return p;
    }
  }
  std::string_view api = TrimSlashes(lookupOrigin);
  if (api.empty()) api = kestrel::kDeviceApiOrigin;
  std::string p = AskDeviceApi(deadline, http, api, sn);
  cancel();
  return p;
}

// An unparseable origin is not international. Matching is on the lowercased host only: a ".com"
// ending, or "intl" or "global" anywhere in it.
bool IsIntlOrigin(std::string_view origin) {
  auto u = base::ParseUrl(base::Trim(origin));
  if (!u) return false;
  std::string host = base::AsciiLower(u->host);
  return host.ends_with(".com") || host.find("intl") != std::string::npos ||
         host.find("global") != std::string::npos;
}

// "vela" ignores `intl`. Every other value, such as "rk", "standard" or "unknown", gets the
// regional default variant.
Variant ResolveVariant(std::string_view product, bool intl) {
  std::string p = base::AsciiLower(base::Trim(product));
  if (p == "vela") return kVelaDefault;
  if (p == "motion") return intl ? kKestrelMotionIntl : kKestrelMotionCN;
  return intl ? kKestrelDefaultIntl : kKestrelDefault;
}

}  // namespace factory
