/*
 * Stores, per device serial number, the profile fields and pictures last saved for it, under a
 * "kestrel" folder in the state folder. A save takes the store's lock, reads the synced.json
 * index, merges the new fields into that device's record and writes its pictures. It then stamps
 * the time from the clock, trims the index to the eight newest devices, writes the index
 * atomically, and only after that removes the folders of dropped devices. A load reads the same
 * index under the same lock and attaches the pictures found on disk. Serial numbers are checked
 * and upper-cased before they become keys or folder names, so any spelling of a device reaches one
 * entry.
 */
#include "desktop/profiles.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/strings.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Eight devices stay in the index; a ninth distinct device drops the one with the oldest
// updatedAt.
constexpr size_t kKeptDevices = 8;
constexpr const char* kAvatarFile = "avatar.png";
constexpr const char* kFullscreenFile = "fullscreen.jpg";

using Field = std::optional<std::string> KestrelRecord::*;
// Each entry pairs a JSON key with the record field it fills. DecodeFields, ToJson and MergeSave
// all walk this one table, so adding a field here adds it to decoding, encoding and merging alike.
constexpr std::pair<const char*, Field> kTextFields[] = {
    {"name", &KestrelRecord::name},
    {"title", &KestrelRecord::title},
    {"intro", &KestrelRecord::intro},
    {"sleepMin", &KestrelRecord::sleepMin},
    {"volume", &KestrelRecord::volume},
    {"score", &KestrelRecord::score},
    {"velaAvatar", &KestrelRecord::velaAvatar},
};

// Reads the text fields of a record; a value of the wrong type is a failure
// naming its key. null counts as absent.
base::Status DecodeFields(const base::Json& j, KestrelRecord& r) {
  for (const auto& [key, field] : kTextFields) {
    auto it = j.find(key);
    // A null and a missing key both leave the field absent, so sending null never clears a stored
    // value.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      // The first mistyped key ends decoding; fields read before it stay set in r.
      return base::Fail(base::Errorf("json: cannot unmarshal {} into field {} of type string",
                                     it->type_name(), key));
    }
    r.*field = it->get<std::string>();
  }
  return {};
}

base::Status DecodeBytes(const base::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // Absent or null leaves out untouched, so an unsent picture stays as empty bytes.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field {} of type []byte",
                                   it->type_name(), key));
  }
  auto bytes = base::Base64Decode(it->get<std::string>());
  // Invalid Base64 fails with the key wrapped around the decoder's error.
  if (!bytes) return base::Fail(base::Error::Wrap(key, bytes.error()));
  out = std::move(*bytes);
  return {};
}

// Pictures are read when present; one that cannot be read is left out.
std::string ReadPicture(const fs::path& p) {
  auto data = base::ReadFile(p);
  // A missing or unreadable file yields "", the same as no picture, so a load never fails because
  // of a picture.
  return data ? std::move(*data) : std::string();
}

}  // namespace

// Exactly 12 hex digits. This check also keeps "/" and ".." out of a serial number before it
// becomes a folder name.
bool ValidSN(std::string_view sn) {
  return sn.size() == 12 && std::all_of(sn.begin(), sn.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

base::Json ToJson(const KestrelRecord& r) {
  base::Json j = base::Json::object();
  for (const auto& [key, field] : kTextFields) {
    // Absent fields are left out of the JSON, while present empty ones are written as "".
    if (r.*field) j[key] = *(r.*field);
  }
  // updatedAt is written in every case, and it is 0 for a record never saved.
  j["updatedAt"] = r.updatedAt;
  return j;
}

base::Json ToJson(const KestrelLoad& l) {
  base::Json j = ToJson(l.record);
  // Empty picture bytes count as no picture and are omitted.
  if (!l.avatar.empty()) j["avatar"] = base::Base64Encode(l.avatar);
  if (!l.fullscreen.empty()) j["fullscreen"] = base::Base64Encode(l.fullscreen);
  return j;
}

base::Result<KestrelSave> DecodeKestrelSave(std::string_view body) {
  // A body that is not JSON, including an empty one, fails here before the object check.
  ASSIGN_OR_RETURN(base::Json doc, base::DecodeJSON(body));
  if (!doc.is_object()) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into a save request", doc.type_name()));
  }
  KestrelSave req;
  // The initializer list evaluates all four decodes before any is inspected; the first failure in
  // list order is returned. updatedAt is never read, so a given value, of any type, is ignored.
  for (auto s :
       {DecodeFields(doc, req.record), base::ReadField(doc, "sn", req.sn),
        DecodeBytes(doc, "avatar", req.avatar), DecodeBytes(doc, "fullscreen", req.fullscreen)}) {
    if (!s) return base::Fail(s.error());
  }
  return req;
}

namespace {

// Merges the given fields into `r` and stores the given pictures in `dir`.
// A device avatar chosen by name replaces a custom one.
base::Status MergeSave(const fs::path& dir, const KestrelRecord& fields, std::string_view avatar,
                       std::string_view fullscreen, KestrelRecord& r) {
  for (const auto& [name, field] : kTextFields) {
    // Only fields present in the save overwrite. velaAvatar is handled apart because choosing it
    // also removes the custom picture.
    if (field != &KestrelRecord::velaAvatar && fields.*field) r.*field = fields.*field;
  }
  if (fields.velaAvatar) {
    r.velaAvatar = fields.velaAvatar;
    std::error_code ec;
    // The error_code overload makes a missing avatar.png no failure.
    fs::remove(dir / kAvatarFile, ec);
  }
  if (!avatar.empty()) {
    // A custom picture wins over a built-in name sent in the same save. velaAvatar becomes present
    // but empty, the marker LoadKestrel reads to attach the picture.
    RETURN_IF_FAILED(base::WriteFileAtomic(dir / kAvatarFile, avatar, 0600, 0700));
    r.velaAvatar = "";
  }
  if (!fullscreen.empty()) {
    // A write failure here returns before the index is written, so the index on disk keeps the
    // previous record.
    RETURN_IF_FAILED(base::WriteFileAtomic(dir / kFullscreenFile, fullscreen, 0600, 0700));
  }
  return {};
}

// Keeps the most recently saved devices; returns the serial numbers of the
// others, taken out of `index`.
std::vector<std::string> DropOldest(std::map<std::string, KestrelRecord>& index) {
  std::vector<std::pair<int64_t, std::string>> order;
  // (updatedAt, SN) pairs sorted newest first. stable_sort keeps equal times in ascending key
  // order, since the map iterates its keys in that order.
  for (const auto& [k, rec] : index) order.emplace_back(rec.updatedAt, k);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> dropped;
  // Every pair from position eight on is dropped. With nine devices saved at 1001 to 1009, only
  // the one at 1001 goes.
  for (size_t i = kKeptDevices; i < order.size(); i++) {
    index.erase(order[i].second);
    dropped.push_back(order[i].second);
  }
  return dropped;
}

// Written through a temporary file and a rename, so that a crash leaves
// either the old index or the new one, never a torn file.
base::Status WriteIndex(const fs::path& kestrelDir,
                        const std::map<std::string, KestrelRecord>& index) {
  base::Json out = base::Json::object();
  for (const auto& [k, rec] : index) out[k] = ToJson(rec);  // map order: keys ascending
  return base::WriteFileAtomic(kestrelDir / "synced.json", base::EncodeJSON(out), 0600, 0700);
}

}  // namespace

ProfileStore::ProfileStore(fs::path stateDir, Clock now)
    : stateDir_(std::move(stateDir)), now_(std::move(now)) {
  // Without a clock, the system clock in Unix milliseconds is used.
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

fs::path ProfileStore::KestrelDir() const { return stateDir_ / "kestrel"; }

std::map<std::string, KestrelRecord> ProfileStore::KestrelIndex() const {
  std::map<std::string, KestrelRecord> index;
  auto text = base::ReadFile(KestrelDir() / "synced.json");
  // A missing index is an empty store, which is the case on the first save.
  if (!text) return index;
  auto doc = base::DecodeJSON(*text);
  if (!doc || !doc->is_object()) return index;
  // A damaged record is dropped on its own; the other devices stay.
  for (const auto& [sn, value] : doc->items()) {
    KestrelRecord r;
    // A value that is not an object, or has a mistyped text field or updatedAt, is skipped.
    if (!value.is_object() || !DecodeFields(value, r)) continue;
    if (auto s = base::ReadField(value, "updatedAt", r.updatedAt); !s) continue;
    index[sn] = std::move(r);
  }
  return index;
}

base::Result<std::optional<KestrelLoad>> ProfileStore::LoadKestrel(std::string_view sn) const {
  // The same check in both entry points keeps a malformed SN out of the paths below; an empty
  // state folder is reported with the same message.
  if (!ValidSN(sn) || stateDir_.empty()) return base::Fail("invalid SN");
  std::lock_guard lock(mu_);
  // Keys are upper case, so "a1b2c3d4e5f6" and "A1B2C3D4E5F6" load the same record.
  std::string key = base::AsciiUpper(sn);
  auto index = KestrelIndex();
  auto it = index.find(key);
  if (it == index.end()) return std::optional<KestrelLoad>();
  KestrelLoad out{it->second, "", ""};
  fs::path dir = KestrelDir() / key;
  // The custom avatar file is read only when velaAvatar is absent or empty, that is, when no
  // built-in avatar is named.
  if (!out.record.velaAvatar || out.record.velaAvatar->empty()) {
    out.avatar = ReadPicture(dir / kAvatarFile);
  }
  out.fullscreen = ReadPicture(dir / kFullscreenFile);
  return std::optional<KestrelLoad>(std::move(out));
}

base::Status ProfileStore::SaveKestrel(const KestrelRecord& fields, std::string_view sn,
                                       std::string_view avatar, std::string_view fullscreen) {
  if (!ValidSN(sn) || stateDir_.empty()) return base::Fail("invalid SN");
  std::lock_guard lock(mu_);
  std::string key = base::AsciiUpper(sn);
  fs::path dir = KestrelDir() / key;
  // The device folder is made first so the pictures have a place to go; 0700 limits it to the
  // owner.
  RETURN_IF_FAILED(base::MakeDirs(dir, 0700));

  auto index = KestrelIndex();
  // operator[] creates an empty record on a device's first save, so merging works the same for new
  // and known devices.
  KestrelRecord& r = index[key];
  RETURN_IF_FAILED(MergeSave(dir, fields, avatar, fullscreen, r));
  // The stamp follows the merge, so every save, even one with no fields, moves the device to the
  // newest time the clock gives.
  r.updatedAt = now_();
  // Trimming comes after the stamp, so the device just saved is ranked by its new time.
  std::vector<std::string> dropped = DropOldest(index);
  RETURN_IF_FAILED(WriteIndex(KestrelDir(), index));
  // Pictures go only once the index no longer names their device.
  for (const std::string& old : dropped) {
    if (!ValidSN(old)) continue;  // never a path taken from a damaged index
    std::error_code ec;
    fs::remove_all(KestrelDir() / old, ec);
  }
  return {};
}

}  // namespace desktop
