// The Kestrel's factory firmware: its editions (variants), how a device's
// edition is looked up from its serial number, the official images fetched
// from the community site and checked against their manifest, and the
// default image built into the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "esp/segment.h"

namespace factory {

// ---- Codes, recognised through any wrapping with Error::Is ----

// The official files failed a size, digest or layout check.
inline constexpr base::Code kIntegrity{"factory.integrity"};
// The official files could not be fetched.
inline constexpr base::Code kNetwork{"factory.network"};

// ---- Variants ----

// One factory edition, by name.
class Variant {
 public:
  Variant() = default;
  Variant(std::string name) : name_(std::move(name)) {}  // NOLINT: names convert freely
  Variant(const char* name) : name_(name) {}             // NOLINT

  const std::string& str() const { return name_; }
  // One of the five editions.
  bool Valid() const;
  bool IsMotion() const;
  bool operator==(const Variant&) const = default;

 private:
  std::string name_;
};

inline const Variant kKestrelDefault = "kestrel-default";
inline const Variant kKestrelDefaultIntl = "kestrel-default-intl";
inline const Variant kKestrelMotionCN = "kestrel-motion-cn";
inline const Variant kKestrelMotionIntl = "kestrel-motion-intl";
inline const Variant kVelaDefault = "vela-default";

// The five editions.
const std::vector<Variant>& Variants();

struct FileAddress {
  std::string name;
  int64_t address = 0;
};

// The files that make up a variant's factory image and their flash
// addresses, in a fixed order; empty for an unknown variant.
std::vector<FileAddress> Addresses(const Variant& v);

// ---- Editions of devices ----

// "motion", "rk", "vela", "standard" or "unknown".
std::string NormalizeProduct(std::string_view product);

// The product text of a device-lookup reply, or "".
std::string ReadProductValue(std::string_view body);

// The normalised product of the device with serial number `serial`, asked of
// the community site and then of the device-lookup API through `client` (set
// up with base::http::SiteClientOptions); "unknown" on any failure. An empty
// lookup origin means the built-in one.
std::string LookupProduct(const base::Context& ctx, const base::http::Client& client,
                          std::string_view siteOrigin, std::string_view lookupOrigin,
                          std::string_view serial);

// Whether a community site origin belongs to the international edition.
bool IsIntlOrigin(std::string_view origin);

Variant ResolveVariant(std::string_view product, bool intl);

// ---- Official images ----

struct OnlineImage {
  Variant variant;
  std::string version;
  std::string productKey;
  std::string hardwareVersion;
  std::vector<esp::Segment> segments;  // sorted by address
};

using DownloadProgress = std::function<void(int64_t done, int64_t total)>;

// The time limit of one exchange of the official files.
inline constexpr std::chrono::seconds kFileTimeout{120};

// Fetches the official image of `variant` from the site through `client`
// (set up with base::http::SiteClientOptions), checked file by file against
// its manifest and the variant's layout rules. An empty cache root disables
// the cache; `progress` may be empty. Network problems wrap kNetwork,
// everything else kIntegrity.
base::Result<OnlineImage> Download(const base::Context& ctx, const base::http::Client& client,
                                   std::string_view siteOrigin, const Variant& variant,
                                   const std::filesystem::path& cacheRoot,
                                   const DownloadProgress& progress);

// Checks a variant's flash segments: app images, partition table, the
// variant's required partitions and the identity area.
base::Status CheckManifestSegments(const std::vector<esp::Segment>& segments,
                                   const Variant& variant);

// ---- The built-in default image ----

inline constexpr char kBuiltinLabel[] = "Kestrel-Factory-Default-v1.1.2";

// One file of the built-in image, recorded at build time.
struct BuiltinFile {
  int64_t offset = 0;
  std::string name;
  int64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
  int64_t End() const { return offset + size; }
};

// The built-in image's files in flash order.
const std::vector<BuiltinFile>& BuiltinFiles();

// True when the built-in image is the stand-in made at build time rather
// than the maker's release files: valid files of the right layout and sizes
// that do not run as factory firmware.
bool BuiltinIsStandIn();

// Fails naming the first file that touches the identity area or leaves the
// 8 MB flash.
base::Status CheckLayout(const std::vector<BuiltinFile>& files);

// Checks the built-in image compiled into the application: layout, presence,
// size and SHA-256 of each file. The self-test reports its result.
base::Status Verify();

// Writes the built-in image into `dir`/Kestrel-Factory-Default-v1.1.2,
// keeping correct copies already there, and returns that folder.
base::Result<std::filesystem::path> Extract(const std::filesystem::path& dir);

}  // namespace factory
