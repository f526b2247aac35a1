// The substitute community site's factory-firmware calls: the device landing
// endpoint and the device-lookup API that name a device's product edition,
// and the official factory firmware of every variant with its manifest,
// with fault switches for the failures the restore job must survive.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "image/imagegen.h"

namespace httplib {
class Server;
}

namespace devsite {

struct FactoryFaults {
  bool network = false;         // every factory firmware request answers 503
  bool wrongDigest = false;     // served files differ from their manifest digest
  bool wrongFileCount = false;  // manifests list one file too few
};

class FactoryRoutes {
 public:
  // Answers for a device serial number (any case, with or without ":" or
  // "-"): the product text the site names, such as "kestrel",
  // "kestrel_motion", "rk_kestrel" or "vela-card". Unknown serials get 404.
  void SetProduct(const std::string& serial, const std::string& product);
  void SetFaults(const FactoryFaults& faults);
  FactoryFaults faults() const;
  // Firmware files served so far (manifests not counted).
  int filesServed() const;

  // The files of a variant as served, made once by the image generator.
  const std::vector<imagegen::FactoryFile>* Files(const std::string& variant);
  std::string Manifest(const std::string& variant);
  // The product for a serial, or "" when unknown.
  std::string Product(const std::string& serial) const;
  void CountFile();

 private:
  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::map<std::string, std::string> products_;
  std::map<std::string, std::vector<imagegen::FactoryFile>> files_;
  FactoryFaults faults_;
  int filesServed_ = 0;
};

// Parses "SERIAL=PRODUCT" entries separated by ";" or "," (for a command
// line) into `routes`. Empty entries are skipped.
base::Status ParseProducts(std::string_view text, FactoryRoutes& routes);

// Registers on `server`:
//   POST /api/devices/landing            {"sn": serial} -> the device's product
//   GET  /v1/toys/sn/SERIAL/product      the device-lookup API's answer
//   GET  /assets/firmwares/VARIANT/manifest.json and the files it lists
void RegisterFactoryRoutes(httplib::Server& server, std::shared_ptr<FactoryRoutes> routes);

}  // namespace devsite
