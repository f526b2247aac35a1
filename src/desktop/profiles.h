// The device profile store: per device serial number (SN), what the profile
// editor last wrote to the device, since the device cannot hand it back.
// The eight most recently saved devices are kept under "kestrel" in the
// state folder: the index synced.json and a folder per SN with the pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace desktop {

// A stored profile. Absent text fields differ from present-but-empty ones.
struct KestrelRecord {
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> intro;
  std::optional<std::string> sleepMin;
  std::optional<std::string> volume;
  std::optional<std::string> score;
  std::optional<std::string> velaAvatar;  // present and empty once a custom avatar is stored
  int64_t updatedAt = 0;                  // Unix milliseconds of the last save
};

// The answer of a load: the record and the pictures on file.
struct KestrelLoad {
  KestrelRecord record;
  std::string avatar;      // bytes of avatar.png, "" when none
  std::string fullscreen;  // bytes of fullscreen.jpg, "" when none
};

// The body of a save request.
struct KestrelSave {
  KestrelRecord record;  // a given updatedAt is ignored
  std::string sn;
  std::string avatar;
  std::string fullscreen;
};

// True for exactly 12 hexadecimal digits in either case.
bool ValidSN(std::string_view sn);

base::Json ToJson(const KestrelRecord& r);
// The record's fields with "avatar" and "fullscreen" as Base64 when present.
base::Json ToJson(const KestrelLoad& l);
// Decodes a save request body; a failure reads like a decoder's message.
base::Result<KestrelSave> DecodeKestrelSave(std::string_view body);

// One store per state folder: its lock orders the saves.
class ProfileStore {
 public:
  using Clock = std::function<int64_t()>;  // Unix milliseconds

  // `stateDir` empty means no state folder: every call fails with "invalid SN".
  explicit ProfileStore(std::filesystem::path stateDir, Clock now = {});

  std::filesystem::path KestrelDir() const;
  // The index on disk; empty when the file is missing or unreadable.
  std::map<std::string, KestrelRecord> KestrelIndex() const;

  // The stored profile of `sn`, or nothing when none is stored.
  base::Result<std::optional<KestrelLoad>> LoadKestrel(std::string_view sn) const;
  // Merges the given fields and pictures into the stored profile of `sn`.
  base::Status SaveKestrel(const KestrelRecord& fields, std::string_view sn,
                           std::string_view avatar, std::string_view fullscreen);
  base::Status SaveKestrel(const KestrelSave& req) {
    return SaveKestrel(req.record, req.sn, req.avatar, req.fullscreen);
  }

 private:
  std::filesystem::path stateDir_;
  Clock now_;
  // Held for every access to the files, so that concurrent saves cannot
  // interleave their read-modify-write of the index.
  mutable std::mutex mu_;
};

}  // namespace desktop
