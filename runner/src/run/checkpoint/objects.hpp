#pragma once

// The session's content store: file contents and folder listings by their SHA-256, kept in
// packs written once per take, and `keep`, the private atomic write of every other file of the
// checkpoint store.
//
// A pack is its contents back to back, then an index (per content: its digest, its offset and
// its length, sorted by digest), then a trailer (the index's offset, its count, the SHA-256 of
// the index and a mark). The pack is named by the index's digest. A pack whose trailer or index
// does not check out counts as absent; every read is checked against its digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "digest/digest.hpp"
#include "owner/owner.hpp"

namespace corvane::run::checkpoint::objects {

using Path = std::filesystem::path;
using owner::IoError;
using Digest = digest::Sha256Bytes;

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i)
      h = (h << 8) | d[i];
    return h;
  }
};
using DigestSet = std::unordered_set<Digest, DigestHash>;

[[nodiscard]] std::string hex(const Digest& digest);
// The digest of 64 lower-case hex characters; none for any other text.
[[nodiscard]] std::optional<Digest> parsed(std::string_view hex);
[[nodiscard]] Digest of(std::string_view bytes);

// Writes `bytes` to `target` privately and atomically: a sibling ".<name>-<uuid>" made
// exclusively with mode 0600, data-synced, renamed over the target, then the folder synced.
// The folder is made (mode 0700) and checked by the owner-checked folder routine first.
[[nodiscard]] std::expected<void, IoError> keep(const Path& target, std::string_view bytes);

// Syncs a folder, so a rename inside it survives a crash.
[[nodiscard]] std::expected<void, IoError> synced_folder(const Path& folder);

// What a pack holds, each content once.
struct Packed {
  Digest digest{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One pack being written: contents are added from any thread, and `finish` makes it whole or
// leaves nothing. Dropped unfinished, it removes its temporary file.
class Writer {
public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A writer into `packs` (made on first use), its temporary file `.pack-<uuid>` made
  // exclusively with mode 0600 at the first content added.
  [[nodiscard]] static std::unique_ptr<Writer> into(Path packs);

  // Adds the bytes under their digest unless this pack already holds them.
  [[nodiscard]] std::expected<void, IoError> add(const Digest& digest, std::string_view bytes);
  [[nodiscard]] bool holds(const Digest& digest) const;
  // Writes the index and trailer, data-syncs, renames to "<index digest>.pack" and syncs the
  // folder. Gives the pack's name, or none when nothing was added.
  [[nodiscard]] std::expected<std::optional<std::string>, IoError> finish();

private:
  friend class Objects;
  explicit Writer(Path packs) : packs_(std::move(packs)) {}
  [[nodiscard]] std::expected<void, IoError> opened();

  Path packs_;
  Path temp_;
  owner::Fd fd_;
  mutable std::mutex mutex_;
  std::uint64_t end_ = 0;
  std::unordered_map<Digest, Packed, DigestHash> index_;
  bool finished_ = false;
  std::string name_;    // once finished
  std::string trailer_; // once finished
};

// The contents of a session's store. Opening reads every pack's trailer and index into one
// table; `has` and `read` then touch no metadata. The table of the stores opened last stays in
// memory: a later opening of the same store lists its packs, compares each one's identity (device,
// inode, size, times) and trailer with the kept ones and reads only the indexes of packs added
// since, and reads the whole store again when a kept pack was removed or changed.
class Objects {
public:
  // `folder` is `<root>/objects`; the packs lie in its folder "packs". A missing folder holds
  // nothing.
  [[nodiscard]] static std::expected<Objects, IoError> opened(Path folder);

  [[nodiscard]] const Path& folder() const noexcept { return folder_; }
  [[nodiscard]] Path packs() const { return folder_ / "packs"; }
  [[nodiscard]] bool has(const Digest& digest) const { return table_->where.contains(digest); }
  // False for any text that is not a digest.
  [[nodiscard]] bool has(std::string_view hex) const;
  // The content, checked against its digest ("the stored copy {} no longer matches its
  // digest", invalid data); a digest the store lacks is not-found.
  [[nodiscard]] std::expected<std::string, IoError> read(const Digest& digest) const;
  // Makes what a finished writer stored readable through this table.
  [[nodiscard]] std::expected<void, IoError> add_pack(const std::string& name);
  // Adds what a finished writer stored to the table kept for the store of `folder`, from the
  // writer's own index, when no opening reads that table now: the next opening then reads no
  // index back. Otherwise the next opening reads the new pack as any other.
  static void remember(const Path& folder, const Writer& writer);
  // Drops the table kept for the store of `folder` (its packs are held open by it), as a store
  // that is removed must.
  static void forget(const Path& folder);

  // Unlinks the packs that hold nothing `live`, rewrites into a new synced pack each one whose
  // dead bytes are over half before unlinking it, and drops leftover temporary files.
  [[nodiscard]] std::expected<void, IoError> sweep(const DigestSet& live);

  [[nodiscard]] std::size_t size() const noexcept { return table_->where.size(); }

  // What tells one pack file from another under the same name.
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_s = 0, changed_s = 0;
    std::uint32_t modified_ns = 0, changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Pack {
    std::string name;
    std::shared_ptr<owner::Fd> fd;
    std::vector<Packed> index;
    Identity identity;
    std::string trailer;
  };
  struct Where {
    std::uint32_t pack;
    std::uint64_t offset;
    std::uint64_t length;
  };
  struct Table {
    std::vector<Pack> packs;
    std::unordered_map<Digest, Where, DigestHash> where;
  };

private:
  explicit Objects(Path folder) : folder_(std::move(folder)), table_(std::make_shared<Table>()) {}
  // Reads one pack's index; none when its trailer or index fails.
  [[nodiscard]] std::optional<Pack> loaded(const std::string& name) const;
  // The table, this instance's own before it changes.
  Table& own();

  Path folder_;
  std::shared_ptr<Table> table_;
};

} // namespace corvane::run::checkpoint::objects
