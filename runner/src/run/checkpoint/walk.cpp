/*
 * Turns a folder into a snapshot: a tree of listings, each named by the digest of its bytes, plus
 * a record of the paths left out and why. `walk` runs in order: pass 1 lists folders on several
 * threads, pass 2 counts them on one thread and then builds their nodes side by side, pass 3 reads
 * and hashes files whose digest could not be reused, and `sealed` computes folder digests from the
 * bottom up. The passes share one tree of `Dir` objects, and a pass starts after the threads of
 * the one before have joined, so what an earlier pass wrote is read without locks. `Fence` decides
 * which names and places stay out, while `listing` and `decoded` are the two directions of the
 * stored format and must change together. The helpers at the end convert between paths and
 * relative names and read single files without following a link.
 */
#include "run/checkpoint/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "home/home.hpp"
#include "places/places.hpp"
#include "sandbox/policy.hpp"
#include "sandbox/policy/names.hpp"
#include "text/ignore.hpp"
#include "text/text.hpp"
#include "text/try.hpp"

namespace corvane::run::checkpoint::walk {

namespace ignore = text::ignore;

namespace {

using owner::Fd;

using sandbox::policy::secret_places;

// Names kept out wherever they stand, compared as bytes: one name, or a folder and a name.
struct Private {
  std::string_view parent; // empty: any
  std::string_view name;
};
// These compare exact bytes, unlike the folded comparisons in `keeps_out_folded`. An entry with a
// parent matches at any depth, as `x/.codex/auth.json` does, but `auth.json` under another folder
// passes this table.
constexpr std::array<Private, 5> engine_private = {{
    {"", ".credentials.json"},
    {".claude", "projects"},
    {".codex", "auth.json"},
    {".codex", "sessions"},
    {".codex", "archived_sessions"},
}};

// Both `listing` and `decoded` use this mark. `decoded` takes exactly four bytes for it, so a mark
// of another length would make every listing unreadable.
constexpr std::string_view listing_mark = "CVL1";

Entry of_kind(Kind kind) {
  Entry e;
  e.kind = kind;
  return e;
}
// Nanoseconds, so two seconds. A file whose time lies this close to the earlier walk is read
// again, because a later write could have left the same size and time behind.
constexpr std::uint64_t reuse_margin = 2'000'000'000;

// Lowest byte first, whatever the machine's own order, so that equal listings have equal digests
// everywhere: 258 becomes 02 01 00 00.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads a listing from front to back over borrowed bytes, which must outlive the reader and the
// views it hands out. A failed `take` consumes nothing.
class Reader {
public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool take(std::size_t n, std::string_view& out) {
    // Compared before cutting, so a length field larger than what remains ends the decoding
    // instead of reading past the end.
    if (bytes_.size() < n)
      return false;
    out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return true;
  }
  template <class T> bool number(T& out) {
    std::string_view raw;
    if (!take(sizeof(T), raw))
      return false;
    std::uint64_t v = 0;
    // Goes from the last byte to the first, undoing `put32` and `put64`: 02 01 00 00 gives 0x0102,
    // which is 258.
    for (std::size_t i = sizeof(T); i > 0; --i)
      v = (v << 8) | static_cast<unsigned char>(raw[i - 1]);
    out = static_cast<T>(v);
    return true;
  }
  bool digest(Digest& out) {
    std::string_view raw;
    if (!take(32, raw))
      return false;
    std::memcpy(out.data(), raw.data(), 32);
    return true;
  }
  [[nodiscard]] bool done() const { return bytes_.empty(); }

private:
  std::string_view bytes_;
};

// Accepts a name that is exactly one step of a path. `decoded`, `relative_of` and `path_of` rely
// on it to keep a name from climbing out of its folder or adding a level.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Strict inverse of `listing`: a wrong mark, a short field, an unknown kind or bytes left over
// reject the whole listing, not just the entry at fault.
std::optional<Node> decoded(std::string_view bytes) {
  Reader r(bytes);
  std::string_view mark;
  std::uint32_t count = 0;
  if (!r.take(4, mark) || mark != listing_mark || !r.number(count))
    return std::nullopt;
  Node node;
  // The count comes from the stored bytes, so it is capped at 65536 for the reservation. A huge
  // count then fails at the first missing entry instead of asking for the memory up front.
  node.children.reserve(std::min<std::uint32_t>(count, 1u << 16));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t kind = 0;
    std::uint32_t length = 0;
    std::string_view name;
    if (!r.number(kind) || !r.number(length) || !r.take(length, name) || !plain_name(name))
      return std::nullopt;
    // Names must rise strictly, which rules out duplicates and keeps the order that the binary
    // search in `Node::find` depends on.
    if (!node.children.empty() && node.children.back().name >= name)
      return std::nullopt;
    Child child{std::string(name), {}, nullptr};
    Entry& e = child.entry;
    if (kind == 'f') {
      std::uint8_t flags = 0;
      e.kind = Kind::File;
      if (!r.digest(e.digest) || !r.number(e.size) || !r.number(flags) || !r.number(e.mode))
        return std::nullopt;
      e.runnable = flags & 1;
      // Bit 2 says that eight more bytes with the modification time follow the mode. Flags of 3
      // mean a runnable file with a time; flags of 1 a runnable file without one.
      if (flags & 2) {
        std::uint64_t m = 0;
        if (!r.number(m))
          return std::nullopt;
        e.modified = m;
      }
    } else if (kind == 'l') {
      std::string_view target;
      e.kind = Kind::Link;
      if (!r.number(length) || !r.take(length, target))
        return std::nullopt;
      e.target = std::string(target);
    } else if (kind == 'd') {
      e.kind = Kind::Folder;
      if (!r.digest(e.digest))
        return std::nullopt;
    } else {
      return std::nullopt;
    }
    node.children.push_back(std::move(child));
  }
  if (!r.done())
    return std::nullopt;
  return node;
}

// Loads a listing and everything below it, depth first. `seen` maps a digest to its finished node,
// so folders with equal content are read once and share one node, also across calls that pass the
// same map. One unreadable listing fails the whole tree.
std::expected<std::shared_ptr<const Node>, IoError> tree_at(const objects::Objects& store,
                                                            const Digest& digest, Trees& seen) {
  if (auto it = seen.find(digest); it != seen.end())
    return it->second;
  CORVANE_TRY(bytes, store.read(digest));
  auto node = decoded(bytes);
  if (!node)
    return std::unexpected(IoError::invalid_data(
        fmt::format("the stored listing {} is no listing", objects::hex(digest))));
  for (auto& child : node->children)
    if (child.entry.kind == Kind::Folder) {
      CORVANE_TRY(sub, tree_at(store, child.entry.digest, seen));
      child.folder = std::move(sub);
    }
  auto shared = std::make_shared<const Node>(std::move(*node));
  // Stored only after all subfolders have loaded, so `seen` holds no half-filled node when a read
  // below fails.
  seen.emplace(digest, shared);
  return shared;
}

// Adds a folder's own entry before its contents. The starting node has no entry, since it has no
// name.
void flattened(const Node& node, const std::string& prefix, std::map<std::string, Entry>& out) {
  for (const auto& child : node.children) {
    std::string key = prefix.empty() ? child.name : prefix + "/" + child.name;
    out.emplace(key, child.entry);
    if (child.folder)
      flattened(*child.folder, key, out);
  }
}

// --- pass 1 ------------------------------------------------------------------------------

struct Dir;

// One directory entry as pass 1 saw it. If `stat_error` is set, the fields from `mode` on keep
// their defaults and must not be read as facts about the file.
struct Raw {
  std::string name;
  // True if this name or that of a folder above it, below the walked folder, is not valid UTF-8.
  // Such entries end up in `left`, not in a listing.
  bool unnamed = false;
  int stat_error = 0;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  int link_error = 0;
  std::string target;
  // Set exactly when the look at the entry succeeded and showed a folder. Owning the `Dir` on the
  // heap keeps its address fixed while `raws` grows and pointers to it wait in the queue.
  std::unique_ptr<Dir> dir;
};

struct Dir;

// Pass 3's work for one folder. `outcome` runs parallel to `files`, and an empty slot means the
// file was taken. Both pointers in a pair point into vectors that must not reallocate after
// `built`.
struct ToRead {
  Dir* dir;
  std::vector<std::pair<const Raw*, Child*>> files;
  std::vector<std::optional<Left>> outcome;
};

// A folder of the walk, filled in by pass 1 and then used by pass 2. Children point to their
// parent and `reading` points back to its own `Dir`, so a `Dir` must stay where it was made.
struct Dir {
  Dir* parent = nullptr;
  std::string name;                  // "" for the walked folder
  std::optional<std::string> folded; // of the name
  std::string relative;              // raw bytes joined by "/"
  bool unnamed = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  int list_error = 0;
  std::vector<Raw> raws;
  std::shared_ptr<const ignore::Rules> rules; // its own .gitignore
  // Pass 2's: the earlier listing of the same folder, this walk's, and what it left out.
  const Node* earlier = nullptr;
  std::shared_ptr<Node> node;
  std::map<std::string, Left> left;
  ToRead reading{this, {}, {}};
};

// Joins the two halves that `statx` reports into the form `st_dev` has, so that `reopened` can
// compare it with what `fstat` returns.
std::uint64_t device_of(std::uint32_t major, std::uint32_t minor) {
  return makedev(major, minor);
}

// Opens a walked folder again from the walked folder's descriptor, one name at a time without
// following a link, and requires it to be the folder pass 1 saw.
std::expected<Fd, IoError> reopened(int root, const Dir& dir) {
  std::vector<const Dir*> chain;
  // Stops before the top `Dir`, which has no parent and no name to open; `root` stands for it. The
  // chain runs from the inside out and is therefore opened in reverse.
  for (const Dir* d = &dir; d->parent; d = d->parent)
    chain.push_back(d);
  // A duplicate, since the result is closed by its owner while `root` must stay open for the other
  // threads.
  Fd fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!fd)
    return std::unexpected(IoError::last());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    int next =
        ::openat(fd.get(), (*it)->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
      return std::unexpected(IoError::last());
    fd = Fd(next);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(IoError::last());
  // The names could lead to another folder by now. Device and inode together identify the one that
  // was listed, so contents of a replacement are not mixed in under the old path.
  if (static_cast<std::uint64_t>(st.st_dev) != dir.device ||
      static_cast<std::uint64_t>(st.st_ino) != dir.inode)
    return std::unexpected(IoError::invalid_data("the folder was replaced while it was walked"));
  return fd;
}

// Pass 1's shared state. `mutex` guards `queue` and `busy`; the other members are set before the
// threads start and only read by them. A `Dir` is worked on by the one thread that took it from
// the queue.
struct Walk {
  const Fence& fence;
  const Inputs& inputs;
  Fence::Below below;
  std::optional<ignore::Rules> excluded;
  int root = -1;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Dir*> queue;
  std::size_t busy = 0;

  // Lists one folder: names first, then the rules, then a closer look at what the rules let
  // through, and last the subfolders go to the queue. An error with the folder itself is kept in
  // `list_error`, so the walk of the other folders goes on.
  void listed(Dir& dir) {
    auto fd = reopened(root, dir);
    if (!fd) {
      dir.list_error = fd.error().code() ? fd.error().code() : EIO;
      return;
    }
    // `closedir` closes the descriptor given to `fdopendir`, while `fd` is still needed for the
    // lookups below, so the stream gets its own copy. If `fdopendir` fails the copy is still ours
    // to close.
    int copy = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
    DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!stream) {
      dir.list_error = errno ? errno : EIO;
      if (copy >= 0)
        ::close(copy);
      return;
    }
    struct Name {
      std::string name;
      unsigned char type;
    };
    std::vector<Name> names;
    // `readdir` returns null both at the end and on an error, and only `errno` tells them apart.
    // It is cleared again after each name because the allocation may change it, and saved before
    // `closedir` can.
    errno = 0;
    while (dirent* e = ::readdir(stream)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..")
        continue;
      names.push_back({std::string(n), e->d_type});
      errno = 0;
    }
    const int read_error = errno;
    ::closedir(stream);
    if (read_error) {
      dir.list_error = read_error;
      return;
    }
    // Byte order, which the stored listings require. Pass 2 keeps this order when it fills the
    // nodes.
    std::sort(names.begin(), names.end(),
              [](const Name& a, const Name& b) { return a.name < b.name; });
    if (std::any_of(names.begin(), names.end(),
                    [](const Name& n) { return n.name == ".gitignore"; }))
      if (auto text = read_at(fd->get(), ".gitignore", 4096, fence.file_limit);
          text && text->size() <= fence.file_limit) {
        auto rules = ignore::Rules::parsed(*text, false);
        if (!rules.empty())
          dir.rules = std::make_shared<const ignore::Rules>(std::move(rules));
      }
    dir.raws.reserve(names.size());
    for (auto& [name, type] : names) {
      if (name == ".git")
        continue;
      const std::string relative = dir.relative.empty() ? name : dir.relative + "/" + name;
      struct statx sx {};
      bool looked = false;
      int stat_error = 0;
      // Looks at most once and only when needed, so an entry dropped by rules or fence costs no
      // system call if the directory stream already told its type.
      auto look = [&] {
        if (looked)
          return;
        looked = true;
        if (::statx(fd->get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                    STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_INO, &sx) != 0)
          stat_error = errno;
      };
      bool folder = type == DT_DIR;
      // Some filesystems do not report a type, but the rules need to know whether the entry is a
      // folder. If the look fails, the entry is judged as a non-folder.
      if (type == DT_UNKNOWN) {
        look();
        folder = !stat_error && S_ISDIR(sx.stx_mode);
      }
      // No verdict counts as not excluded. A dropped folder gets no `Dir`, so nothing below it is
      // visited.
      if (excluded && excluded->verdict(relative, folder).value_or(false))
        continue;
      bool ignored = false;
      // Goes from this folder outwards, and the nearest folder with a verdict wins, even if the
      // verdict is to keep the entry. The rules above are read without a lock: they were set
      // before this folder was queued under `mutex`.
      for (const Dir* d = &dir; d; d = d->parent)
        if (d->rules) {
          // Rules see paths relative to their own folder: for `a/b/c.o` and rules in `a`, two
          // characters are cut and `b/c.o` is tested.
          std::string_view below_d =
              std::string_view(relative).substr(d->relative.empty() ? 0 : d->relative.size() + 1);
          if (auto v = d->rules->verdict(below_d, folder)) {
            ignored = *v;
            break;
          }
        }
      if (ignored)
        continue;
      const bool unnamed = dir.unnamed || !text::is_utf8(name);
      if (!unnamed && fence.keeps_out_folded(below, relative, name, dir.name, dir.folded))
        continue;
      look();
      Raw raw;
      raw.name = name;
      raw.unnamed = unnamed;
      raw.stat_error = stat_error;
      if (!stat_error) {
        raw.mode = sx.stx_mode;
        raw.size = sx.stx_size;
        raw.modified = nanos(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
        raw.device = device_of(sx.stx_dev_major, sx.stx_dev_minor);
        raw.inode = sx.stx_ino;
        if (S_ISLNK(sx.stx_mode)) {
          std::string target(256, '\0');
          for (;;) {
            ssize_t n = ::readlinkat(fd->get(), name.c_str(), target.data(), target.size());
            if (n < 0) {
              raw.link_error = errno;
              break;
            }
            // A full buffer may mean a cut-off target, so only a shorter result is accepted. A
            // target of 255 bytes fits the first try; one of 256 is read again with 512.
            if (static_cast<std::size_t>(n) < target.size()) {
              target.resize(static_cast<std::size_t>(n));
              raw.target = std::move(target);
              break;
            }
            target.resize(target.size() * 2);
          }
        } else if (S_ISDIR(sx.stx_mode)) {
          raw.dir = std::make_unique<Dir>();
          raw.dir->parent = &dir;
          raw.dir->name = name;
          // Folded once here and then used for every entry in the folder, instead of once per
          // entry.
          raw.dir->folded = sandbox::policy::folded_name(name);
          raw.dir->relative = relative;
          raw.dir->unnamed = unnamed;
          raw.dir->device = raw.device;
          raw.dir->inode = raw.inode;
        }
      }
      dir.raws.push_back(std::move(raw));
    }
    // The last step, when `raws` is complete. This thread still counts as busy, so no other thread
    // can take an empty queue for the end of the walk before the subfolders are in it.
    std::lock_guard hold(mutex);
    for (auto& raw : dir.raws)
      if (raw.dir)
        queue.push_back(raw.dir.get());
    if (!queue.empty())
      wake.notify_all();
  }

  // A thread may leave only when the queue is empty and nobody is busy, since a busy thread can
  // still add folders. The lock must be released around `listed`, which takes it itself.
  void work() {
    std::unique_lock hold(mutex);
    for (;;) {
      wake.wait(hold, [&] { return !queue.empty() || busy == 0; });
      if (queue.empty())
        return;
      Dir* dir = queue.front();
      queue.pop_front();
      ++busy;
      hold.unlock();
      listed(*dir);
      hold.lock();
      --busy;
      // Wakes the threads still waiting, so that they see the walk is over and return. Without
      // this they would sleep forever and the join would hang.
      if (busy == 0 && queue.empty())
        wake.notify_all();
    }
  }
};

unsigned threads() {
  // `hardware_concurrency` may return 0 when the number is unknown, which the lower bound turns
  // into 1.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
}

// The calling thread takes part, so `count` is the total. The `jthread` destructors join on
// return, so a body may hold references to the caller's locals, and all its work is finished
// afterwards.
template <class F> void on_threads(unsigned count, F body) {
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < count; ++i)
    workers.emplace_back(body);
  body();
}

// --- pass 2 ------------------------------------------------------------------------------

struct Visit {
  const Fence& fence;
  const Inputs& inputs;
  std::size_t records = 0;
  std::uint64_t total = 0;
  std::vector<Dir*> dirs; // the named folders, in walk order

  // `relative` may hold bytes that are not UTF-8, so the keys in `left` are lossy spellings meant
  // for the record, not for finding the file again.
  static void unnamed_below(const Dir& dir, std::map<std::string, Left>& left) {
    for (const auto& raw : dir.raws) {
      left[text::lossy_utf8(dir.relative + "/" + raw.name)] = Left::Unnamed;
      if (raw.dir)
        unnamed_below(*raw.dir, left);
    }
  }
  static std::size_t count_below(const Dir& dir) {
    std::size_t n = 0;
    for (const auto& raw : dir.raws)
      n += 1 + (raw.dir ? count_below(*raw.dir) : 0);
    return n;
  }

  // In walk order, folder first and names by bytes: the counts and limits, before anything is
  // read; and each folder's earlier listing.
  std::expected<void, CheckpointError> counted(Dir& dir, const Node* earlier) {
    dir.earlier = earlier;
    dir.node = std::make_shared<Node>();
    dirs.push_back(&dir);
    for (auto& raw : dir.raws) {
      if (raw.unnamed) {
        // Unnamed entries count towards the limit with everything below them, but the limit is
        // checked at the next named entry. They are not visited further, so their folders have no
        // node.
        records += 1 + (raw.dir ? count_below(*raw.dir) : 0);
        continue;
      }
      // Checked before adding, so exactly `entry_limit` named entries pass and the next one fails.
      if (records >= fence.entry_limit)
        return std::unexpected(CheckpointError::too_many(fence.entry_limit));
      ++records;
      if (raw.stat_error)
        continue;
      if (S_ISDIR(raw.mode)) {
        const Child* before = earlier ? earlier->find(raw.name) : nullptr;
        // A folder that is new, or was something else before, goes on without an earlier listing,
        // and so do all folders below it.
        if (auto v = counted(*raw.dir, before && before->folder ? before->folder.get() : nullptr);
            !v)
          return v;
      } else if (S_ISREG(raw.mode) && raw.size <= fence.file_limit) {
        total += raw.size;
        if (total > fence.total_limit)
          return std::unexpected(CheckpointError::too_large(fence.total_limit));
      }
    }
    return {};
  }

  // One folder's listing, with the digests the earlier listing vouches for; run side by side.
  void built(Dir& dir) const {
    Node& out = *dir.node;
    const Node* earlier = dir.earlier;
    // Must cover all entries: `reading.files` keeps pointers to the children, and a reallocation
    // would leave them dangling.
    out.children.reserve(dir.raws.size());
    for (auto& raw : dir.raws) {
      // Made only for the paths that go into `left`.
      const auto relative = [&] {
        return dir.relative.empty() ? raw.name : dir.relative + "/" + raw.name;
      };
      if (raw.unnamed) {
        dir.left[text::lossy_utf8(relative())] = Left::Unnamed;
        if (raw.dir)
          unnamed_below(*raw.dir, dir.left);
        continue;
      }
      if (raw.stat_error) {
        dir.left[relative()] = Left::Unreadable;
        continue;
      }
      if (S_ISDIR(raw.mode)) {
        // Its contents were not seen: a restore must leave them alone.
        if (raw.dir->list_error)
          dir.left[relative()] = Left::Unreadable;
        // The child's node already exists from `counted`, though another thread may not have
        // filled it yet. Only the pointer is stored here, and the digest follows in `sealed`.
        // `relative()` has to run before the name is moved away.
        out.children.push_back({std::move(raw.name), of_kind(Kind::Folder), raw.dir->node});
      } else if (S_ISLNK(raw.mode)) {
        if (raw.link_error) {
          dir.left[relative()] = Left::Unreadable;
        } else if (!text::is_utf8(raw.target)) {
          dir.left[relative()] = Left::Unnamed;
        } else {
          Entry e = of_kind(Kind::Link);
          e.target = raw.target;
          out.children.push_back({std::move(raw.name), std::move(e), nullptr});
        }
      } else if (S_ISREG(raw.mode)) {
        if (raw.size > fence.file_limit) {
          dir.left[relative()] = Left::TooLarge;
          continue;
        }
        Entry e = of_kind(Kind::File);
        e.size = raw.size;
        e.runnable = (raw.mode & 0111) != 0;
        e.mode = raw.mode & 07777;
        e.modified = raw.modified;
        const Child* before = earlier ? earlier->find(raw.name) : nullptr;
        bool reused = false;
        // Reuse needs a known and equal time and an equal size. A file dated before 1970 has no
        // time here and is therefore read on each walk.
        if (before && before->entry.kind == Kind::File && before->entry.modified &&
            before->entry.size == raw.size && raw.modified == before->entry.modified &&
            inputs.earlier_taken) {
          const std::uint64_t m = *before->entry.modified;
          // The sum is capped instead of wrapping round; a capped limit cannot be below any time,
          // so the file is read. With a time of 10 s the limit is 12 s: an earlier walk at exactly
          // 12 s still means reading, one nanosecond more allows reuse.
          const std::uint64_t limit = m > std::numeric_limits<std::uint64_t>::max() - reuse_margin
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : m + reuse_margin;
          // An old digest is of use only if the store still has the content. Without `has` nobody
          // can confirm that, and the file is read.
          if (limit < *inputs.earlier_taken && inputs.has && inputs.has(before->entry.digest)) {
            e.digest = before->entry.digest;
            reused = true;
          }
        }
        out.children.push_back({std::move(raw.name), std::move(e), nullptr});
        if (!reused)
          dir.reading.files.emplace_back(&raw, &out.children.back());
      }
      // Sockets, pipes and devices are recorded nowhere.
    }
    dir.reading.outcome.resize(dir.reading.files.size());
  }
};

// Whether a folder's listing equals its earlier one entry by entry, names included.
bool same_listing(const Node& node, const Node& earlier) {
  if (node.children.size() != earlier.children.size())
    return false;
  for (std::size_t i = 0; i < node.children.size(); ++i)
    if (node.children[i].name != earlier.children[i].name ||
        !(node.children[i].entry == earlier.children[i].entry))
      return false;
  return true;
}

// Drops the files pass 3 could not take, and gives each folder its listing's digest. A folder
// whose listing equals its earlier one has the earlier digest, unless the store lost that
// listing: it is then written again.
Digest sealed(Node& node, const std::string& prefix, std::map<const Child*, Left>& lost,
              Snapshot& snapshot, const Inputs& inputs, std::optional<IoError>& failure,
              const Node* earlier, const Digest* earlier_digest) {
  const auto earlier_of = [&](const Child& child) -> std::pair<const Node*, const Digest*> {
    const Child* before = earlier ? earlier->find(child.name) : nullptr;
    if (!before || before->entry.kind != Kind::Folder || !before->folder)
      return {nullptr, nullptr};
    return {before->folder.get(), &before->entry.digest};
  };
  if (lost.empty()) {
    for (auto& child : node.children)
      if (child.folder) {
        // The nodes were made as plain `Node` objects by `counted` and belong to this walk, so
        // changing them through the const pointer is allowed. Nodes of the earlier tree are not
        // touched.
        auto& sub = const_cast<Node&>(*child.folder);
        auto [below, digest] = earlier_of(child);
        // Paths are needed only to record lost files, so with none lost the prefix is not built.
        child.entry.digest = sealed(sub, {}, lost, snapshot, inputs, failure, below, digest);
      }
  } else {
    std::vector<Child> kept;
    kept.reserve(node.children.size());
    for (auto& child : node.children) {
      const std::string key = prefix.empty() ? child.name : prefix + "/" + child.name;
      // `lost` is keyed by address, so the lookup has to come before the child is moved to `kept`.
      // Moving a child does not move its subfolder's children, whose addresses stay valid.
      if (auto it = lost.find(&child); it != lost.end()) {
        snapshot.left[key] = it->second;
        continue;
      }
      if (child.folder) {
        auto& sub = const_cast<Node&>(*child.folder);
        auto [below, digest] = earlier_of(child);
        child.entry.digest = sealed(sub, key, lost, snapshot, inputs, failure, below, digest);
      }
      kept.push_back(std::move(child));
    }
    node.children = std::move(kept);
  }
  // The root comes in without an earlier digest, so its listing is always encoded and hashed. With
  // no `listed` there is nothing to write, and equality alone is enough.
  if (earlier && earlier_digest && same_listing(node, *earlier) &&
      (!inputs.listed || (inputs.has && inputs.has(*earlier_digest))))
    return *earlier_digest;
  const std::string bytes = listing(node);
  const Digest digest = objects::of(bytes);
  // After the first failure no more listings are written, but the digests are still computed;
  // `walk` then returns the failure instead of the result.
  if (inputs.listed && !failure && !(inputs.has && inputs.has(digest)))
    if (auto put = inputs.listed(digest, bytes); !put)
      failure = put.error();
  return digest;
}

} // namespace

// --- listings -----------------------------------------------------------------------------

const Child* Node::find(std::string_view name) const {
  auto it = std::lower_bound(children.begin(), children.end(), name,
                             [](const Child& c, std::string_view n) { return c.name < n; });
  return it != children.end() && it->name == name ? &*it : nullptr;
}

// The bytes that get hashed and stored, so any change here changes every digest. An empty folder
// gives 8 bytes, the mark and a zero count; a file with a time takes 58 bytes plus its name, a
// folder 37 plus its name.
std::string listing(const Node& node) {
  std::string out;
  out.reserve(8 + node.children.size() * 64);
  out.append(listing_mark);
  put32(out, static_cast<std::uint32_t>(node.children.size()));
  for (const auto& child : node.children) {
    const Entry& e = child.entry;
    out.push_back(e.kind == Kind::File ? 'f' : e.kind == Kind::Link ? 'l' : 'd');
    put32(out, static_cast<std::uint32_t>(child.name.size()));
    out.append(child.name);
    switch (e.kind) {
    case Kind::File:
      out.append(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
      put64(out, e.size);
      out.push_back(static_cast<char>((e.runnable ? 1 : 0) | (e.modified ? 2 : 0)));
      put32(out, e.mode);
      if (e.modified)
        put64(out, *e.modified);
      break;
    case Kind::Link:
      put32(out, static_cast<std::uint32_t>(e.target.size()));
      out.append(e.target);
      break;
    case Kind::Folder:
      out.append(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
      break;
    }
  }
  return out;
}

std::expected<std::shared_ptr<const Node>, IoError> tree(const objects::Objects& store,
                                                         const Digest& root) {
  Trees seen;
  return tree_at(store, root, seen);
}

std::expected<std::shared_ptr<const Node>, IoError> tree(const objects::Objects& store,
                                                         const Digest& root, Trees& seen) {
  return tree_at(store, root, seen);
}

std::map<std::string, Entry> entries(const Node& root) {
  std::map<std::string, Entry> out;
  flattened(root, "", out);
  return out;
}

// --- snapshot record ----------------------------------------------------------------------

json::Result<Snapshot> Snapshot::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Snapshot"));
  Snapshot s;
  CORVANE_TRY(taken, fields.optional<std::uint64_t>("taken"));
  CORVANE_TRY(tree_text, fields.required<std::string>("tree"));
  auto digest = objects::parsed(tree_text);
  if (!digest)
    return std::unexpected(
        json::JsonError::invalid(fmt::format("{} is not a stored listing's digest", tree_text)));
  CORVANE_TRY(left, fields.or_default<std::map<std::string, Left>>("left", {}));
  CORVANE_TRY(excluded, fields.optional<std::string>("excluded"));
  s.taken = taken;
  s.tree = *digest;
  s.left = std::move(left);
  s.excluded = std::move(excluded);
  return s;
}

json::Ordered Snapshot::to_json() const {
  json::Writer w;
  w.optional("taken", taken).field("tree", objects::hex(tree));
  if (!left.empty())
    w.field("left", left);
  w.optional("excluded", excluded);
  return w.done();
}

// --- fence --------------------------------------------------------------------------------

Fence Fence::of(const places::Places& places, const home::Home& home) {
  std::vector<Path> listed = {home.path(), places.claude, places.claude_json, places.codex};
  for (auto secret : secret_places)
    listed.push_back(places.home / secret);
  Fence fence;
  // A place not set names nothing (it must not hold every folder).
  std::erase_if(listed, [](const Path& p) { return p.empty() || !p.is_absolute(); });
  for (auto& place : sandbox::policy::each_spelling(listed)) {
    // A real spelling may end in a separator; the fence compares names only.
    Path bare = place.lexically_normal();
    // `/a/b/` has no file name and becomes `/a/b`, whose last part is the folder. The root has to
    // stay as it is, since its parent is itself.
    if (!bare.has_filename() && bare.has_parent_path() && bare != bare.root_path())
      bare = bare.parent_path();
    if (std::find(fence.places.begin(), fence.places.end(), bare) == fence.places.end())
      fence.places.push_back(std::move(bare));
  }
  return fence;
}

namespace {
// Compares whole parts without touching the disk, so `/a/bc` is not within `/a/b`, while `/a/b` is
// within itself. Both paths should be normalized by then.
bool within(const Path& path, const Path& place) {
  auto p = path.begin();
  for (auto q = place.begin(); q != place.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == place.end())
      return true; // a trailing separator
    if (p == path.end() || *p != *q)
      return false;
  }
  return true;
}
} // namespace

bool Fence::keeps_out_name(const Below& below, std::string_view relative, std::string_view name,
                           std::string_view parent) const {
  return keeps_out_folded(below, relative, name, parent,
                          parent.empty() ? std::optional<std::string>{}
                                         : sandbox::policy::folded_name(parent));
}

// Judges one entry, not the folders above it. The walk may rely on that because it does not enter
// a folder that was kept out; other callers use `keeps_out`.
bool Fence::keeps_out_folded(const Below& below, std::string_view relative, std::string_view name,
                             std::string_view parent,
                             const std::optional<std::string>& folded_parent) const {
  // A prefix test on the exact bytes: it catches `.env.local` and also `.environment`, and folders
  // as well as files.
  if (name.starts_with(".env"))
    return true;
  const auto folded_name = sandbox::policy::folded_name(name);
  if (sandbox::policy::ends_protected(folded_name, folded_parent) ||
      (folded_name && *folded_name == ".corvane"))
    return true;
  for (const auto& p : engine_private)
    if (p.name == name && (p.parent.empty() || p.parent == parent))
      return true;
  // `all` means the walked folder itself lies in a fenced place. Otherwise only the exact relative
  // path of a place matches, and what is below it goes with the folder.
  return below.all || (!below.relative.empty() && below.relative.contains(std::string(relative)));
}

// Does for a single path what the walk does step by step: for `a/.env/b` it tests `a`, then
// `a/.env`, and stops there. Places are compared through the full path at the end, so the names
// are tested with an empty `Below`.
bool Fence::keeps_out(const Path& path, std::string_view relative) const {
  Below none;
  std::string_view parent;
  std::size_t start = 0;
  for (;;) {
    auto slash = relative.find('/', start);
    std::string_view name = relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (keeps_out_name(none, relative.substr(0, slash), name, parent))
      return true;
    if (slash == std::string_view::npos)
      break;
    parent = name;
    start = slash + 1;
  }
  return std::any_of(places.begin(), places.end(),
                     [&](const Path& place) { return within(path, place); });
}

// Worked out once per walk, so that entries need a set lookup instead of a path comparison. For
// folder `/w` and place `/w/x/y` the set gets `x/y`.
Fence::Below Fence::below(const Path& folder) const {
  Below out;
  std::vector<Path> spellings = {folder.lexically_normal()};
  std::error_code ec;
  // The folder may be reached through a link while a place is known by its real path, so both
  // spellings are compared. If the real one cannot be found, the given one is used alone.
  if (auto real = std::filesystem::canonical(folder, ec); !ec && real != spellings.front())
    spellings.push_back(real);
  for (const auto& place : places)
    for (const auto& f : spellings) {
      if (within(f, place))
        out.all = true;
      else if (within(place, f)) {
        auto rel = place.lexically_normal().lexically_relative(f);
        if (!rel.empty() && rel != ".")
          out.relative.insert(rel.generic_string());
      }
    }
  return out;
}

// --- the walk -----------------------------------------------------------------------------

std::expected<Walked, CheckpointError> walk(const Path& folder, const Fence& fence,
                                            const Inputs& inputs) {
  struct statx sx {};
  // Does not follow a link, so a link to a folder is refused. The device and inode found here are
  // later checked against the opened `root`, which catches a swap between the two calls.
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0)
    return std::unexpected(CheckpointError::unreadable(folder, IoError::last()));
  if (!S_ISDIR(sx.stx_mode))
    return std::unexpected(
        CheckpointError::unreadable(folder, IoError::invalid_input("not a plain folder")));
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root)
    return std::unexpected(CheckpointError::unreadable(folder, IoError::last()));

  Walked walked;
  // Taken before anything is listed, so a write during the walk does not get a time safely older
  // than `taken`. A caller that passes it on as `earlier_taken` depends on that.
  walked.snapshot.taken = now_nanos();
  walked.snapshot.excluded = inputs.excluded;

  Dir top;
  top.device = device_of(sx.stx_dev_major, sx.stx_dev_minor);
  top.inode = sx.stx_ino;
  Walk pass1{fence, inputs, fence.below(folder), std::nullopt, root.get(), {}, {}, {}, 0};
  if (inputs.excluded) {
    auto rules = ignore::Rules::parsed(*inputs.excluded, true);
    if (!rules.empty())
      pass1.excluded = std::move(rules);
  }
  // Has to be queued before the threads start: with an empty queue and nobody busy they would
  // return at once.
  pass1.queue.push_back(&top);
  on_threads(threads(), [&] { pass1.work(); });
  // Only the walked folder's own listing error ends the walk; one in a subfolder becomes an entry
  // in `left`.
  if (top.list_error)
    return std::unexpected(CheckpointError::unreadable(folder, IoError::os(top.list_error)));

  Visit pass2{fence, inputs, 0, 0, {}};
  if (auto v = pass2.counted(top, inputs.earlier); !v)
    return std::unexpected(v.error());
  {
    std::atomic<std::size_t> next{0};
    // The shared counter gives each index to one thread, so no two threads build the same folder.
    on_threads(threads(), [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < pass2.dirs.size();)
        pass2.built(*pass2.dirs[i]);
    });
  }
  // Collected on one thread in walk order. `left` is merged here because the threads of `built`
  // each filled their own folder's map.
  std::vector<ToRead*> reads;
  for (Dir* dir : pass2.dirs) {
    walked.identity.emplace(dir->relative, std::pair{dir->device, dir->inode});
    walked.snapshot.left.merge(dir->left);
    if (!dir->reading.files.empty())
      reads.push_back(&dir->reading);
  }
  auto root_node = top.node;
  // Pass 3: read and hash what changed, each folder opened again by descriptor.
  std::atomic<std::size_t> next{0};
  std::mutex failing;
  std::optional<IoError> failure;
  const std::uint64_t limit = fence.file_limit;
  on_threads(threads(), [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= reads.size())
        return;
      ToRead& job = *reads[i];
      auto fd = reopened(root.get(), *job.dir);
      for (std::size_t k = 0; k < job.files.size(); ++k) {
        // If the folder is gone or was replaced, all its files count as unreadable, and the
        // snapshot goes on without them.
        if (!fd) {
          job.outcome[k] = Left::Unreadable;
          continue;
        }
        auto [raw, child] = job.files[k];
        // Uses the child's name, since `built` moved the one in `raw` away; only the size is still
        // taken from there.
        auto bytes = read_at(fd->get(), child->name.c_str(), raw->size, limit);
        if (!bytes) {
          job.outcome[k] = Left::Unreadable;
          continue;
        }
        // The file may have grown since pass 1 looked at it.
        if (bytes->size() > limit) {
          job.outcome[k] = Left::TooLarge;
          continue;
        }
        child->entry.digest = objects::of(*bytes);
        if (inputs.sink) {
          {
            // `failing` guards `failure`, and only the first error is kept. The others stop before
            // their next write to the sink. Outcomes need no lock, because a job belongs to one
            // thread.
            std::lock_guard hold(failing);
            if (failure)
              return;
          }
          if (auto put = inputs.sink(child->entry.digest, *bytes); !put) {
            std::lock_guard hold(failing);
            if (!failure)
              failure = put.error();
            return;
          }
        }
      }
    }
  });
  // Returns before `sealed`, so no listing is written that refers to content the sink refused.
  if (failure)
    return std::unexpected(inputs.sink_failed(*failure));
  std::map<const Child*, Left> lost;
  for (auto* job : reads)
    for (std::size_t k = 0; k < job->files.size(); ++k)
      if (job->outcome[k])
        lost.emplace(job->files[k].second, *job->outcome[k]);
  walked.snapshot.tree =
      sealed(*root_node, "", lost, walked.snapshot, inputs, failure, inputs.earlier, nullptr);
  if (failure)
    return std::unexpected(inputs.sink_failed(*failure));
  walked.root = std::move(root_node);
  return walked;
}

// --- paths and reading --------------------------------------------------------------------

std::optional<std::string> relative_of(const Path& folder, const Path& path) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end())
      break;
    if (p == path.end() || *p != *f)
      return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    const std::string& name = p->native();
    if (name.empty() && std::next(p) == path.end())
      break;
    if (!plain_name(name) || !text::is_utf8(name))
      return std::nullopt;
    if (!out.empty())
      out.push_back('/');
    out.append(name);
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

// The opposite of `relative_of`, for names that may come from a record. An empty piece is refused,
// so `/a`, `a//b` and `a/` all fail, and without `..` the result stays below `folder` by its
// spelling.
std::optional<Path> path_of(const Path& folder, std::string_view relative) {
  if (relative.empty())
    return std::nullopt;
  Path out = folder;
  std::size_t start = 0;
  for (;;) {
    auto slash = relative.find('/', start);
    std::string_view piece = relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!plain_name(piece) || piece.find('\\') != std::string_view::npos)
      return std::nullopt;
    out /= std::string(piece);
    if (slash == std::string_view::npos)
      return out;
    start = slash + 1;
  }
}

std::optional<std::uint64_t> nanos(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0)
    return std::nullopt;
  const auto s = static_cast<std::uint64_t>(seconds);
  // Rearranged so that the test itself cannot overflow. With 18446744073 seconds the largest
  // nanosecond part that fits is 709551615; one more makes the quotient 18446744072, and the time
  // is refused.
  if (s > (std::numeric_limits<std::uint64_t>::max() - nanoseconds) / 1'000'000'000)
    return std::nullopt;
  return s * 1'000'000'000 + nanoseconds;
}

std::optional<std::uint64_t> now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(ns);
}

// `O_NONBLOCK` keeps the open from waiting for a writer if the name is now a pipe, and
// `O_NOFOLLOW` makes it fail on a link. The type is checked on the open descriptor, so it holds
// for the very file that is read.
std::expected<std::string, IoError> read_at(int folder, const char* name, std::uint64_t size_hint,
                                            std::uint64_t limit) {
  Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::invalid_input("no longer a plain file"));
  // The hint is capped at the limit, so a large size seen earlier does not raise it. Callers still
  // compare the length of the result with the limit.
  return owner::read_whole(fd.get(), static_cast<std::size_t>(limit),
                           static_cast<std::size_t>(std::min(size_hint, limit)));
}

} // namespace corvane::run::checkpoint::walk
