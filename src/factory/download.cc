// Official factory images: manifest, download with cache, and the layout
// rules each variant's image must meet.
#include <algorithm>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "factory/internal.h"
#include "firmware/firmware.h"

namespace factory {

namespace {

// The body limit passed with every request for the release's manifest and files.
constexpr size_t kBodyLimit = 0x800001;
using firmware::kFlashSize;
using firmware::kTableSize;

// Builds kNetwork errors with a fixed prefix; for example, a 404 becomes "network error fetching
// official firmware: HTTP 404 from <url>".
template <typename... Args>
base::Error NetworkError(fmt::format_string<Args...> f, Args&&... args) {
  return base::Error(kNetwork, "network error fetching official firmware: " +
                                   fmt::format(f, std::forward<Args>(args)...));
}

struct ManifestFile {
  std::string name;
  int64_t address = 0;
  int64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::string version;
  std::string firmwareCommit;
  std::string productKey;
  std::string hardwareVersion;
  std::vector<ManifestFile> files;
};

// Decodes fields without judging them: a field of the wrong JSON type fails through ReadField,
// while a JSON null body or a missing or null files list yields an incomplete Manifest that
// CheckManifest then rejects.
base::Result<Manifest> DecodeManifest(std::string_view body) {
  ASSIGN_OR_RETURN(auto doc, base::DecodeJSON(body));
  Manifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) return base::Fail(base::Error("the manifest is not a JSON object"));
  for (auto [key, out] : {std::pair{"version", &m.version},
                          {"firmwareCommit", &m.firmwareCommit},
                          {"productKey", &m.productKey},
                          {"hardwareVersion", &m.hardwareVersion}}) {
    RETURN_IF_FAILED(base::ReadField(doc, key, *out));
  }
  auto files = doc.find("files");
  if (files == doc.end() || files->is_null()) return m;
  if (!files->is_array()) return base::Fail(base::Error("files: not a list"));
  for (const auto& f : *files) {
    if (!f.is_object()) return base::Fail(base::Error("files: entry is not an object"));
    ManifestFile mf;
    for (const base::Status& st :
         {base::ReadField(f, "name", mf.name), base::ReadField(f, "address", mf.address),
          base::ReadField(f, "size", mf.size), base::ReadField(f, "sha256", mf.sha256)}) {
      if (!st) return base::Fail(st.error());
    }
    m.files.push_back(std::move(mf));
  }
  return m;
}

bool IsHexDigest(std::string_view s) { return s.size() == 64 && base::IsLowerHex(s); }

// The manifest lists exactly the variant's files, each once, at its address.
base::Status CheckManifest(Manifest& m, const Variant& variant, int64_t& total) {
  // A blank value in any of the four identity fields is rejected, which includes the empty
  // Manifest produced from a null document.
  if (m.version.empty() || m.firmwareCommit.empty() || m.productKey.empty() ||
      m.hardwareVersion.empty()) {
    return base::Fail(IntegrityError("manifest missing required fields"));
  }
  const auto want = Addresses(variant);
  // The count check and the duplicate check below together require each expected file exactly
  // once: five entries for a four-file variant fail here, and a name repeated among four fails
  // below.
  if (m.files.size() != want.size()) {
    return base::Fail(
        IntegrityError("manifest has {} files, want {}", m.files.size(), want.size()));
  }
  std::set<std::string> seen;
  total = 0;
  for (auto& f : m.files) {
    // Normalises the digest in place so that IsHexDigest, which accepts only 64 lower-case hex
    // digits, and the later Matches calls both see trimmed lower-case text; this is why the
    // manifest is taken by non-const reference.
    f.sha256 = base::AsciiLower(base::Trim(f.sha256));
    auto known = std::find_if(want.begin(), want.end(),
                              [&](const FileAddress& a) { return a.name == f.name; });
    if (known == want.end() || seen.contains(f.name) || known->address != f.address || f.size < 1 ||
        !IsHexDigest(f.sha256)) {
      return base::Fail(IntegrityError("unexpected manifest entry {:?}", f.name));
    }
    seen.insert(f.name);
    // The sum of the declared sizes becomes the total that Download reports through progress.
    total += f.size;
  }
  return {};
}

// The size is compared first, so a file of the wrong length is rejected without being hashed.
bool Matches(std::string_view data, const ManifestFile& f) {
  return static_cast<int64_t>(data.size()) == f.size &&
         base::HexEncode(base::Sha256(data)) == f.sha256;
}

}  // namespace

// Keeps ASCII letters, digits, '-', '.' and '_' and turns every other byte into '_'. For example,
// "1.2 beta/../x" becomes "1.2_beta_.._x", which contains no path separator. An empty input
// becomes "unknown".
std::string SanitizePathPart(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool keep = base::IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_';
    out += keep ? c : '_';
  }
  return out.empty() ? "unknown" : out;
}

// Form-style query escaping: unreserved ASCII bytes pass unchanged, a space becomes '+', and every
// other byte becomes %XX of its unsigned value. For example, "a&b=c/d" gives "a%26b%3Dc%2Fd", and
// byte 0xE9 gives "%E9".
std::string FormEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (base::IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

namespace {

// One variant's release on the site.
struct Release {
  // The context and client are held by reference, so a Release must not outlive the Download call
  // that builds it.
  const base::Context& ctx;
  const base::http::Client& http;
  std::string folder;  // the release folder's URL

  base::Result<std::string> Get(const std::string& url) const {
    base::http::ClientRequest req{
        .method = "GET", .url = url, .headers = {{"Cache-Control", "no-cache"}}, .body = ""};
    auto r = http.DoPrefix(ctx, req, kBodyLimit);
    // Transport failures and any status other than 200 both become kNetwork errors; the body is
    // returned only on a 200.
    if (!r) return base::Fail(NetworkError("{}", r.error().text()));
    if (r->status != 200) return base::Fail(NetworkError("HTTP {} from {}", r->status, url));
    return std::move(r->body);
  }

  // The bytes of `f`: the cached copy when it matches, else downloaded,
  // checked and cached (when `cacheDir` is set).
  base::Result<std::string> File(const ManifestFile& f, const std::string& version,
                                 const std::filesystem::path& cacheDir) const {
    if (!cacheDir.empty()) {
      // A cached copy is used only when its size and digest match the manifest; an unreadable or
      // altered copy falls through to a download.
      if (auto c = base::ReadFile(cacheDir / f.name); c && Matches(*c, f)) return std::move(*c);
    }
    // The query carries the escaped version and the first 12 hex digits of the digest, as in
    // ?v=1.2+beta&sha=<12 digits>, so a new version or a changed file requests a different URL.
    ASSIGN_OR_RETURN(std::string got,
                     Get(fmt::format("{}/{}?v={}&sha={}", folder, f.name, FormEscape(version),
                                     f.sha256.substr(0, 12))));
    // Downloaded bytes are checked before they are cached or returned, so bytes that fail the
    // check never reach the cache.
    if (!Matches(got, f)) return base::Fail(IntegrityError("{} checksum mismatch", f.name));
    // A cache that cannot be written only costs a later download.
    if (!cacheDir.empty() && base::MakeDirs(cacheDir, 0755)) {
      (void)base::WriteFileAtomic(cacheDir / f.name, got, 0644);
    }
    return got;
  }
};

}  // namespace

base::Result<OnlineImage> Download(const base::Context& ctx, const base::http::Client& http,
                                   std::string_view siteOrigin, const Variant& variant,
                                   const std::filesystem::path& cacheRoot,
                                   const DownloadProgress& progress) {
  // An invalid variant fails before any request is made.
  if (!variant.Valid()) {
    return base::Fail(IntegrityError("unsupported firmware variant {:?}", variant.str()));
  }
  // Each file, and the manifest, is fetched under <trimmed origin>/assets/firmwares/<variant>.
  const std::string base =
      std::string(TrimSlashes(siteOrigin)) + "/assets/firmwares/" + variant.str();

  const Release release{ctx, http, base};
  ASSIGN_OR_RETURN(auto body, release.Get(base + "/manifest.json"));
  auto m = DecodeManifest(body);
  // A decoding failure is wrapped as kIntegrity, not kNetwork, because the fetch itself succeeded.
  if (!m) return base::Fail(IntegrityError("invalid manifest JSON: {}", m.error().text()));
  int64_t total = 0;
  RETURN_IF_FAILED(CheckManifest(*m, variant, total));

  std::filesystem::path cacheDir;
  // Each version gets its own cache folder, for example root/kestrel-default/1.2_beta for version
  // "1.2 beta". Without a cache root, cacheDir stays empty, and File treats that as no cache.
  if (!cacheRoot.empty()) cacheDir = cacheRoot / variant.str() / SanitizePathPart(m->version);
  OnlineImage img{.variant = variant,
                  .version = m->version,
                  .productKey = m->productKey,
                  .hardwareVersion = m->hardwareVersion,
                  .segments = {}};
  int64_t done = 0;
  // Files are fetched in manifest order. After each file, progress reports the running sum of
  // declared sizes against the total, so the last call is (total, total).
  for (const auto& f : m->files) {
    ASSIGN_OR_RETURN(std::string data, release.File(f, m->version, cacheDir));
    img.segments.push_back({static_cast<uint32_t>(f.address), std::move(data)});
    done += f.size;
    if (progress) progress(done, total);
  }
  // Sorting by offset puts the segments in address order whatever order the manifest listed them
  // in; stable_sort keeps list order for equal offsets.
  std::stable_sort(
      img.segments.begin(), img.segments.end(),
      [](const esp::Segment& a, const esp::Segment& b) { return a.offset < b.offset; });
  // The layout rules run on the complete, sorted image, and only after every file has passed its
  // digest check.
  RETURN_IF_FAILED(CheckManifestSegments(img.segments, variant));
  return img;
}

namespace {

struct TableEntry {
  int64_t offset = 0;
  int64_t size = 0;
};

// Reads the four bytes at i as a little-endian value; for example, bytes 00 00 01 00 give 0x10000.
// The caller must keep i+3 inside b.
uint32_t Le32(std::string_view b, size_t i) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; k--) v = (v << 8) | static_cast<uint8_t>(b[i + k]);
  return v;
}

// Reads 32-byte entries until one lacks the two leading marker bytes or fewer than 32 bytes
// remain. In each entry the offset is at +4, the size at +8, and a NUL-terminated label sits in
// the 16 bytes from +12. A later entry with the same label replaces an earlier one.
std::map<std::string, TableEntry> ReadTable(std::string_view t) {
  std::map<std::string, TableEntry> out;
  for (size_t at = 0; at + 32 <= t.size(); at += 32) {
    if (static_cast<uint8_t>(t[at]) != 0xAA || static_cast<uint8_t>(t[at + 1]) != 0x50) break;
    std::string_view label = t.substr(at + 12, 16);
    label = label.substr(0, label.find('\0'));
    out.insert_or_assign(std::string(label), TableEntry{Le32(t, at + 4), Le32(t, at + 8)});
  }
  return out;
}

using Table = std::map<std::string, TableEntry>;

// The manifest's segments by flash address.
class SegmentMap {
 public:
  // Only a reference to the vector is kept, so the map must not outlive the segments it was built
  // from.
  explicit SegmentMap(const std::vector<esp::Segment>& segments) : segments_(segments) {}

  // The bytes of the segment at `address`, or nullptr.
  const std::string* At(int64_t address) const {
    // A linear scan; when two segments share an address, the first one listed wins.
    for (const auto& s : segments_) {
      if (s.offset == address) return &s.data;
    }
    return nullptr;
  }
  // True when a non-empty segment of at most `max` bytes is at `address`.
  bool SizeIn(int64_t address, int64_t max) const {
    const std::string* s = At(address);
    return s && !s->empty() && static_cast<int64_t>(s->size()) <= max;
  }

 private:
  const std::vector<esp::Segment>& segments_;
};

// Every app the variant boots (bootloader, factory app, recovery or
// installer) is an ESP image.
base::Status CheckApps(const SegmentMap& map, const Variant& variant) {
  // Addresses that must hold an app whose first byte is 0xE9: 0x0 and 0x10000 for every variant,
  // 0x700000 for vela-default, and 0x6C0000 for the motion variants and kestrel-default-intl.
  std::vector<int64_t> apps = {0x0, 0x10000};
  if (variant == kVelaDefault) apps.push_back(0x700000);
  if (variant.IsMotion() || variant == kKestrelDefaultIntl) apps.push_back(0x6C0000);
  for (int64_t a : apps) {
    const std::string* s = map.At(a);
    if (!s || s->empty() || static_cast<uint8_t>((*s)[0]) != 0xE9) {
      return base::Fail(IntegrityError("segment at {:#x} is not an ESP image", a));
    }
  }
  return {};
}

// The table entry `label` is at `offset` with `size`.
base::Status Require(const Table& parts, std::string_view label, int64_t offset, int64_t size) {
  // The label must exist with exactly this offset and size; any difference gives the same mismatch
  // error naming the label.
  auto it = parts.find(std::string(label));
  if (it == parts.end() || it->second.offset != offset || it->second.size != size) {
    return base::Fail(IntegrityError("partition {} mismatch", label));
  }
  return {};
}

// Motion variants have no assets area. They require the legacy_cardid, netcfg and recovery entries
// and an installer segment of 1 to 0x140000 bytes at 0x6C0000.
void AddMotionChecks(const SegmentMap& map, const Table& parts, std::vector<base::Status>& checks) {
  checks.push_back(Require(parts, "legacy_cardid", 0x356000, 0x4000));
  checks.push_back(Require(parts, "netcfg", 0x6BC000, 0x4000));
  checks.push_back(Require(parts, "recovery", 0x6C0000, 0x140000));
  if (!map.SizeIn(0x6C0000, 0x140000)) {
    checks.push_back(base::Fail(IntegrityError("installer segment size invalid")));
  }
}

// The checks of the editions with an image-assets area; an invalid assets
// segment fails at once.
base::Status AddStandardChecks(const SegmentMap& map, const Table& parts, const Variant& variant,
                               std::vector<base::Status>& checks) {
  // The assets segment must be exactly 0x100000 bytes and start with "AVA1". This failure returns
  // directly and the caller discards the queued checks, so it is reported ahead of even the
  // factory entry.
  const std::string* ava = map.At(0x3FA000);
  if (!ava || ava->size() != 0x100000 || !ava->starts_with("AVA1")) {
    return base::Fail(IntegrityError("imgava invalid"));
  }
  checks.push_back(Require(parts, "cardid", 0x356000, 0x4000));
  checks.push_back(Require(parts, "imgava", 0x3FA000, 0x100000));
  // vela-default requires a recovery entry and segment and forbids imguser; kestrel-default
  // forbids recovery and requires imguser; kestrel-default-intl requires imguser, netcfg and
  // recovery, plus an installer segment.
  if (variant == kVelaDefault) {
    checks.push_back(Require(parts, "recovery", 0x700000, 0x100000));
    if (parts.contains("imguser")) {
      checks.push_back(base::Fail(IntegrityError("vela firmware must not have imguser")));
    }
    if (!map.SizeIn(0x700000, 0x100000)) {
      checks.push_back(base::Fail(IntegrityError("vela recovery size invalid")));
    }
  } else if (variant == kKestrelDefault) {
    if (parts.contains("recovery")) {
      checks.push_back(base::Fail(IntegrityError("standard CN firmware must not have recovery")));
    }
    checks.push_back(Require(parts, "imguser", 0x35A000, 0x20000));
  } else if (variant == kKestrelDefaultIntl) {
    checks.push_back(Require(parts, "imguser", 0x35A000, 0x20000));
    checks.push_back(Require(parts, "netcfg", 0x6BC000, 0x4000));
    checks.push_back(Require(parts, "recovery", 0x6C0000, 0x140000));
    if (!map.SizeIn(0x6C0000, 0x140000)) {
      checks.push_back(base::Fail(IntegrityError("installer segment size invalid")));
    }
  } else {
    // Any other non-motion name is queued as unsupported rather than returned at once.
    checks.push_back(base::Fail(IntegrityError("unsupported variant {:?}", variant.str())));
  }
  return {};
}

// The variant's table entries and segment sizes; the first failure in the
// order the checks are listed.
base::Status CheckVariantLayout(const SegmentMap& map, const Table& parts, const Variant& variant) {
  // The factory entry is checked for every variant and listed first, so its mismatch is reported
  // ahead of the variant's own rules.
  std::vector<base::Status> checks = {Require(parts, "factory", 0x10000, 0x300000)};
  if (variant.IsMotion()) {
    AddMotionChecks(map, parts, checks);
  } else {
    RETURN_IF_FAILED(AddStandardChecks(map, parts, variant, checks));
  }
  // Every check has already been evaluated; only the first failing one in list order is returned.
  for (const auto& st : checks) {
    if (!st) return st;
  }
  return {};
}

// No segment reaches into the identity area or past the flash, checked in
// address order.
base::Status CheckBounds(const std::vector<esp::Segment>& segments) {
  // Sorting pointers leaves the caller's vector untouched, and it makes the reported segment the
  // lowest-addressed offender.
  std::vector<const esp::Segment*> byAddress;
  for (const auto& s : segments) byAddress.push_back(&s);
  std::stable_sort(
      byAddress.begin(), byAddress.end(),
      [](const esp::Segment* a, const esp::Segment* b) { return a->offset < b->offset; });
  for (const esp::Segment* s : byAddress) {
    const int64_t start = s->offset, end = start + static_cast<int64_t>(s->data.size());
    // Ranges are half-open, and the identity test runs before the flash test. A segment overlaps
    // the identity area when it starts before the area's end and ends after its start, so a
    // segment ending exactly at kIdentityOffset passes.
    if (start < firmware::kIdentityOffset + firmware::kIdentitySize &&
        end > firmware::kIdentityOffset) {
      return base::Fail(IntegrityError("segment at {:#x} overlaps cardid", start));
    }
    if (start < 0 || end > kFlashSize) {
      return base::Fail(IntegrityError("segment at {:#x} exceeds 8 MB flash", start));
    }
  }
  return {};
}

}  // namespace

base::Status CheckManifestSegments(const std::vector<esp::Segment>& segments,
                                   const Variant& variant) {
  // The checks run in a fixed order: app images, table size, partition layout, then bounds. The
  // first failure is returned.
  const SegmentMap map(segments);
  RETURN_IF_FAILED(CheckApps(map, variant));
  const std::string* table = map.At(0x8000);
  // A missing table counts as size 0, so it fails the size check before it could be dereferenced.
  size_t tableLen = table ? table->size() : 0;
  if (tableLen != kTableSize) {
    return base::Fail(IntegrityError("partition table size {}, want 3072", tableLen));
  }
  RETURN_IF_FAILED(CheckVariantLayout(map, ReadTable(*table), variant));
  return CheckBounds(segments);
}

}  // namespace factory
