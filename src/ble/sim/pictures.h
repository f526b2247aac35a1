// The picture checks of the work-card firmware: the stored-PNG avatar and the
// baseline JPEG full-screen picture. Each answers the reply status the device
// gives: 0 when the picture is accepted.
#pragma once

#include <cstdint>
#include <string_view>

namespace ble::sim {

inline constexpr int kAvatarWidth = 96;
inline constexpr int kAvatarHeight = 156;
inline constexpr int kScreenWidth = 240;
inline constexpr int kScreenHeight = 320;
inline constexpr size_t kMaxScreenJPEG = 126976;

// Reply statuses of the work card.
inline constexpr uint8_t kStatusReadFailed = 0x13;
inline constexpr uint8_t kStatusDecodeFailed = 0x17;
inline constexpr uint8_t kStatusUnsupportedFormat = 0x19;

uint8_t CheckAvatarPNG(std::string_view png);
uint8_t CheckScreenJPEG(std::string_view jpeg);

}  // namespace ble::sim
