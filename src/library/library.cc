/*
 * Computes paths under a library root, loads and saves the index file, maps picture paths from the
 * index onto files, and totals the disk usage under the root. Library holds only `root`: every
 * path method joins it with fixed elements through Join, and none of them checks a slug or touches
 * the disk. LoadIndex and LoadIndexHead both end in DecodeIndex, which refuses any version other
 * than 1; SaveIndex forces version 1, so a saved file always loads back. Resolve cleans a relative
 * path lexically with CleanRooted before checking its prefix and extension, so the checks apply to
 * the path that is returned.
 */
#include "library/library.h"

#include <filesystem>
#include <vector>

#include "base/file.h"
#include "base/strings.h"

namespace library {
namespace {

namespace fs = std::filesystem;

// Each part becomes one path element, e.g. root "/data/lib" and {"plays", "p"} give
// "/data/lib/plays/p".
std::string Join(std::string_view root, std::initializer_list<std::string_view> parts) {
  fs::path p(root);
  for (auto part : parts) p /= fs::path(part);
  return p.string();
}

// Lexical clean of an absolute slash path: repeated separators collapse,
// "." elements go, ".." removes the element before it and never climbs
// above the root.
std::string CleanRooted(std::string_view path) {
  // Trace of "/a/./b/../c": the empty part before the first slash is skipped, "a" and "b" are
  // pushed, "." is dropped, ".." pops "b", and "c" is pushed, giving "/a/c".
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The `<=` lets the element after the last slash be read: find returns npos, j becomes the size,
  // and i = size + 1 ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // At the root there is nothing to pop, so "/../x" cleans to "/x".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  // When every element was dropped or popped, the root itself is returned.
  return out.empty() ? "/" : out;
}

// The extension arrives with its dot and in any case, e.g. ".WEBP" is lowered to ".webp" before
// the comparison.
bool IsPictureExt(std::string_view extension) {
  std::string ext = base::AsciiLower(extension);
  return ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
}

}  // namespace

// The 128 limit and the first-character rule come first; "a..b" passes the character loop and is
// refused only by the final search, while "a.b" is accepted.
bool ValidSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 128) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(slug[0])) return false;
  for (char c : slug) {
    if (!lowerOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return slug.find("..") == std::string_view::npos;
}

std::string Library::IndexPath() const { return Join(root, {"index.json"}); }
std::string Library::PlayDir(std::string_view slug) const { return Join(root, {"plays", slug}); }
std::string Library::MetaPath(std::string_view slug) const {
  return Join(root, {"plays", slug, "meta.json"});
}
std::string Library::FirmwarePath(std::string_view slug) const {
  return Join(root, {"plays", slug, "firmware.bin"});
}
std::string Library::TempDir() const { return Join(root, {".tmp"}); }

bool Library::HasIndex() const {
  std::error_code ec;
  // The error_code overload makes a failed stat report false instead of throwing.
  return fs::is_regular_file(IndexPath(), ec);
}

namespace {

// Since missing keys keep their zero values, a file without "version" is refused here as well as
// one with "version": 2.
base::Result<Index> DecodeIndex(const std::string& text) {
  ASSIGN_OR_RETURN(auto json, base::DecodeJSON(text));
  ASSIGN_OR_RETURN(auto idx, IndexFromJson(json));
  if (idx.version != 1) {
    return base::Fail(base::Error(kUnsupportedIndexVersion, "unsupported index version"));
  }
  return idx;
}

}  // namespace

base::Result<Index> Library::LoadIndex() const {
  // A missing or unreadable file fails here with the read error, not kUnsupportedIndexVersion.
  ASSIGN_OR_RETURN(auto text, base::ReadFile(IndexPath()));
  return DecodeIndex(text);
}

base::Result<Index> Library::LoadIndexHead() const {
  // The written form: the plays are the top level's last key, indented by
  // two spaces. (A line break cannot stand inside a JSON string.)
  static constexpr std::string_view kPlays = "\n  \"plays\": [";
  // When the marker was found the text ends with it; in compact JSON there is no such line break,
  // so the whole file comes back.
  ASSIGN_OR_RETURN(auto text, base::ReadFileUntil(IndexPath(), kPlays));
  // Appending "]}" closes the empty plays list and the top-level object; this yields valid JSON
  // only because plays is the last key.
  if (text.ends_with(kPlays)) text += "]}";
  return DecodeIndex(text);
}

base::Status Library::SaveIndex(Index idx) const {
  // The index is taken by value so the version can be forced without changing the caller's copy.
  idx.version = 1;
  return base::WriteFileAtomic(IndexPath(), EncodeIndexPieces(idx));
}

std::optional<std::string> Library::Resolve(std::string_view rel) const {
  // A NUL would end the name where the file is opened, past the checks below.
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\' ||
      rel.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string slashed(rel);
  for (char& c : slashed) {
    // Backslashes become separators so CleanRooted splits on them too, e.g.
    // "plays\\abc\\thumb.WEBP" becomes "plays/abc/thumb.WEBP".
    if (c == '\\') c = '/';
  }
  // The leading "/" holds any ".." at the root, so "../plays/x.png" cleans to "/plays/x.png" and
  // stays under the root.
  std::string clean = CleanRooted("/" + slashed);
  // Inputs made only of ".", ".." or separators clean to the bare root and name nothing.
  if (clean == "/") return std::nullopt;
  std::string_view rest = std::string_view(clean).substr(1);
  // Cleaning has removed every ".." element, so this refuses only names containing "..", such as
  // "plays/a..b/x.png".
  if (rest.find("..") != std::string_view::npos) return std::nullopt;
  // The trailing slash in each prefix refuses "plays" by itself; the prefix check also guarantees
  // that rest contains a slash.
  if (!rest.starts_with("plays/") && !rest.starts_with("avatars/")) return std::nullopt;
  size_t slash = rest.rfind('/');
  size_t dot = rest.rfind('.');
  // The last dot must be in the last element: "avatars/x.d/pic" has its only dot before the final
  // slash and is refused.
  if (dot == std::string_view::npos || dot < slash) return std::nullopt;
  if (!IsPictureExt(rest.substr(dot))) return std::nullopt;
  return (fs::path(root) / fs::path(rest)).string();
}

// Walks one folder; unreadable entries and folders are skipped, never fatal.
static void AddUsage(const fs::path& dir, DiskUsage& u) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // increment(ec) reports errors through the code instead of throwing, so an unreadable folder
  // ends only its own walk.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // symlink_status describes a link itself, so a link is neither descended into nor counted,
    // even when it points at a regular file.
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      AddUsage(it->path(), u);
    } else if (fs::is_regular_file(st)) {
      // A file whose size cannot be read is skipped whole, so `bytes` and `files` stay consistent
      // with each other.
      auto size = it->file_size(sec);
      if (sec) continue;
      u.bytes += static_cast<int64_t>(size);
      u.files++;
    }
  }
}

DiskUsage Library::Usage() const {
  DiskUsage u;
  // An empty root returns zeros without touching the disk; a missing root also gives zeros,
  // because the iterator fails at once.
  if (!root.empty()) AddUsage(root, u);
  return u;
}

}  // namespace library
