// Synthesises deterministic, valid ESP32-C3 files for tests, the simulated
// device, the substitute community site and play authors: app images,
// partition tables, identity areas in NVS format, merged plays and factory
// variant sets. The same arguments always give the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace imagegen {

// ---- App images ----

struct AppOptions {
  int64_t length = 0;  // whole file, including an appended digest
  bool hash = true;    // append the SHA-256 of the image
  uint32_t seed = 0;   // varies the content
  uint16_t chip = 5;   // ESP32-C3
};

// An app image of exactly `length` bytes. The length without the digest must
// be a multiple of 16 of at least 64.
base::Result<std::string> App(const AppOptions& opt);

// A second-stage bootloader image (no appended digest).
std::string Bootloader(int64_t length = 22496);

// ---- Partition tables ----

struct Part {
  std::string label;
  int typ = 1;
  int subtype = 0;
  int64_t offset = 0;
  int64_t size = 0;
  uint32_t flags = 0;
};

// Parses "label:type:subtype:offset:size[:flags]" entries separated by
// commas, or a preset name: "factory" (the factory layout without its
// recovery app), "factory-noid" (the same without the identity partition),
// or a factory variant name ("builtin", "kestrel-default", ...).
// Types: app, data or a number; subtypes: factory, ota_0..ota_15, test, ota,
// phy, nvs, fat, spiffs, littlefs or a number. Numbers may be hexadecimal.
base::Result<std::vector<Part>> ParseLayout(std::string_view text);

enum class Seal {
  kSealed,    // checksum slot with the MD5 of the entries
  kUnsealed,  // no checksum slot
  kBadMD5,    // checksum slot with a wrong digest
};

// A 3072-byte table. Labels are written up to 16 bytes (a 16-byte label has
// no terminating NUL).
std::string Table(const std::vector<Part>& parts, Seal seal = Seal::kSealed);

// ---- Identity areas (NVS) ----

struct NvsEntry {
  uint8_t ns = 0;
  std::string key;
  bool isStr = false;
  std::string str;
  uint8_t u8 = 0;
};

struct NvsPage {
  uint32_t state = 0xFFFFFFFE;  // active; 0xFFFFFFFC full; 0xFFFFFFFF erased
  std::vector<NvsEntry> entries;
};

// A 16 KiB NVS area holding `pages` (at most four; the rest erased).
std::string NvsArea(const std::vector<NvsPage>& pages);

// An identity area: namespace "tavrin-key" (index 1) with `id` as strings.
std::string IdentityArea(const std::map<std::string, std::string>& id);

// The same with the CRC of its last entry spoiled.
std::string CorruptIdentityArea(const std::map<std::string, std::string>& id);

// ---- Merged plays ----

struct PlayOptions {
  std::vector<Part> layout;
  int64_t appLength = 0x40000;
  bool appHash = true;
  std::set<std::string> empty;  // data partitions left erased in the file
  Seal seal = Seal::kSealed;
  int64_t minSize = 0;  // pad the file with 0xFF to at least this many bytes
};

// Bootloader at 0, table at 0x8000, the app at the first app partition (the
// one at 0x10000 when present), 4 KiB of content at the start of every other
// data partition not listed as empty, gaps 0xFF.
base::Result<std::string> Play(const PlayOptions& opt);

// ---- Factory firmware ----

struct FactoryFile {
  std::string name;
  int64_t address = 0;
  std::string data;
};

struct FactoryOptions {
  std::string version = "1.1.2";
  int64_t appLength = 2665312;
};

// The files of a factory variant ("kestrel-default", "kestrel-default-intl",
// "kestrel-motion-cn", "kestrel-motion-intl", "vela-default", or "builtin"
// for the built-in default image), in flash order.
base::Result<std::vector<FactoryFile>> FactorySet(std::string_view variant,
                                                  const FactoryOptions& opt = {});

// manifest.json for a variant set.
std::string Manifest(std::string_view variant, const std::vector<FactoryFile>& files,
                     const FactoryOptions& opt = {});

}  // namespace imagegen
