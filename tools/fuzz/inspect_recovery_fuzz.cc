// Fuzzes the wireless-install check and the USB plan.
//
// Input: one byte of flags, then either the whole file (flag 0x04) or a
// merged play composed from the rest: 3072 bytes of partition table placed
// at 0x8000 and the remainder placed at the app offset 0x10000.
// Results are dropped on purpose: a fuzzer looks only for crashes and
// undefined behaviour.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware/firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string file;
  if (flags & 0x04) {
    file = std::string(rest);
  } else {
    file.assign(firmware::kAppOffset, '\xff');
    std::string_view table = rest.substr(0, std::min<size_t>(rest.size(), firmware::kTableSize));
    std::copy(table.begin(), table.end(), file.begin() + firmware::kTableOffset);
    file.append(rest.substr(table.size()));
    if (flags & 0x08) file.resize(file.size() + 0x100000, '\xff');
  }
  (void)firmware::InspectRecoveryWithCaps(file, "", flags & 0x01, flags & 0x02);
  (void)firmware::BuildUSBPlan(file);
  return 0;
}
