// The plan of a wireless install: where the device's resident installer
// downloads the play from, and proof that it will be able to lay it out.
#include "base/file.h"
#include "core/core.h"
#include "firmware/firmware.h"
#include "syncer/manager.h"

namespace core {
namespace {

// The Core's code for a refused inspection.
base::Code FitCode(const base::Error& e) {
  // Maps only the checksum, no-space and app-too-big outcomes to their own codes; every other
  // refusal becomes kWirelessImage.
  base::Code fit = firmware::FitCodeOf(e);
  if (fit == firmware::kChecksum) return kChecksum;
  if (fit == firmware::kFitNoSpace) return kWirelessSpace;
  if (fit == firmware::kFitAppTooBig) return kWirelessAppBig;
  return kWirelessImage;
}

}  // namespace

base::Json ToJson(const WirelessPlan& p) {
  base::Json j = base::Json::object();
  j["url"] = p.url;
  j["size"] = p.size;
  j["sha256"] = p.sha256;
  j["appOffset"] = p.appOffset;
  // The key is only written when the flag is true.
  if (p.vaultIdentity) j["vaultIdentity"] = true;
  return j;
}

base::Result<WirelessPlan> Core::PlanWirelessWithCaps(const std::string& slug, bool allowIdVault,
                                                      bool allowRelocatorV2) {
  // The checks run in this order: the play exists, its firmware is on disk, the URL is known and
  // HTTPS, the file can be read, and the image passes inspection.
  if (auto p = Play(slug); !p) return base::Fail(p.error().WithCode(kOther));
  std::string dir = EffectiveLibraryDir();
  auto local = sync_->LocalFirmware(dir, slug);
  if (!local.found) return base::Fail(base::Error(kNotReady, "firmware not downloaded"));
  auto url = sync_->FirmwareURL(dir, slug);
  // Firmware missing from the catalog gets kNoFirmware; any other URL lookup failure gets kOther.
  if (!url && url.error().Is(syncer::kFirmwareNotAvailable)) {
    return base::Fail(url.error().WithCode(kNoFirmware));
  }
  if (!url) return base::Fail(url.error().WithCode(kOther));
  if (!url->starts_with("https://")) {
    return base::Fail(base::Error(kWirelessImage, "the firmware URL is not HTTPS"));
  }
  auto data = base::ReadFile(library::Library{dir}.FirmwarePath(slug));
  if (!data) return base::Fail(data.error().WithCode(kNotReady));
  // The locally recorded sha256 is passed in for the checksum comparison, and the two caps decide
  // which image features are accepted.
  auto image =
      firmware::InspectRecoveryWithCaps(*data, local.sha256, allowIdVault, allowRelocatorV2);
  if (!image) return base::Fail(image.error().WithCode(FitCode(image.error())));
  // The size comes from the local record, while the hash, app offset and identity flag come from
  // the inspected image.
  return WirelessPlan{*url, local.size, image->sha256, image->appOffset, image->vaultIdentity};
}

}  // namespace core
