// The library's files as the manager writes them: downloads, meta records
// and the index.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/file.h"
#include "library/library.h"
#include "syncer/internal.h"
#include "syncer/manager.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;

bool SameLocal(const LocalState& a, const LocalState& b) {
  return a.revisionId == b.revisionId && a.sha256 == b.sha256 && a.firmwareSize == b.firmwareSize &&
         a.assets == b.assets && a.avatar == b.avatar;
}

}  // namespace

base::Status Manager::Download(const base::Context& ctx, const std::string& url,
                               const std::string& root, int64_t limit,
                               const std::function<base::Status(const std::string&)>& check,
                               const std::string& dest) {
  library::Library lib{root};
  std::string tmpDir = lib.TempDir();
  if (auto r = base::MakeDirs(tmpDir, 0755); !r) return r;
  std::string tmp = (fs::path(tmpDir) / "dl-XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Fail(base::SysError("create", tmp, errno));
  bool renamed = false;
  struct Cleanup {
    int& fd;
    const std::string& path;
    bool& renamed;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{fd, tmp, renamed};

  static constexpr base::Code kTooLarge{"syncer.file_too_large"};
  int64_t written = 0;
  auto r = source_->Open(ctx, url, [&](std::string_view chunk) -> base::Status {
    bytes_ += static_cast<int64_t>(chunk.size());
    if (written + static_cast<int64_t>(chunk.size()) > limit) {
      return base::Fail(base::Error(kTooLarge, "file too large"));
    }
    for (size_t off = 0; off < chunk.size();) {
      ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::SysError("write", tmp, errno));
      }
      off += static_cast<size_t>(n);
    }
    written += static_cast<int64_t>(chunk.size());
    return {};
  });
  if (!r) {
    if (r.error().Is(kTooLarge)) return base::Fail(Permanent(r.error()));
    return r;
  }
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return base::Fail(base::SysError("close", tmp, errno));
  if (check) {
    if (auto c = check(tmp); !c) return c;
  }
  if (auto d = base::MakeDirs(fs::path(dest).parent_path(), 0755); !d) return d;
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    return base::Fail(
        base::Error(fmt::format("rename {} {}: {}", tmp, dest, std::strerror(errno))));
  }
  renamed = true;
  return {};
}

base::Status Manager::WriteIndex(const std::string& root, const std::vector<RemotePlay>& kept,
                                 const ListResponse& first, bool complete,
                                 const std::vector<library::Topic>& topics,
                                 const std::vector<int64_t>& recommendations,
                                 const MetaMap& metas) {
  auto built =
      BuildIndex(root, kept, metas, first, complete, topics, recommendations, source_->Origin());
  UpdateState([&](SyncState& s) { s.removed = built.removed; });
  if (auto r = library::Library{root}.SaveIndex(std::move(built.index)); !r) return r;
  {
    std::lock_guard lock(mu_);
    ready_.clear();
    readyVersion_++;
  }
  if (onIndex_) onIndex_();
  return {};
}

std::optional<MetaFile> Manager::ReadMeta(const std::string& root, const std::string& slug) const {
  auto text = base::ReadFile(library::Library{root}.MetaPath(slug));
  if (!text) return std::nullopt;
  auto v = base::DecodeJSON(*text);
  if (!v) return std::nullopt;
  auto m = MetaFromJson(*v);
  if (!m) return std::nullopt;
  return std::move(*m);
}

base::Status Manager::UpdateMeta(const std::string& root, const std::string& slug,
                                 const base::Json* remote,
                                 const std::function<void(LocalState&)>& change,
                                 MetaRecords* records) {
  std::lock_guard lock(metaMu_[std::hash<std::string>{}(slug) % metaMu_.size()]);
  std::shared_ptr<const MetaFile> old;
  if (records) {
    old = records->Get(slug);
  } else if (auto read = ReadMeta(root, slug)) {
    old = std::make_shared<const MetaFile>(std::move(*read));
  }
  LocalState local = old ? old->local : LocalState{};
  change(local);
  static const base::Json kNull;
  const base::Json& source = remote ? *remote : old ? old->remote : kNull;
  // An unchanged record is not written again: each write is flushed to
  // disk, and a repeated sync would otherwise rewrite every record.
  if (old && old->remote == source && SameLocal(old->local, local)) return {};
  auto meta = std::make_shared<MetaFile>(MetaFile{source, std::move(local)});
  meta->local.syncedAt = base::Clock::now();
  auto r = base::WriteJSONAtomic(library::Library{root}.MetaPath(slug), ToJson(*meta));
  if (r && records) records->Put(slug, std::move(meta));
  return r;
}

bool Manager::FirmwareCurrent(const std::string& root, const RemotePlay& play,
                              const MetaFile* meta) const {
  if (!play.firmware || !meta || meta->local.sha256.empty()) return false;
  if (!base::HexEqualFold(meta->local.sha256, play.firmware->sha256)) return false;
  return FileSize(library::Library{root}.FirmwarePath(play.slug)) == play.firmware->size;
}

}  // namespace syncer
