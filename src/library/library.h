// The library folder: one index file describing the catalog and one folder
// per play with its firmware image, pictures and meta record.
//
// Layout under the root:
//   index.json                     the index (index.h)
//   plays/<slug>/meta.json         what was downloaded for the play
//   plays/<slug>/firmware.bin      the merged firmware image
//   plays/<slug>/cover.<ext>, thumb.<ext>, gallery/<n>.<ext>
//   avatars/<name>                 author avatars shared by all plays
//   .tmp/                          download files in flight
//
// A Library is a plain value: its operations compute paths and read small
// files, hold no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "library/index.h"

namespace library {

inline constexpr base::Code kUnsupportedIndexVersion{"library.unsupported_index_version"};

// True for "^[a-z0-9][a-z0-9._-]{0,127}$" without "..": the only names that
// may become play folders.
bool ValidSlug(std::string_view slug);

struct DiskUsage {
  int64_t bytes = 0;
  int64_t files = 0;
};

struct Library {
  std::string root;  // absolute path of the library folder

  // Path joins only: they neither check the slug nor touch the disk.
  std::string IndexPath() const;
  std::string PlayDir(std::string_view slug) const;
  std::string MetaPath(std::string_view slug) const;
  std::string FirmwarePath(std::string_view slug) const;
  std::string TempDir() const;

  // "index.json" exists and is a regular file.
  bool HasIndex() const;
  // Reads index.json; a version other than 1 is kUnsupportedIndexVersion.
  base::Result<Index> LoadIndex() const;
  // The index for the fields before its plays. In the written form the
  // plays come last and are not read (they stay empty), whatever the size of
  // the file; a file in any other form is read whole.
  base::Result<Index> LoadIndexHead() const;
  // Writes the index with version 1, atomically.
  base::Status SaveIndex(Index idx) const;

  // Maps a picture path of the index (under plays/ or avatars/, with a
  // picture extension) to a file under the root; nothing else is found and
  // the result never leaves the root. Does not look at the disk.
  std::optional<std::string> Resolve(std::string_view rel) const;

  // Total size and number of the regular files under the root; unreadable
  // entries are skipped.
  DiskUsage Usage() const;
};

}  // namespace library
