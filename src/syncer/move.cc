// Library relocation: a rename when both folders share a volume, otherwise a
// counted copy; the old folder goes only after the commit step succeeded.
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/file.h"
#include "library/library.h"
#include "syncer/internal.h"
#include "syncer/manager.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;

// Paths are made absolute (falling back to the raw string on error) and normalized lexically,
// without following symlinks. Trailing slashes are then stripped except on "/". For example,
// "/a/lib/" becomes "/a/lib", which is why it equals the library's own path.
fs::path Clean(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  std::string s = abs.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether `path` is `folder` or lies inside it, judged lexically.
bool Within(const fs::path& path, const fs::path& folder) {
  // "/a/lib/sub" against "/a/lib" gives "sub", so it is inside. "/a" gives "..", and the sibling
  // "/a/libx" gives "../libx", so neither is inside. An empty result, where no relative path can
  // be formed, counts as outside.
  fs::path rel = path.lexically_relative(folder);
  if (rel.empty()) return false;
  std::string s = rel.string();
  return !(s == ".." || s.starts_with("../"));
}

base::Result<bool> IsEmptyDir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing folder counts as empty because Relocate creates it. Any entry other than .DS_Store
  // makes the folder non-empty.
  if (ec == std::errc::no_such_file_or_directory) return true;
  if (ec) return base::Fail(base::FsError("read", dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != ".DS_Store") return false;
  }
  if (ec) return base::Fail(base::FsError("read", dir, ec));
  return true;
}

}  // namespace

// The checks run in order: identity, containment, then emptiness. Only the emptiness refusal
// carries kTargetNotEmpty; the others are plain text errors.
base::Status Manager::CheckMoveTarget(const std::string& current, const std::string& target) {
  fs::path from = Clean(current), to = Clean(target);
  if (from == to) return base::Fail("same folder");
  if (Within(from, to) || Within(to, from)) {
    return base::Fail("folders must not contain each other");
  }
  ASSIGN_OR_RETURN(bool empty, IsEmptyDir(to));
  if (!empty) return base::Fail(base::Error(kTargetNotEmpty, "target folder is not empty"));
  return {};
}

base::Status Manager::Move(const std::string& current, const std::string& target,
                           std::function<base::Status()> commit) {
  // The target is checked synchronously so a refusal reaches the caller. BeginOperation then
  // claims the single operation slot, and fails with kBusy while another operation runs.
  RETURN_IF_FAILED(CheckMoveTarget(current, target));
  ASSIGN_OR_RETURN(auto ctx, BeginOperation("move"));
  std::string from = Clean(current).string(), to = Clean(target).string();
  Go([this, ctx, from, to, commit = std::move(commit)] {
    auto r = Relocate(ctx, from, to, commit);
    if (!r) {
      // A failure after the context ended reports "cancelled" with no error. Any other failure
      // reports "failed" with the error.
      if (ctx.Done()) {
        Finish("cancelled", {}, std::nullopt);
      } else {
        Finish("failed", kNoTarget, r.error());
      }
      return;
    }
    // The listener runs before Finish marks the operation ended, so anyone waiting for the end
    // sees the index change already reported.
    if (onIndex_) onIndex_();
    Finish("done", {}, std::nullopt);
  });
  return {};
}

base::Status Manager::Relocate(const base::Context& ctx, const std::string& current,
                               const std::string& target,
                               const std::function<base::Status()>& commit) {
  RETURN_IF_FAILED(base::MakeDirs(fs::path(target).parent_path(), 0755));
  std::error_code ec;
  // After CheckMoveTarget the target is missing or holds at most .DS_Store. Removing both leaves
  // the path free so the rename can take it; errors here are ignored.
  fs::remove(fs::path(target) / ".DS_Store", ec);
  fs::remove(target, ec);

  // On one volume a rename moves the whole folder at once.
  if (fs::rename(current, target, ec); !ec) {
    auto r = commit ? commit() : base::Status{};
    if (r) return {};
    // If the commit fails, the folder is renamed back. If that rename also fails, the error names
    // both failures and the folder's current location.
    if (fs::rename(target, current, ec); !ec) return r;
    return base::Fail(
        base::Error::WrapText(fmt::format("save settings: {}; restore library from {} to {}: {}",
                                          r.error().text(), target, current, ec.message()),
                              r.error()));
  }

  // The totals are set before copying so progress has its denominators from the first file.
  auto usage = library::Library{current}.Usage();
  UpdateState([&](SyncState& s) {
    s.total = usage.files;
    s.bytesTotal = usage.bytes;
  });
  auto r = CopyTree(ctx, current, target);
  // The commit runs only after a complete copy. Any failure removes the partial target, and the
  // old library stays untouched.
  if (r) r = commit ? commit() : base::Status{};
  if (!r) {
    fs::remove_all(target, ec);
    return r;
  }
  // The old folder goes only after a successful commit. If it cannot be removed, Move reports the
  // failure even though the commit already succeeded.
  fs::remove_all(current, ec);
  if (ec) return base::Fail(base::FsError("remove", current, ec));
  return {};
}

base::Status Manager::CopyTree(const base::Context& ctx, const std::string& from,
                               const std::string& to) {
  if (auto r = base::MakeDirs(to, 0755); !r) return r;
  std::error_code ec;
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) return base::Fail(base::FsError("walk", from, ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Fail(base::FsError("walk", from, ec));
    // The context is checked before each entry, so a cancel takes effect between files, never
    // inside one.
    if (auto e = ctx.Err()) return base::Fail(*e);
    fs::path rel = it->path().lexically_relative(from);
    fs::path dest = fs::path(to) / rel;
    std::error_code sec;
    // symlink_status does not follow links, so symlinks and other special entries are neither
    // directories nor regular files, and are skipped.
    auto st = it->symlink_status(sec);
    if (sec) return base::Fail(base::FsError("stat", it->path(), sec));
    if (fs::is_directory(st)) {
      if (auto r = base::MakeDirs(dest, 0755); !r) return r;
    } else if (fs::is_regular_file(st)) {
      if (options_.beforeCopy) options_.beforeCopy(rel.string());
      if (auto r = CopyFile(it->path().string(), dest.string()); !r) {
        return base::Fail(base::Error::Wrap(rel.string(), r.error()));
      }
      UpdateState([](SyncState& s) { s.done++; });
    }
  }
  if (ec) return base::Fail(base::FsError("walk", from, ec));
  return {};
}

base::Status Manager::CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return base::Fail(base::SysError("open", from, errno));
  // The copy appears under its name only whole.
  ASSIGN_OR_RETURN(auto out, base::AtomicFile::Create(to));
  // The file is read in 64 KiB chunks. The last, partial read sets the stream's fail state but
  // gcount still holds its bytes, so they are appended before the loop ends.
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<size_t>(in.gcount());
    if (in.bad()) return base::Fail(base::SysError("read", from, errno));
    RETURN_IF_FAILED(out.Append(std::string_view(buf.data(), n)));
    // bytes_ grows per chunk, so a large file shows progress while it is still being copied.
    bytes_ += static_cast<int64_t>(n);
  }
  return out.Commit();
}

}  // namespace syncer
