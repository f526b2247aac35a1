// Fuzzes the partition-table reader and the primary-app choice. The input
// is placed at the table's offset so that every input exercises the table.
// Results are dropped on purpose: a fuzzer looks only for crashes and
// undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware/firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file(firmware::kTableOffset, '\xff');
  file.append(reinterpret_cast<const char*>(data), size);
  if (auto table = firmware::ParseTable(file)) (void)firmware::FindPrimaryApp(*table);
  return 0;
}
