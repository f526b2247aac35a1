// Chip registers and the command timeout that the link (loader.cc) and the
// flash operations (flash.cc) both use. Internal to the esp package.
#pragma once

#include <chrono>
#include <cstdint>

namespace esp {

inline constexpr std::chrono::milliseconds kCommandTimeout{3000};

// RTC watchdog: writes need the protect register unlocked with its key first.
inline constexpr uint32_t kRtcWdtProtect = 0x600080A8;
inline constexpr uint32_t kRtcWdtConfig0 = 0x60008090;
inline constexpr uint32_t kRtcWdtConfig1 = 0x60008094;
inline constexpr uint32_t kRtcWdtKey = 0x50D83AA1;

// Super watchdog, unlocked the same way.
inline constexpr uint32_t kSwdProtect = 0x600080B0;
inline constexpr uint32_t kSwdConfig = 0x600080AC;
inline constexpr uint32_t kSwdKey = 0x8F1D312A;

}  // namespace esp
