/*
 * Stores contents by their SHA-256 digest in pack files and reads them back with a check. A Writer
 * appends contents to a temporary file, then finish() adds a sorted index and a trailer and
 * renames it to a name derived from the index. Objects::opened() reads those indexes into a table
 * from digest to pack and range, which read() uses. Tables are kept for the whole process and
 * shared between openings, so a change to one in use goes to a copy. sweep() deletes or rewrites
 * packs whose contents are mostly no longer live.
 */
#include "run/checkpoint/objects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ids/ids.hpp"
#include "owner/unix.hpp"
#include "text/try.hpp"

namespace corvane::run::checkpoint::objects {

namespace {

constexpr std::string_view mark = "CVPACK01";
// A pack is the contents, then the index, then the trailer. Contents of 10 and 20 bytes put the
// index at 30, its two entries take 96 bytes, the trailer starts at 126 and the file is 182 bytes
// long.
constexpr std::size_t index_entry = 48;         // digest, offset, length
constexpr std::size_t trailer = 8 + 8 + 32 + 8; // offset, count, index digest, mark

// Least significant byte first on any machine, the order get64() undoes: 300 is stored as 2c 01
// and six zero bytes.
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t get64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::expected<void, IoError> read_all(int fd, char* into, std::size_t length, std::uint64_t at) {
  CORVANE_TRY(got, owner::read_into_at(fd, into, length, at));
  // A short read counts as an error, so callers may use the whole buffer after success.
  if (got < length)
    return std::unexpected(IoError::invalid_data("a pack ends early"));
  return {};
}

bool is_pack_name(std::string_view name) {
  // 64 digits plus ".pack". The temporary names from temp_pack() start with a dot and so never
  // pass, which keeps unfinished packs out of an opening.
  return name.size() == 64 + 5 && name.ends_with(".pack") && parsed(name.substr(0, 64));
}

std::string index_bytes(std::vector<Packed>& index) {
  // Sorting makes the bytes, and so the pack's name, independent of the order in which the entries
  // arrive.
  std::sort(index.begin(), index.end(),
            [](const Packed& a, const Packed& b) { return a.digest < b.digest; });
  std::string out;
  out.reserve(index.size() * index_entry);
  for (const auto& p : index) {
    out.append(reinterpret_cast<const char*>(p.digest.data()), p.digest.size());
    put64(out, p.offset);
    put64(out, p.length);
  }
  return out;
}

// Writes the index and trailer after `end`, syncs, and renames the file into `packs`.
std::expected<std::string, IoError> sealed(int fd, const Path& temp, const Path& packs,
                                           std::uint64_t end, std::vector<Packed> index,
                                           std::string* trailer_out = nullptr) {
  std::string tail = index_bytes(index);
  // This digest covers only the index, and it serves both as the trailer's checksum and as the
  // pack's name. The contents are covered by their own digests in the index.
  const Digest sum = of(tail);
  put64(tail, end);
  put64(tail, index.size());
  tail.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  tail.append(mark);
  if (auto w = owner::write_all_at(fd, tail, end); !w)
    return std::unexpected(w.error());
  if (trailer_out)
    *trailer_out = tail.substr(tail.size() - trailer);
  // The data must be on disk before the rename, or a crash could leave a valid name on an
  // incomplete pack. Syncing the folder afterwards makes the new name itself last.
  if (::fdatasync(fd) != 0)
    return std::unexpected(IoError::last());
  std::string name = hex(sum) + ".pack";
  if (::rename(temp.c_str(), (packs / name).c_str()) != 0)
    return std::unexpected(IoError::last());
  if (auto s = synced_folder(packs); !s)
    return std::unexpected(s.error());
  return name;
}

std::expected<std::pair<owner::Fd, Path>, IoError> temp_pack(const Path& packs) {
  if (auto made = owner::unix::folder(packs); !made)
    return std::unexpected(made.error());
  // The temporary file lies in the packs folder itself, so the later rename stays within one file
  // system. sweep() recognises leftovers by this ".pack-" prefix, so the two must match.
  Path temp = packs / (".pack-" + ids::uuid_text());
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(IoError::last());
  return std::pair{owner::Fd(fd), std::move(temp)};
}

} // namespace

std::string hex(const Digest& digest) {
  return digest::hex(digest);
}

std::optional<Digest> parsed(std::string_view text) {
  if (text.size() != 64)
    return std::nullopt;
  Digest out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = -1, lo = -1;
    for (int k = 0; k < 2; ++k) {
      char c = text[2 * i + k];
      // Upper-case digits are refused, so each digest has exactly one accepted spelling. For "a3",
      // hi is 10 and lo is 3, giving 163.
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0)
        return std::nullopt;
      (k == 0 ? hi : lo) = v;
    }
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

Digest of(std::string_view bytes) {
  return digest::sha256_bytes(bytes);
}

// Syncing a file does not by itself make its directory entry last; renames and removals need this
// sync of the folder.
std::expected<void, IoError> synced_folder(const Path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(IoError::last());
  owner::Fd held(fd);
  if (::fsync(fd) != 0)
    return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> keep(const Path& target, std::string_view bytes) {
  const Path parent = target.parent_path();
  // Both a bare name such as "x" and a path ending in a slash are refused, since the temporary
  // file needs a folder to stand in and a name to derive from.
  if (parent.empty() || !target.has_filename())
    return std::unexpected(IoError::invalid_input("a stored file names no folder"));
  if (auto made = owner::unix::folder(parent); !made)
    return std::unexpected(made.error());
  CORVANE_TRY(temporary, owner::unix::temporary_at(
                             parent / ("." + target.filename().string() + "-" + ids::uuid_text())));
  return owner::unix::write_whole(std::move(temporary), target, bytes, 0600,
                                  owner::unix::Placing::Replace);
}

// --- writer ------------------------------------------------------------------------------

std::unique_ptr<Writer> Writer::into(Path packs) {
  return std::unique_ptr<Writer>(new Writer(std::move(packs)));
}

Writer::~Writer() {
  // Covers a writer that was dropped or whose finish() failed; a sealed pack no longer has the
  // temporary name.
  if (fd_ && !finished_)
    ::unlink(temp_.c_str());
}

// Creates the file on the first add(), so a writer that is given nothing leaves nothing on disk.
// The caller must hold mutex_.
std::expected<void, IoError> Writer::opened() {
  if (fd_)
    return {};
  auto made = temp_pack(packs_);
  if (!made)
    return std::unexpected(made.error());
  fd_ = std::move(made->first);
  temp_ = std::move(made->second);
  return {};
}

// True as soon as add() has reserved the range, which can be before the bytes are written.
bool Writer::holds(const Digest& digest) const {
  std::lock_guard hold(mutex_);
  return index_.contains(digest);
}

std::expected<void, IoError> Writer::add(const Digest& digest, std::string_view bytes) {
  std::uint64_t at = 0;
  {
    std::lock_guard hold(mutex_);
    // A digest already added, even by another thread, is not stored twice.
    if (index_.contains(digest))
      return {};
    if (auto o = opened(); !o)
      return o;
    // The range is reserved under the lock and written outside it: adds of 10 and then 20 bytes
    // get offsets 0 and 10 and leave end_ at 30.
    at = end_;
    end_ += bytes.size();
    index_.emplace(digest, Packed{digest, at, bytes.size()});
  }
  // Each content has its own reserved range, so writers run side by side.
  return owner::write_all_at(fd_.get(), bytes, at);
}

// Call this after every add() has returned successfully, and add nothing afterwards: the lock
// guards the index but does not wait for writes still under way. A writer that was given nothing
// returns an empty optional and makes no pack.
std::expected<std::optional<std::string>, IoError> Writer::finish() {
  std::lock_guard hold(mutex_);
  if (!fd_)
    return std::optional<std::string>{};
  std::vector<Packed> index;
  index.reserve(index_.size());
  for (const auto& [d, p] : index_)
    index.push_back(p);
  auto name = sealed(fd_.get(), temp_, packs_, end_, std::move(index), &trailer_);
  if (!name)
    return std::unexpected(name.error());
  // Set only after success, so that the destructor removes the file of a failed finish(). fd_
  // stays open because remember() later compares the renamed file with it.
  finished_ = true;
  name_ = *name;
  return std::optional<std::string>{std::move(*name)};
}

// --- reading ------------------------------------------------------------------------------

namespace {

std::optional<Objects::Identity> identity_at(int folder, const char* name) {
  struct statx sx {};
  // An empty name asks about the descriptor itself. Otherwise a symbolic link is not followed, and
  // like anything else that is no regular file it yields no identity.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(folder, name, flags, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME,
              &sx) != 0 ||
      !S_ISREG(sx.stx_mode))
    return std::nullopt;
  // The values follow Identity's member order: both times' seconds come before their nanoseconds.
  return Objects::Identity{makedev(sx.stx_dev_major, sx.stx_dev_minor),
                           sx.stx_ino,
                           sx.stx_size,
                           sx.stx_mtime.tv_sec,
                           sx.stx_ctime.tv_sec,
                           sx.stx_mtime.tv_nsec,
                           sx.stx_ctime.tv_nsec};
}

void indexed(Objects::Table& table, Objects::Pack pack) {
  // The number is the pack's position in table.packs, so packs must not be reordered or removed
  // without rebuilding `where`.
  const auto number = static_cast<std::uint32_t>(table.packs.size());
  table.where.reserve(table.where.size() + pack.index.size());
  // For a digest held by several packs the first one indexed wins; sweep() relies on this to count
  // the others as dead.
  for (const auto& p : pack.index)
    table.where.try_emplace(p.digest, Objects::Where{number, p.offset, p.length});
  table.packs.push_back(std::move(pack));
}

// The tables of the stores opened last, each with the identities of the packs it was read from.
class KeptTables {
public:
  std::mutex lock;
  struct Kept {
    Path folder;
    std::shared_ptr<Objects::Table> table;
  };
  std::vector<Kept> kept;
  static constexpr std::size_t limit = 2;

  // The caller must hold `lock`, whereas forget() takes it itself and would deadlock if called
  // with it held. The newest table goes first: after keeping A, B and C, only C and B remain.
  void keep(const Path& folder, std::shared_ptr<Objects::Table> table) {
    std::erase_if(kept, [&](const Kept& k) { return k.folder == folder; });
    kept.insert(kept.begin(), Kept{folder, std::move(table)});
    if (kept.size() > limit)
      kept.pop_back();
  }
  void forget(const Path& folder) {
    std::lock_guard hold(lock);
    std::erase_if(kept, [&](const Kept& k) { return k.folder == folder; });
  }
};

KeptTables& kept_tables() {
  static KeptTables tables;
  return tables;
}

// Whether a kept pack is still the file it was read from: same identity, same trailer.
bool unchanged(const Objects::Pack& pack, const Objects::Identity& now) {
  // `now` was taken by name, so equal identities tie the file in the folder to the descriptor held
  // open. Equal sizes also keep the subtraction below from wrapping, as no pack in a table is
  // shorter than its trailer.
  if (pack.identity != now || pack.trailer.size() != trailer)
    return false;
  char tail[trailer];
  return read_all(pack.fd->get(), tail, trailer, now.size - trailer) &&
         std::memcmp(tail, pack.trailer.data(), trailer) == 0;
}

} // namespace

std::expected<Objects, IoError> Objects::opened(Path folder) {
  Objects objects(std::move(folder));
  const Path packs = objects.packs();
  owner::Fd packs_fd(::open(packs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!packs_fd) {
    if (errno == ENOENT) {
      // Nothing stored yet: the first pack written is remembered into this empty table.
      auto& tables = kept_tables();
      std::lock_guard hold(tables.lock);
      tables.keep(objects.folder_, objects.table_);
      return objects;
    }
    return std::unexpected(IoError::last());
  }
  // closedir() closes the descriptor given to fdopendir(), and packs_fd is still needed for the
  // identity checks below, so the listing gets a duplicate.
  const int listing = ::fcntl(packs_fd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!dir) {
    const auto error = IoError::last();
    if (listing >= 0)
      ::close(listing);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  // readdir() returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first and saved before closedir() can change it.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (is_pack_name(name))
      names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0)
    return std::unexpected(IoError::os(read_error));
  // The order decides which pack serves a digest that several hold, so it must not depend on the
  // directory's order.
  std::sort(names.begin(), names.end());

  auto& tables = kept_tables();
  std::lock_guard hold(tables.lock);
  std::shared_ptr<Table> table;
  for (const auto& k : tables.kept)
    if (k.folder == objects.folder_)
      table = k.table;
  // The kept table serves while every pack it was read from is still there, unchanged; packs
  // written since are added to it.
  std::vector<std::string> added;
  if (table) {
    std::unordered_map<std::string_view, const Pack*> by_name;
    for (const auto& p : table->packs)
      by_name.emplace(p.name, &p);
    std::size_t matched = 0;
    for (const auto& name : names) {
      auto it = by_name.find(name);
      if (it == by_name.end()) {
        added.push_back(name);
        continue;
      }
      auto now = identity_at(packs_fd.get(), name.c_str());
      if (!now || !unchanged(*it->second, *now))
        break;
      ++matched;
    }
    // With packs A and B kept and A, B and C on disk, two match and only C is loaded. With A and C
    // on disk, one of two matches, so the table is dropped and everything is read again. A changed
    // pack ends the loop uncounted and has the same effect.
    if (matched != table->packs.size()) {
      table.reset();
      added.clear();
    }
  }
  if (!table) {
    table = std::make_shared<Table>();
    // Two references are expected here, the local one and the kept entry; a third belongs to
    // another opening. The copy duplicates the index but shares the open files.
    added = names;
  } else if (!added.empty() && table.use_count() > 2) {
    // Another opening still reads the kept table: this one adds to its own copy.
    table = std::make_shared<Table>(*table);
  }
  // A pack that fails its check is left out without an error, and its contents count as not
  // stored. As it never enters the table, the next opening tries it again.
  for (const auto& name : added)
    if (auto pack = objects.loaded(name))
      indexed(*table, std::move(*pack));
  objects.table_ = table;
  tables.keep(objects.folder_, std::move(table));
  return objects;
}

// Checks the trailer, the index and the name, and returns nothing if any of them fails. The
// contents are not read here; read() checks each one when it is asked for.
std::optional<Objects::Pack> Objects::loaded(const std::string& name) const {
  int raw = ::open((packs() / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0)
    return std::nullopt;
  auto fd = std::make_shared<owner::Fd>(raw);
  auto identity = identity_at(raw, "");
  if (!identity || identity->size < trailer)
    return std::nullopt;
  const std::uint64_t size = identity->size;
  char tail[trailer];
  if (!read_all(raw, tail, trailer, size - trailer))
    return std::nullopt;
  if (std::string_view(tail + trailer - mark.size(), mark.size()) != mark)
    return std::nullopt;
  const std::uint64_t index_at = get64(tail);
  const std::uint64_t count = get64(tail + 8);
  // Dividing bounds the count before it is multiplied, so a huge value cannot overflow. The index
  // must also end exactly where the trailer starts: for 182 bytes and 2 entries, index_at has to
  // be 30.
  if (count > (size - trailer) / index_entry || index_at != size - trailer - count * index_entry)
    return std::nullopt;
  std::string index(count * index_entry, '\0');
  if (!read_all(raw, index.data(), index.size(), index_at))
    return std::nullopt;
  const Digest sum = of(index);
  if (std::memcmp(sum.data(), tail + 16, 32) != 0 || hex(sum) + ".pack" != name)
    return std::nullopt;
  Pack pack{name, std::move(fd), {}, *identity, std::string(tail, trailer)};
  pack.index.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* p = index.data() + i * index_entry;
    Packed one;
    std::memcpy(one.digest.data(), p, 32);
    one.offset = get64(p + 32);
    one.length = get64(p + 40);
    // Each range must lie within the contents before the index; subtracting instead of adding
    // keeps large values from wrapping.
    if (one.offset > index_at || one.length > index_at - one.offset)
      return std::nullopt;
    pack.index.push_back(one);
  }
  return pack;
}

// Returns a table that no other opening sees. It may take the kept tables' lock, so callers must
// not hold that lock.
Objects::Table& Objects::own() {
  // The kept table is shared with every opening of the store; a change goes to a copy.
  if (table_.use_count() > 1) {
    kept_tables().forget(folder_);
    table_ = std::make_shared<Table>(*table_);
  }
  return *table_;
}

void Objects::forget(const Path& folder) {
  kept_tables().forget(folder);
}

// Adds a freshly finished pack to the kept table from the writer's memory, which saves the next
// opening from reading its index. When that is not possible the next opening finds the pack on
// disk instead, so returning early loses nothing.
void Objects::remember(const Path& folder, const Writer& writer) {
  std::lock_guard written(writer.mutex_);
  if (!writer.finished_)
    return;
  auto& tables = kept_tables();
  std::lock_guard hold(tables.lock);
  auto kept = std::find_if(tables.kept.begin(), tables.kept.end(),
                           [&](const KeptTables::Kept& k) { return k.folder == folder; });
  // Read by an opening now: that one must not see the table change under it.
  if (kept == tables.kept.end() || kept->table.use_count() > 1)
    return;
  Table& table = *kept->table;
  // Its identity once renamed and synced, as the next opening will see it, through a descriptor
  // opened for reading only: the writer's own may write.
  auto fd = std::make_shared<owner::Fd>(
      ::open((writer.packs_ / writer.name_).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  auto identity = *fd ? identity_at(fd->get(), "") : std::nullopt;
  // Not the file written, or a pack of the same name was replaced: the next opening reads the
  // store again.
  if (!identity || identity != identity_at(writer.fd_.get(), "") ||
      std::any_of(table.packs.begin(), table.packs.end(),
                  [&](const Pack& p) { return p.name == writer.name_; })) {
    // Erased directly because the lock is already held, and forget() would take it again.
    tables.kept.erase(kept);
    return;
  }
  Pack pack{writer.name_, std::move(fd), {}, *identity, writer.trailer_};
  pack.index.reserve(writer.index_.size());
  for (const auto& [d, p] : writer.index_)
    pack.index.push_back(p);
  // The same order as an index read from disk, where the entries were sorted before writing.
  std::sort(pack.index.begin(), pack.index.end(),
            [](const Packed& a, const Packed& b) { return a.digest < b.digest; });
  indexed(table, std::move(pack));
}

// Text that is no digest is simply not stored; it is not reported as an error.
bool Objects::has(std::string_view text) const {
  auto d = parsed(text);
  return d && has(*d);
}

std::expected<std::string, IoError> Objects::read(const Digest& digest) const {
  auto it = table_->where.find(digest);
  // An unknown digest is reported as ENOENT, like a missing file. A known one is read through the
  // descriptor opened with the table, so it stays readable even after its pack is unlinked.
  if (it == table_->where.end())
    return std::unexpected(IoError::os(ENOENT));
  const auto& where = it->second;
  std::string bytes(where.length, '\0');
  if (auto r =
          read_all(table_->packs[where.pack].fd->get(), bytes.data(), bytes.size(), where.offset);
      !r)
    return std::unexpected(r.error());
  // Hashing on every read means that damaged bytes come back as an error and never as contents.
  if (of(bytes) != digest)
    return std::unexpected(IoError::invalid_data(
        fmt::format("the stored copy {} no longer matches its digest", hex(digest))));
  return bytes;
}

std::expected<void, IoError> Objects::add_pack(const std::string& name) {
  auto pack = loaded(name);
  if (!pack)
    return std::unexpected(IoError::invalid_data(fmt::format("the pack {} fails its check", name)));
  indexed(own(), std::move(*pack));
  return {};
}

// Must not run while a writer on the same store is unfinished, since every ".pack-" file is
// removed below.
std::expected<void, IoError> Objects::sweep(const DigestSet& live) {
  const Path folder = packs();
  // The store changes under the kept table: the next opening reads it again.
  Table& table = own();
  // own() forgets the kept entry only when its table was shared, so this covers the other case.
  kept_tables().forget(folder_);
  std::vector<Pack> kept;
  for (auto& pack : table.packs) {
    std::uint64_t all = 0, dead = 0;
    std::vector<Packed> alive;
    for (const auto& p : pack.index) {
      all += p.length;
      // A content is alive only in the pack that `where` points to. A second copy elsewhere counts
      // as dead even if its digest is live.
      if (live.contains(p.digest) && table.where.at(p.digest).pack < table.packs.size() &&
          table.packs[table.where.at(p.digest).pack].name == pack.name)
        alive.push_back(p);
      else
        dead += p.length;
    }
    if (alive.empty()) {
      if (::unlink((folder / pack.name).c_str()) != 0 && errno != ENOENT)
        return std::unexpected(IoError::last());
      continue;
    }
    // Exactly half dead is still kept: of 100 bytes, 50 dead leave the pack alone, while 51 give
    // 102 > 100 and it is rewritten.
    if (dead * 2 <= all) {
      kept.push_back(std::move(pack));
      continue;
    }
    // Over half dead: the live contents go into a new pack, synced and in place before the
    // old one goes, so a kill in between leaves both and loses nothing.
    auto temp = temp_pack(folder);
    if (!temp)
      return std::unexpected(temp.error());
    std::vector<Packed> moved;
    std::uint64_t end = 0;
    bool finished = false;
    auto drop_temp = [&] {
      if (!finished)
        ::unlink(temp->second.c_str());
    };
    for (const auto& p : alive) {
      std::string bytes(p.length, '\0');
      auto r = read_all(pack.fd->get(), bytes.data(), bytes.size(), p.offset);
      if (!r || of(bytes) != p.digest)
        continue; // a damaged content is not carried over
      if (auto w = owner::write_all_at(temp->first.get(), bytes, end); !w) {
        drop_temp();
        return std::unexpected(w.error());
      }
      moved.push_back({p.digest, end, p.length});
      // `end` moves only after a successful write, so a skipped content leaves no gap.
      end += p.length;
    }
    auto name = sealed(temp->first.get(), temp->second, folder, end, std::move(moved));
    if (!name) {
      drop_temp();
      return std::unexpected(name.error());
    }
    finished = true;
    // Equal names would mean that the rename has already replaced the old file, and unlinking it
    // would delete the new pack.
    if (*name != pack.name && ::unlink((folder / pack.name).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(IoError::last());
    // Loading it again checks the pack as written and gives the table a read-only descriptor for
    // it.
    auto fresh = loaded(*name);
    if (!fresh)
      return std::unexpected(IoError::invalid_data("a rewritten pack fails its check"));
    kept.push_back(std::move(*fresh));
  }
  // Makes the removals last; a store without a packs folder yet has nothing to sync and is no
  // error.
  if (auto s = synced_folder(folder); !s && !s.error().is_not_found())
    return std::unexpected(s.error());
  // Leftovers of a killed writer.
  if (DIR* dir = ::opendir(folder.c_str())) {
    // The names are collected first, so the folder does not change while it is being listed.
    std::vector<std::string> temps;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name.starts_with(".pack-"))
        temps.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& t : temps)
      if (::unlink((folder / t).c_str()) != 0 && errno != ENOENT)
        return std::unexpected(IoError::last());
  }
  // Dropped packs shift the positions of those after them, so `where` is rebuilt from the packs
  // that were kept.
  table.packs.clear();
  table.where.clear();
  for (auto& pack : kept)
    indexed(table, std::move(pack));
  return {};
}

} // namespace corvane::run::checkpoint::objects
