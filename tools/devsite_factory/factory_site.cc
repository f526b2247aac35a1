/*
 * Serves the factory-side HTTP calls a device makes: product lookup by serial number and firmware
 * downloads by variant. FactoryRoutes holds the serial-to-product map, a cache of generated
 * firmware sets, the fault switches and a served-file counter, each read or written under its
 * mutex. The handlers registered on the server share one FactoryRoutes through a shared pointer.
 * Serials are normalized by SerialKey on both store and lookup, and firmware sets are built on
 * first request and then reused.
 */
#include "factory_site.h"

#include <httplib.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace devsite {
namespace {

// A serial number in one spelling: lower case, without separators or spaces.
std::string SerialKey(std::string_view serial) {
  // Drops colons, hyphens and the characters in base::kAsciiSpace, then lower-cases the rest:
  // "AA:bb-01 2" becomes "aabb012".
  std::string out;
  for (char c : serial) {
    if (c == ':' || c == '-' || base::kAsciiSpace.find(c) != std::string_view::npos) continue;
    out += c;
  }
  return base::AsciiLower(out);
}

void Reply(httplib::Response& res, int status, const base::Json& body) {
  res.status = status;
  res.set_content(base::EncodeJSON(body) + "\n", "application/json; charset=utf-8");
}

void NotFound(httplib::Response& res) { Reply(res, 404, {{"error", "not found"}}); }

// The product of a serial, as the landing endpoint or the lookup API names it.
void AnswerProduct(const FactoryRoutes& routes, const std::string& serial, bool landing,
                   httplib::Response& res) {
  std::string product = routes.Product(serial);
  if (product.empty()) return NotFound(res);
  // The landing call and the lookup call expect different JSON shapes for the same product.
  if (landing) {
    Reply(res, 200, {{"code", 0}, {"data", {{"device", {{"landing_kind", product}}}}}});
  } else {
    Reply(res, 200, {{"data", {{"product", {{"productKey", product}}}}}});
  }
}

// GET /assets/firmwares/VARIANT/NAME: a variant's manifest or one of its
// files, with the fault switches applied.
void ServeFirmwareFile(FactoryRoutes& routes, const std::string& variant, const std::string& name,
                       httplib::Response& res) {
  // The network switch fails manifests and files alike, before any lookup.
  if (routes.faults().network) return Reply(res, 503, {{"error", "service unavailable"}});
  if (name == "manifest.json") {
    std::string manifest = routes.Manifest(variant);
    if (manifest.empty()) return NotFound(res);
    res.set_content(manifest, "application/json");
    return;
  }
  const auto* files = routes.Files(variant);
  if (!files) return NotFound(res);
  auto it = std::find_if(files->begin(), files->end(),
                         [&](const imagegen::FactoryFile& f) { return f.name == name; });
  if (it == files->end()) return NotFound(res);
  // Only files that are actually found are counted.
  routes.CountFile();
  std::string data = it->data;
  // The wrongDigest switch flips the low bit of the last byte of a copy, leaving the cached data
  // intact. An empty file is sent unchanged.
  if (routes.faults().wrongDigest && !data.empty()) data.back() ^= 0x01;
  res.set_content(data, "application/octet-stream");
}

}  // namespace

void FactoryRoutes::SetProduct(const std::string& serial, const std::string& product) {
  std::lock_guard lock(mu_);
  products_[SerialKey(serial)] = product;
}

void FactoryRoutes::SetFaults(const FactoryFaults& faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
}

FactoryFaults FactoryRoutes::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

int FactoryRoutes::filesServed() const {
  std::lock_guard lock(mu_);
  return filesServed_;
}

void FactoryRoutes::CountFile() {
  std::lock_guard lock(mu_);
  filesServed_++;
}

std::string FactoryRoutes::Product(const std::string& serial) const {
  std::lock_guard lock(mu_);
  auto it = products_.find(SerialKey(serial));
  return it == products_.end() ? std::string() : it->second;
}

const std::vector<imagegen::FactoryFile>* FactoryRoutes::Files(const std::string& variant) {
  std::lock_guard lock(mu_);
  auto it = files_.find(variant);
  // Sets are generated on first request and cached. A variant that FactorySet does not know is not
  // cached and is retried on each request.
  if (it == files_.end()) {
    // "builtin" is the application's own copy, not a published variant.
    if (variant == "builtin") return nullptr;
    auto set = imagegen::FactorySet(variant);
    if (!set) return nullptr;
    it = files_.emplace(variant, std::move(*set)).first;
  }
  return &it->second;
}

std::string FactoryRoutes::Manifest(const std::string& variant) {
  const auto* files = Files(variant);
  if (!files) return "";
  // Works on a copy, so dropping the last entry for the wrongFileCount switch leaves the cached
  // set and the served files untouched.
  std::vector<imagegen::FactoryFile> listed = *files;
  if (faults().wrongFileCount && !listed.empty()) listed.pop_back();
  return imagegen::Manifest(variant, listed);
}

base::Status ParseProducts(std::string_view text, FactoryRoutes& routes) {
  size_t start = 0;
  while (start <= text.size()) {
    // Entries are separated by ; or , and split at the first =. Blank entries are skipped, and
    // entries before a malformed one are already stored when the error returns. "A1=x;;B2=y" sets
    // two products.
    size_t end = text.find_first_of(";,", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.find_first_not_of(" \t") == std::string_view::npos) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == entry.size()) {
      return base::Fail(
          base::Errorf("product entry {:?}: want SERIAL=PRODUCT", std::string(entry)));
    }
    routes.SetProduct(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return {};
}

void RegisterFactoryRoutes(httplib::Server& server, std::shared_ptr<FactoryRoutes> routes) {
  // Each handler captures the shared pointer, which keeps the routes object alive as long as the
  // server holds the handler.
  server.Post("/api/devices/landing",
              [routes](const httplib::Request& req, httplib::Response& res) {
                auto body = base::DecodeJSON(req.body);
                if (!body || !body->is_object()) return Reply(res, 400, {{"error", "bad request"}});
                AnswerProduct(*routes, base::StringOr(*body, "sn"), true, res);
              });
  server.Get(R"(/v1/toys/sn/([^/]+)/product)",
             [routes](const httplib::Request& req, httplib::Response& res) {
               AnswerProduct(*routes, req.matches[1].str(), false, res);
             });
  server.Get(R"(/assets/firmwares/([^/]+)/([^/]+))",
             [routes](const httplib::Request& req, httplib::Response& res) {
               ServeFirmwareFile(*routes, req.matches[1].str(), req.matches[2].str(), res);
             });
}

}  // namespace devsite
