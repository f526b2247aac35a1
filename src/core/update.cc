/*
 * Decides whether a newer desktop release is on offer by fetching the release manifest, decoding
 * the one product's releases, and picking the newest release above the running version that has an
 * HTTPS file for this platform. CheckAppUpdateForProduct streams at most 4 MiB of the body and
 * hands it to ParseDesktopReleaseForProduct. That function runs DecodeReleases and DecodeRelease,
 * then PickNewest, which relies on PlatformKeys, PickPlatformFile and IsNewerVersion. The chosen
 * release and file are then copied into an AppUpdate. Transport failures get the code kNetwork and
 * manifest failures get kOther. A missing or null product, release list or file list simply yields
 * no update.
 */
#include "core/update.h"

#include <charconv>
#include <chrono>

#include "base/strings.h"
#include "core/codes.h"
#include "platform/platform.h"

namespace core {
namespace {

// Passed to the fallback client through AppUpdateClientOptions as its time limit.
constexpr auto kCheckTimeout = std::chrono::seconds(12);
// The most manifest bytes kept; any bytes after this many are dropped and the read is ended.
constexpr size_t kMaxManifest = 4 * 1024 * 1024;

// Ends a body read once the cap is reached; not a failure.
inline constexpr base::Code kManifestCut{"core.manifest_cut"};

struct File {
  std::string platform;
  std::string name;
  int64_t size = 0;
  std::string url;
};

// The release's fields this check reads; a field of the wrong type is a
// failure naming it.
struct Release {
  std::string version;
  std::string date;
  // Kept as raw JSON and only read by ParseSummary for the release that is picked, so a summary of
  // any shape never fails the manifest.
  base::Json summary;
  std::string notes;
  std::vector<File> files;
};

// Turns a shape check into a Status whose text names the offending part, e.g. "files has the wrong
// type".
base::Status Expect(bool ok, std::string_view what) {
  if (ok) return {};
  return base::Fail(base::Errorf("{} has the wrong type", what));
}

base::Result<Release> DecodeRelease(const base::Json& j) {
  RETURN_IF_FAILED(Expect(j.is_object(), "release"));
  Release r;
  // Every ReadField call runs before the loop checks them, and the first failure in list order is
  // returned. A missing or null field leaves its default, as the tests show.
  for (auto s : {base::ReadField(j, "version", r.version), base::ReadField(j, "date", r.date),
                 base::ReadField(j, "notes", r.notes)}) {
    if (!s) return base::Fail(s.error());
  }
  // Copied without checking its type; ParseSummary later reduces any unusable shape to empty
  // texts.
  if (auto it = j.find("summary"); it != j.end()) r.summary = *it;
  auto files = j.find("files");
  // A release without files is still returned; PickNewest skips it because no file matches.
  if (files == j.end() || files->is_null()) return r;
  RETURN_IF_FAILED(Expect(files->is_array(), "files"));
  for (const auto& f : *files) {
    RETURN_IF_FAILED(Expect(f.is_object(), "file"));
    File file;
    for (auto s :
         {base::ReadField(f, "platform", file.platform), base::ReadField(f, "name", file.name),
          base::ReadField(f, "size", file.size), base::ReadField(f, "url", file.url)}) {
      if (!s) return base::Fail(s.error());
    }
    r.files.push_back(std::move(file));
  }
  return r;
}

// The releases of `product`, in manifest order.
base::Result<std::vector<Release>> DecodeReleases(const base::Json& doc, std::string_view product) {
  // Each level of products, then product, then releases may be absent or null, which gives an
  // empty list and no update. A level of the wrong type fails. One bad release fails the whole
  // manifest.
  RETURN_IF_FAILED(Expect(doc.is_object(), "manifest"));
  std::vector<Release> out;
  auto products = doc.find("products");
  if (products == doc.end() || products->is_null()) return out;
  RETURN_IF_FAILED(Expect(products->is_object(), "products"));
  auto p = products->find(std::string(product));
  if (p == products->end() || p->is_null()) return out;
  RETURN_IF_FAILED(Expect(p->is_object(), "product"));
  auto releases = p->find("releases");
  if (releases == p->end() || releases->is_null()) return out;
  RETURN_IF_FAILED(Expect(releases->is_array(), "releases"));
  for (const auto& r : *releases) {
    ASSIGN_OR_RETURN(Release release, DecodeRelease(r));
    out.push_back(std::move(release));
  }
  return out;
}

const File* PickPlatformFile(const std::vector<File>& files, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    for (const File& f : files) {
      if (base::EqualFold(f.platform, key) && f.url.starts_with("https://")) return &f;
    }
  }
  return nullptr;
}

// A summary is either {"zh": ..., "en": ...} or one text for both languages.
std::pair<std::string, std::string> ParseSummary(const base::Json& v) {
  if (v.is_object()) {
    auto zh = v.find("zh"), en = v.find("en");
    // A language counts as acceptable when it is absent, null or a string; a value of any other
    // type for either language empties both texts.
    bool zhOk = zh == v.end() || zh->is_null() || zh->is_string();
    bool enOk = en == v.end() || en->is_null() || en->is_string();
    std::string z = zhOk && zh != v.end() && zh->is_string() ? zh->get<std::string>() : "";
    std::string e = enOk && en != v.end() && en->is_string() ? en->get<std::string>() : "";
    // The emptiness check runs before trimming, so a text of blanks alone passes here and comes
    // out empty.
    if (zhOk && enOk && (!z.empty() || !e.empty()))
      return {std::string(base::Trim(z)), std::string(base::Trim(e))};
    return {};
  }
  // A single string serves both languages, trimmed; numbers, null and other types give two empty
  // texts.
  if (v.is_string()) {
    std::string s(base::Trim(v.get<std::string>()));
    return {s, s};
  }
  return {};
}

}  // namespace

// `available` and `currentVersion` are always written; every other field is written only when it
// is non-empty, or non-zero for the size.
base::Json ToJson(const AppUpdate& u) {
  base::Json j = base::Json::object();
  j["available"] = u.available;
  j["currentVersion"] = u.currentVersion;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("latestVersion", u.latestVersion);
  text("date", u.date);
  text("summaryZh", u.summaryZh);
  text("summaryEn", u.summaryEn);
  text("notesUrl", u.notesUrl);
  text("downloadUrl", u.downloadUrl);
  text("fileName", u.fileName);
  if (u.fileSize != 0) j["fileSize"] = u.fileSize;
  text("platform", u.platform);
  return j;
}

std::string_view BuildOS() { return platform::OS(); }

std::string_view BuildArch() { return platform::Arch(); }

std::string DesktopProductKey() {
  // Selects which entry under "products" this edition reads.
  return kestrel::IsGlobalEdition() ? "desktop-global" : "desktop";
}

// Only darwin and linux look at `arch`: arm64 gets its own keys and any other arch falls back to
// the x86_64/amd64 keys. Windows always gets the x64 keys. An unknown OS gets no keys, so no file
// can ever match.
std::vector<std::string> PlatformKeys(std::string_view os, std::string_view arch) {
  if (os == "windows") return {"windows-x64-setup", "windows-x64-zip"};
  if (os == "darwin") {
    if (arch == "arm64") return {"macos-arm64", "macos-universal"};
    return {"macos-x86_64", "macos-universal"};
  }
  if (os == "linux") {
    if (arch == "arm64") return {"linux-arm64-deb", "linux-arm64-tar"};
    return {"linux-amd64-deb", "linux-amd64-tar"};
  }
  return {};
}

// The leading 'v' and 'V' are each removed once, in that order, so "vV3" becomes "3" but "Vv3"
// keeps its 'v'. Everything from the first '+' or '-' onward is then cut, so "-rc1" becomes empty.
std::string NormalizeVersion(std::string_view v) {
  std::string_view s = base::Trim(v);
  std::string_view t = s;
  if (t.starts_with('v')) t.remove_prefix(1);
  if (t.starts_with('V')) t.remove_prefix(1);
  t = t.substr(0, t.find_first_of("+-"));
  return std::string(base::Trim(t));
}

std::optional<std::vector<int64_t>> ParseSemver(std::string_view v) {
  std::string s = NormalizeVersion(v);
  if (s.empty()) return std::nullopt;
  std::vector<int64_t> parts;
  std::string_view rest = s;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The '-' test is needed because from_chars accepts a sign for int64_t. Empty parts such as
    // those in "1..2" or "1.2." fail, and so does any part that overflows int64_t.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || part[0] == '-') {
      return std::nullopt;
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return parts;
}

bool IsNewerVersion(std::string_view a, std::string_view b) {
  auto pa = ParseSemver(a), pb = ParseSemver(b);
  if (!pa || !pb) return false;
  size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; i++) {
    int64_t x = i < pa->size() ? (*pa)[i] : 0;
    int64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

namespace {

// The newest release above `currentVersion` with a file for the platform
// keys, and that file; nulls when there is none.
std::pair<const Release*, const File*> PickNewest(const std::vector<Release>& releases,
                                                  const std::string& currentVersion,
                                                  const std::vector<std::string>& keys) {
  const Release* taken = nullptr;
  const File* takenFile = nullptr;
  std::string takenVersion;
  for (const Release& r : releases) {
    std::string version = NormalizeVersion(r.version);
    // A current version that does not parse, such as "dev", makes every IsNewerVersion call false,
    // so no update is ever offered.
    if (version.empty() || !IsNewerVersion(version, currentVersion)) continue;
    const File* file = PickPlatformFile(r.files, keys);
    if (!file) continue;
    // Only a strictly newer version replaces the one taken, so of two equal versions ("0.11.0" and
    // "v0.11") the first in the manifest is kept.
    if (!taken || IsNewerVersion(version, takenVersion)) {
      taken = &r;
      takenFile = file;
      takenVersion = version;
    }
  }
  return {taken, takenFile};
}

}  // namespace

base::Result<AppUpdate> ParseDesktopReleaseForProduct(std::string_view manifest,
                                                      std::string_view product,
                                                      std::string_view currentVersion,
                                                      std::string_view os, std::string_view arch) {
  // Decoded with the kReplace mode for bad UTF-8; the decode error and the DecodeReleases error
  // are both wrapped with the prefix "invalid releases.json: ".
  auto doc = base::DecodeJSON(manifest, base::BadUtf8::kReplace);
  if (!doc)
    return base::Fail(
        base::Error::WrapText("invalid releases.json: " + doc.error().text(), doc.error()));
  auto releases = DecodeReleases(*doc, product);
  if (!releases) {
    return base::Fail(base::Error::WrapText("invalid releases.json: " + releases.error().text(),
                                            releases.error()));
  }
  AppUpdate out;
  out.currentVersion = NormalizeVersion(currentVersion);
  // A version that normalizes to nothing, such as "-rc1", is reported as given instead of as an
  // empty string.
  if (out.currentVersion.empty()) out.currentVersion = std::string(currentVersion);
  auto [taken, takenFile] = PickNewest(*releases, out.currentVersion, PlatformKeys(os, arch));
  // No candidate is not an error: the record comes back with available=false and only
  // currentVersion set.
  if (!taken) return out;
  out.available = true;
  out.latestVersion = NormalizeVersion(taken->version);
  out.date = taken->date;
  std::tie(out.summaryZh, out.summaryEn) = ParseSummary(taken->summary);
  if (taken->notes.starts_with("https://")) out.notesUrl = taken->notes;
  out.downloadUrl = takenFile->url;
  out.fileName = takenFile->name;
  out.fileSize = takenFile->size;
  out.platform = takenFile->platform;
  return out;
}

base::Result<AppUpdate> CheckAppUpdateForProduct(const base::Context& ctx,
                                                 const base::http::Client* client,
                                                 std::string_view manifestUrl,
                                                 std::string_view product,
                                                 std::string_view currentVersion,
                                                 std::string_view os, std::string_view arch) {
  // The fallback is built on every call, even when a client is given, and it is only used when
  // `client` is null.
  base::http::Client fallback(AppUpdateClientOptions(""));
  if (!client) client = &fallback;
  base::http::ClientRequest req;
  req.url = std::string(manifestUrl);
  req.headers = {{"Accept", "application/json"},
                 {"Cache-Control", "no-cache"},
                 {"User-Agent", "Kestrel-Desktop/" + std::string(currentVersion)}};
  int status = 0;
  std::string body;
  auto r = client->Stream(
      ctx, req,
      [&](const base::http::ClientResponse& head) -> base::Status {
        status = head.status;
        return {};
      },
      [&](std::string_view chunk) -> base::Status {
        // Example: with 10 bytes of room left and a 16-byte chunk, 10 bytes are kept and the read
        // stops. A chunk that exactly fills the room also stops the read, which is harmless
        // because nothing more could be kept.
        size_t room = kMaxManifest - body.size();
        body.append(chunk.substr(0, room));
        if (chunk.size() >= room) return base::Fail(base::Error(kManifestCut, "manifest cut"));
        return {};
      });
  // Reaching the cap is not treated as a failure; the truncated body goes on to the status check
  // and the parser, where it usually fails as kOther.
  if (!r && !r.error().Is(kManifestCut)) return base::Fail(r.error().WithCode(kNetwork));
  if (status != 200) {
    // A status of 0 here means no response head was ever reported.
    return base::Fail(base::Error(kNetwork, fmt::format("release check returned HTTP {}", status)));
  }
  auto update = ParseDesktopReleaseForProduct(body, product, currentVersion, os, arch);
  if (!update) return base::Fail(update.error().WithCode(kOther));
  return update;
}

base::http::ClientOptions AppUpdateClientOptions(std::string extraCAFile) {
  return base::http::SiteClientOptions(std::move(extraCAFile), kCheckTimeout);
}

base::Result<AppUpdate> CheckAppUpdate(const base::Context& ctx, const base::http::Client* client,
                                       std::string_view manifestUrl) {
  return CheckAppUpdateForProduct(ctx, client, manifestUrl, DesktopProductKey(), kestrel::kVersion,
                                  BuildOS(), BuildArch());
}

}  // namespace core
