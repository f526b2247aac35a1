// Fuzzes the app image measurement at the start of the input and at a
// position chosen by its first byte.
// Results are dropped on purpose: a fuzzer looks only for crashes and
// undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firmware/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)firmware::ImageLength(bytes, 0);
  if (size > 0) (void)firmware::ImageLength(bytes, data[0] % 64);
  (void)firmware::CheckHeader(bytes);
  return 0;
}
