// A flash offset and the bytes to place there: the unit in which every list
// of data to write to a device is handed over, written in list order.
#pragma once

#include <cstdint>
#include <string>

namespace esp {

struct Segment {
  uint32_t offset = 0;
  std::string data;
};

}  // namespace esp
