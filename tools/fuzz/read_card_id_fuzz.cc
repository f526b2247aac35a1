// Fuzzes the identity-area reader. Inputs are laid over an erased 16 KiB
// area so that each one is read in full.
// Results are dropped on purpose: a fuzzer looks only for crashes and
// undefined behaviour.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware/firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string area(firmware::kIdentitySize, '\xff');
  std::copy_n(data, std::min<size_t>(size, area.size()), area.begin());
  (void)firmware::ReadCardID(area);
  // Any other length is refused without reading.
  (void)firmware::ReadCardID(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
