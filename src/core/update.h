// The application update check: reads the maker's release manifest and tells
// whether a newer release exists for the platform this build runs on. Nothing
// is downloaded; the page shows the result and opens its links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "kestrel/build_config.h"

namespace core {

// The result of an update check. Failures carry the code "network" (no
// answer, a status other than 200, an unreadable body) or "other" (a
// manifest that cannot be read).
struct AppUpdate {
  bool available = false;
  std::string currentVersion;
  std::string latestVersion;
  std::string date;
  std::string summaryZh;
  std::string summaryEn;
  std::string notesUrl;
  std::string downloadUrl;
  std::string fileName;
  int64_t fileSize = 0;
  std::string platform;  // the matched file's platform as the manifest writes it
};

// The record as the page receives it: empty texts and a zero size left out.
base::Json ToJson(const AppUpdate& u);

// The operating system ("linux", "windows", "darwin") and architecture
// ("amd64", "arm64", ...) this program was built for.
std::string_view BuildOS();
std::string_view BuildArch();

// The manifest's product key of this build's edition.
std::string DesktopProductKey();

// Checks for this build: its edition's product, its version, its platform.
// Without a client, a new one with a 12 s limit is used.
// The options of the client that reads the release manifest.
base::http::ClientOptions AppUpdateClientOptions(std::string extraCAFile);

base::Result<AppUpdate> CheckAppUpdate(const base::Context& ctx,
                                       const base::http::Client* client = nullptr,
                                       std::string_view manifestUrl = kestrel::kReleaseManifestUrl);

base::Result<AppUpdate> CheckAppUpdateForProduct(const base::Context& ctx,
                                                 const base::http::Client* client,
                                                 std::string_view manifestUrl,
                                                 std::string_view product,
                                                 std::string_view currentVersion,
                                                 std::string_view os, std::string_view arch);

// Picks the newest release above `currentVersion` that has a usable file for
// the platform. Fails only on a manifest that cannot be decoded.
base::Result<AppUpdate> ParseDesktopReleaseForProduct(std::string_view manifest,
                                                      std::string_view product,
                                                      std::string_view currentVersion,
                                                      std::string_view os, std::string_view arch);

// "v1.2.3-beta+7" -> "1.2.3".
std::string NormalizeVersion(std::string_view v);
// The numeric parts of a normalised version, or nothing when any part is
// not a decimal number.
std::optional<std::vector<int64_t>> ParseSemver(std::string_view v);
// True when `a` is a higher version than `b` (missing parts count as 0);
// false when either is not a version.
bool IsNewerVersion(std::string_view a, std::string_view b);

// The manifest's platform keys for a system, most wanted first; none for a
// system that has no downloads.
std::vector<std::string> PlatformKeys(std::string_view os, std::string_view arch);

}  // namespace core
