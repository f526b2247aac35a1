// The library's files as the manager writes them: downloads, meta records
// and the index.
#include <filesystem>

#include "base/crypto.h"
#include "base/file.h"
#include "library/library.h"
#include "syncer/internal.h"
#include "syncer/manager.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;

// Compares every local field except syncedAt, which UpdateMeta stamps only after this comparison,
// so two records that differ only in when they were synced count as the same.
bool SameLocal(const LocalState& a, const LocalState& b) {
  return a.revisionId == b.revisionId && a.sha256 == b.sha256 && a.firmwareSize == b.firmwareSize &&
         a.assets == b.assets && a.avatar == b.avatar;
}

}  // namespace

// Streams `url` into a temporary file and moves it over `dest` only once the whole body has
// arrived within `limit` bytes and `check`, if any, has accepted it.
base::Status Manager::Download(const base::Context& ctx, const std::string& url,
                               const std::string& root, int64_t limit,
                               const std::function<base::Status(const std::string&)>& check,
                               const std::string& dest) {
  // The parent folder of `dest` is created first, so the committed file has a folder to land in.
  RETURN_IF_FAILED(base::MakeDirs(fs::path(dest).parent_path(), 0755));
  // The body goes to a temporary file in the library's temporary folder
  // (swept by every sync, so not even a crash leaves it behind), which
  // replaces `dest` only whole and checked.
  std::string tempDir = library::Library{root}.TempDir();
  RETURN_IF_FAILED(base::MakeDirs(tempDir, 0755));
  // A failure at any later step returns before Commit, so `dest` keeps its previous content.
  ASSIGN_OR_RETURN(auto file, base::AtomicFile::CreateIn(dest, tempDir, "dl-"));
  static constexpr base::Code kTooLarge{"syncer.file_too_large"};
  int64_t written = 0;
  auto r = source_->Open(ctx, url, [&](std::string_view chunk) -> base::Status {
    // Every received byte counts toward the speed and bytesDone figures, including a chunk that is
    // then refused for size.
    bytes_ += static_cast<int64_t>(chunk.size());
    // The limit is checked before the append, so a refused chunk is not written at all. With limit
    // 100 and 60 written, a 50-byte chunk fails because 110 > 100, while a 40-byte chunk that
    // reaches exactly 100 passes.
    if (written + static_cast<int64_t>(chunk.size()) > limit) {
      return base::Fail(base::Error(kTooLarge, "file too large"));
    }
    RETURN_IF_FAILED(file.Append(chunk));
    written += static_cast<int64_t>(chunk.size());
    return {};
  });
  if (!r) {
    // Only the size failure is marked Permanent; every other error from Open is returned as it
    // came.
    if (r.error().Is(kTooLarge)) return base::Fail(Permanent(r.error()));
    return r;
  }
  // The check reads the temporary file, so a rejected download never reaches `dest`.
  if (check) RETURN_IF_FAILED(check(file.TempPath().string()));
  return file.Commit();
}

base::Status Manager::WriteIndex(const std::string& root, const std::vector<RemotePlay>& kept,
                                 const ListResponse& first, bool complete,
                                 const std::vector<library::Topic>& topics,
                                 const std::vector<int64_t>& recommendations,
                                 const MetaMap& metas) {
  auto built =
      BuildIndex(root, kept, metas, first, complete, topics, recommendations, source_->Origin());
  // The removed plays are published to the sync state before the save, so they show even when the
  // save then fails.
  UpdateState([&](SyncState& s) { s.removed = built.removed; });
  // If the save fails, the ready set and the onIndex_ callback are left untouched.
  if (auto r = library::Library{root}.SaveIndex(std::move(built.index)); !r) return r;
  {
    std::lock_guard lock(mu_);
    // Each saved index empties the ready set and bumps its version, so a caller comparing versions
    // from Ready() notices the change.
    ready_.clear();
    readyVersion_++;
  }
  // The callback runs after mu_ is released.
  if (onIndex_) onIndex_();
  return {};
}

std::optional<MetaFile> Manager::ReadMeta(const std::string& root, const std::string& slug) const {
  return ReadMetaFile(library::Library{root}.MetaPath(slug));
}

base::Status Manager::UpdateMeta(const std::string& root, const std::string& slug,
                                 const base::Json* remote,
                                 const std::function<void(LocalState&)>& change,
                                 MetaRecords* records) {
  // The lock is picked by a hash of the slug. Two updates of one slug are serialized, and
  // different slugs may share a lock.
  std::lock_guard lock(metaMu_[std::hash<std::string>{}(slug) % metaMu_.size()]);
  std::shared_ptr<const MetaFile> old;
  // With `records`, the cached copy is used and the disk is not read.
  if (records) {
    old = records->Get(slug);
  } else if (auto read = ReadMeta(root, slug)) {
    old = std::make_shared<const MetaFile>(std::move(*read));
  }
  // Without an old record, `change` starts from a default LocalState.
  LocalState local = old ? old->local : LocalState{};
  change(local);
  static const base::Json kNull;
  // Remote data comes from the argument if it is given, else from the old record, else it is a
  // JSON null.
  const base::Json& source = remote ? *remote : old ? old->remote : kNull;
  // An unchanged record is not written again: each write is flushed to
  // disk, and a repeated sync would otherwise rewrite every record.
  if (old && old->remote == source && SameLocal(old->local, local)) return {};
  auto meta = std::make_shared<MetaFile>(MetaFile{source, std::move(local)});
  meta->local.syncedAt = base::Clock::now();
  auto r = base::WriteJSONAtomic(library::Library{root}.MetaPath(slug), ToJson(*meta));
  // The cache is updated only after a successful write, so it stays in step with the disk.
  if (r && records) records->Put(slug, std::move(meta));
  return r;
}

// Checks the recorded digest and the file's size on disk but does not hash the file. It returns
// false when the play has no firmware or the record has no digest.
bool Manager::FirmwareCurrent(const std::string& root, const RemotePlay& play,
                              const MetaFile* meta) const {
  if (!play.firmware || !meta || meta->local.sha256.empty()) return false;
  // The comparison ignores case, so a recorded "ab12" matches a remote "AB12".
  if (!base::HexEqualFold(meta->local.sha256, play.firmware->sha256)) return false;
  return FileSize(library::Library{root}.FirmwarePath(play.slug)) == play.firmware->size;
}

}  // namespace syncer
