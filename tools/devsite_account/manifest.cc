// The release manifest the substitute site serves by default: both desktop
// products, the build's own version and the next minor one.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "devsite_account/account_site.h"
#include "kestrel/build_config.h"

namespace devsite {
namespace {

using base::Json;

std::string NextMinor(std::string_view version) {
  int major = 0, minor = 0;
  std::sscanf(std::string(version).c_str(), "%d.%d", &major, &minor);
  return std::to_string(major) + "." + std::to_string(minor + 1) + ".0";
}

// One release of `product`: a file for every platform, named, sized and
// digested from its name so that the manifest is the same on every run.
Json ReleaseJson(const std::string& version, const std::string& date, const char* product) {
  Json files = Json::array();
  struct F {
    const char* platform;
    const char* suffix;
  };
  for (F f :
       {F{"windows-x64-setup", "windows-x64-setup.exe"}, F{"windows-x64-zip", "windows-x64.zip"},
        F{"macos-universal", "macos-universal.dmg"}, F{"linux-amd64-deb", "linux-amd64.deb"},
        F{"linux-amd64-tar", "linux-amd64.tar.gz"}, F{"linux-arm64-deb", "linux-arm64.deb"},
        F{"linux-arm64-tar", "linux-arm64.tar.gz"}}) {
    std::string name = std::string(product) + "-" + version + "-" + f.suffix;
    files.push_back(
        Json{{"platform", f.platform},
             {"name", name},
             {"size", 40000000 + static_cast<int64_t>(name.size()) * 1000},
             {"sha256", base::HexEncode(base::Sha256(name))},
             {"url", std::string(kestrel::kUpdatePrefixFiles) + "v" + version + "/" + name}});
  }
  return Json{{"version", "v" + version},
              {"date", date},
              {"summary", Json{{"zh", "稳定性改进与新的社区功能。"},
                               {"en", "Stability improvements and new community features."}}},
              {"notes", std::string(kestrel::kUpdatePrefixReleases) + "/tag/v" + version},
              {"files", files}};
}

}  // namespace

std::string DefaultManifest() {
  std::string next = NextMinor(kestrel::kVersion);
  std::string current = kestrel::kVersion;
  Json products = Json::object();
  for (const char* key : {"desktop", "desktop-global"}) {
    const char* product = std::string_view(key) == "desktop" ? "Kestrel" : "KestrelGlobal";
    products[key] = Json{{"releases", Json::array({ReleaseJson(current, "2026-10-01", product),
                                                   ReleaseJson(next, "2026-12-01", product)})}};
  }
  return base::EncodeJSON(Json{{"products", products}}, 2) + "\n";
}

}  // namespace devsite
