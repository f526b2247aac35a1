// The plan of a wireless install: where the device's resident installer
// downloads the play from, and proof that it will be able to lay it out.
#include "base/file.h"
#include "core/core.h"
#include "firmware/firmware.h"
#include "syncer/manager.h"

namespace core {
namespace {

// The Core's code for a refused inspection.
std::string FitCode(const base::Error& e) {
  const firmware::FitError* fit = firmware::AsFitError(e);
  if (!fit) return "wireless_image";
  if (fit->kind == firmware::kFitChecksum) return "checksum";
  if (fit->kind == firmware::kFitNoSpace) return "wireless_space";
  if (fit->kind == firmware::kFitAppTooBig) return "wireless_app_big";
  return "wireless_image";
}

}  // namespace

base::Json ToJson(const WirelessPlan& p) {
  base::Json j = base::Json::object();
  j["url"] = p.url;
  j["size"] = p.size;
  j["sha256"] = p.sha256;
  j["appOffset"] = p.appOffset;
  if (p.vaultIdentity) j["vaultIdentity"] = true;
  return j;
}

base::Result<WirelessPlan> Core::PlanWirelessWithCaps(const std::string& slug, bool allowIDVault,
                                                      bool allowRelocatorV2) {
  if (auto p = Play(slug); !p) return base::Fail(Error("other", p.error()));
  std::string dir = EffectiveLibraryDir();
  auto local = sync_->LocalFirmware(dir, slug);
  if (!local.found) return base::Fail(Error("not_ready", "firmware not downloaded"));
  auto url = sync_->FirmwareURL(dir, slug);
  if (!url && url.error().Is(syncer::kFirmwareNotAvailable)) {
    return base::Fail(Error("no_firmware", url.error()));
  }
  if (!url) return base::Fail(Error("other", url.error()));
  if (!url->starts_with("https://")) {
    return base::Fail(Error("wireless_image", "the firmware URL is not HTTPS"));
  }
  auto data = base::ReadFile(library::Library{dir}.FirmwarePath(slug));
  if (!data) return base::Fail(Error("not_ready", data.error()));
  auto image =
      firmware::InspectRecoveryWithCaps(*data, local.sha256, allowIDVault, allowRelocatorV2);
  if (!image) return base::Fail(Error(FitCode(image.error()), image.error()));
  return WirelessPlan{*url, local.size, image->sha256, image->appOffset, image->vaultIdentity};
}

}  // namespace core
