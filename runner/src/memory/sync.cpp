/*
 * Appends a marked block to a user's text file and later removes exactly the text that was
 * appended. A change reads the file with its identity, works out the new text, stores a record
 * entry that fits the file before and after, and only then replaces the file, provided it is still
 * the one read. A file changed meanwhile is read again, up to `write_tries` attempts. The settled
 * entry stays in memory, so whoever calls `place` or `lift` must store the record afterwards.
 */
#include "memory/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "owner/unix.hpp"
#include "text/text.hpp"
#include "text/try.hpp"

namespace corvane::memory::sync {

namespace {

constexpr std::string_view changed_text = "the file changed while Corvane wrote to it";
constexpr mode_t shared_mode = 0666;

// The process's umask, read without setting it: setting it to read it would change the mode
// of files other threads create meanwhile.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The number is octal and `stoul` skips the white space before it, so 0022 gives 022 and a new
  // file gets mode 0644. Without such a line the same 022 is assumed.
  while (std::getline(status, line))
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

// Where the only match of `needle` starts, when it occurs exactly once (non-overlapping).
std::optional<std::size_t> once(std::string_view text, std::string_view needle) {
  // `find` matches an empty needle at 0, so an empty `was` would otherwise pass for a found block.
  if (needle.empty())
    return std::nullopt;
  const auto first = text.find(needle);
  if (first == std::string_view::npos)
    return std::nullopt;
  // With two matches there is no telling which one was appended, so neither is used.
  if (text.find(needle, first + needle.size()) != std::string_view::npos)
    return std::nullopt;
  return first;
}

std::string without(std::string_view text, std::size_t at, std::size_t length) {
  std::string out(text.substr(0, at));
  out += text.substr(at + length);
  return out;
}

bool marked(std::string_view text) {
  return text.find(start_marker) != std::string_view::npos ||
         text.find(end_marker) != std::string_view::npos;
}

// Leaves one blank line before the block: "a\n" gets one newline, "a" gets two, and an empty file
// gets none.
std::string_view separator_for(std::string_view rest) {
  if (rest.empty())
    return "";
  return rest.ends_with('\n') ? "\n" : "\n\n";
}

owner::IoError not_plain() {
  return owner::IoError::invalid_input("not a plain file");
}

// A check run just before the new file goes in place: the file still is the one read, byte
// for byte; `changed` tells this apart from a failure to look.
owner::unix::Ready unchanged_since(const Path& file, const Body& read, bool& changed) {
  // The captures are references, so the check must run while the caller's variables live. A file
  // that is gone or cannot be read now also sets `changed`, as does one replaced by a copy with
  // the same text, since the inode is compared too.
  return [&file, &read, &changed]() -> std::expected<void, owner::IoError> {
    auto now = body_of(file);
    if (!now || !*now || **now != read) {
      changed = true;
      return std::unexpected(owner::IoError::invalid_data(std::string(changed_text)));
    }
    return {};
  };
}

// A new file, whole or not at all: written beside it privately, then linked into a name that
// must still be free.
std::expected<void, owner::IoError> created(const Path& file, std::string_view text,
                                            bool& changed) {
  CORVANE_TRY(temporary, package::manifest::user_temporary(file));
  auto made = owner::unix::write_whole(std::move(temporary), file, text,
                                       shared_mode & ~current_umask(), owner::unix::Placing::New);
  // Someone made the file after it was found missing; `changed` sends `place` round again to read
  // it.
  if (!made && made.error().is_already_there())
    changed = true;
  return made;
}

} // namespace

json::Result<Placed> Placed::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Placed"));
  CORVANE_TRY(text, fields.required<std::string>("text"));
  CORVANE_TRY(created, fields.required<bool>("created"));
  // Absent and empty differ: absent means no write was under way, empty means the file held no
  // block before it.
  CORVANE_TRY(was, fields.optional<std::string>("was"));
  return Placed{std::move(text), created, std::move(was)};
}

json::Ordered Placed::to_json() const {
  return json::Writer().field("text", text).field("created", created).optional("was", was).done();
}

json::Result<Synced> Synced::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Synced"));
  CORVANE_TRY(files, fields.required<std::map<std::string, Placed>>("files"));
  Synced out;
  for (auto& [path, placed] : files)
    out.files.insert_or_assign(Path(path), std::move(placed));
  return out;
}

json::Ordered Synced::to_json() const {
  json::Ordered files = json::Ordered::object();
  for (const auto& [path, placed] : this->files)
    files[path.native()] = placed.to_json();
  return json::Writer().field("files", files).done();
}

// With an empty record, `lift` answers `Untouched` and `place` leaves files with markers alone.
Synced Synced::load(const Path& path) {
  auto bytes = owner::read_path(path, owner::unbounded);
  if (!bytes)
    return {};
  auto parsed = json::parse(*bytes);
  if (!parsed)
    return {};
  auto record = Synced::from_json(*parsed);
  return record ? std::move(*record) : Synced{};
}

std::expected<void, home::HomeError> Synced::store(const Path& path) const {
  return home::write_private(path, json::compact(to_json()));
}

std::expected<std::optional<Body>, owner::IoError> body_of(const Path& path) {
  // `O_NOFOLLOW` makes a link at the end of the path fail with `ELOOP`, and `O_NONBLOCK` keeps a
  // pipe without a writer from hanging the open. The later checks use the descriptor, so they
  // concern the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::optional<Body>{};
    if (errno == ELOOP)
      return std::unexpected(not_plain());
    return std::unexpected(owner::IoError::last());
  }
  owner::Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(owner::IoError::last());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(not_plain());
  if (static_cast<std::uint64_t>(st.st_size) > read_limit)
    return std::unexpected(
        owner::IoError::invalid_data(fmt::format("larger than {} bytes", read_limit)));
  // The file may grow after `fstat`; asking for one byte over the limit shows that, while exactly
  // 1,048,576 bytes still pass.
  CORVANE_TRY(bytes, owner::read_whole(fd, read_limit + 1, static_cast<std::size_t>(st.st_size)));
  if (bytes.size() > read_limit)
    return std::unexpected(
        owner::IoError::invalid_data(fmt::format("larger than {} bytes", read_limit)));
  if (!text::is_utf8(bytes))
    return std::unexpected(owner::IoError::invalid_data("not UTF-8 text"));
  return std::optional<Body>{Body{std::move(bytes), static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino),
                                  static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                                  st.st_mtim.tv_nsec}};
}

std::expected<Kept, owner::IoError> Synced::place(const Path& file, std::string_view block,
                                                  const Store& store) {
  const auto found = files.find(file);
  const std::optional<Placed> prior =
      found == files.end() ? std::nullopt : std::optional<Placed>(found->second);
  auto restore = [&] {
    if (prior)
      files.insert_or_assign(file, *prior);
    else
      files.erase(file);
  };

  for (int attempt = 0; attempt < write_tries; ++attempt) {
    auto body = body_of(file);
    if (!body)
      return Kept::LeftAlone;

    std::string rest;
    std::string matched;
    if (*body) {
      const std::string& text = (**body).text;
      std::optional<std::size_t> at;
      // After an interrupted write the file may hold either the new text or the one before it, so
      // both are tried.
      if (prior && (at = once(text, prior->text))) {
        matched = prior->text;
      } else if (prior && prior->was && (at = once(text, *prior->was))) {
        matched = *prior->was;
      }
      // The old block is cut out and the new one goes to the end, behind text the user added after
      // it: "a\n\nOLD\nc\n" with "\nOLD\n" recorded leaves "a\nc\n" and becomes "a\nc\n\nNEW\n".
      // Markers without a recorded match mean a block this record does not know, and appending
      // would make a second.
      if (at)
        rest = without(text, *at, matched.size());
      else if (marked(text))
        return Kept::LeftAlone;
      else
        rest = text;
    }
    // The limit stops new files only; a recorded one can still be updated.
    if (!prior && files.size() >= file_limit)
      return Kept::LeftAlone;

    std::string placed = std::string(separator_for(rest)) + std::string(block);
    std::string next = rest + placed;
    // Carried over from the earlier entry, so an update does not lose the right to delete a file
    // the runner made.
    const bool made = !*body || (prior && prior->created);
    Placed settled{placed, made, std::nullopt};
    // The file is already right, but the entry is still settled, which clears a `was` left by an
    // interrupted write.
    if (*body && next == (**body).text) {
      files.insert_or_assign(file, std::move(settled));
      return Kept::Unchanged;
    }

    // Recorded before the file changes: a kill on the way leaves a record that knows the
    // file's text either way.
    files.insert_or_assign(file, Placed{placed, made, matched});
    // The file has not been touched yet, so putting the entry back in memory undoes everything.
    if (auto kept = store(*this); !kept) {
      restore();
      return std::unexpected(kept.error());
    }
    bool changed = false;
    auto wrote =
        *body ? package::manifest::rewrite(file, next, unchanged_since(file, **body, changed))
              : created(file, next, changed);
    if (wrote) {
      files.insert_or_assign(file, std::move(settled));
      return Kept::Written;
    }
    restore();
    // Only a changed file is worth another try. For other errors the old record is stored again,
    // and the write's error is returned whether or not that works.
    if (!changed) {
      (void)store(*this);
      return std::unexpected(wrote.error());
    }
  }
  (void)store(*this);
  return std::unexpected(owner::IoError::invalid_data(std::string(changed_text)));
}

std::expected<Kept, owner::IoError> Synced::lift(const Path& file, const Store& store) {
  const auto found = files.find(file);
  if (found == files.end())
    return Kept::Untouched;
  const Placed prior = found->second;

  for (int attempt = 0; attempt < write_tries; ++attempt) {
    // A file that cannot be read (a link now, unreadable, too large, not UTF-8) may still hold
    // the block: a failure, so that its entry stays for a lift that can read it.
    auto body = body_of(file);
    if (!body)
      return std::unexpected(body.error());
    if (!*body) {
      // With the file gone there is no block left to track.
      files.erase(file);
      return Kept::Untouched;
    }
    const std::string& text = (**body).text;
    std::string matched;
    std::optional<std::size_t> at;
    if ((at = once(text, prior.text))) {
      matched = prior.text;
    } else if (prior.was && (at = once(text, *prior.was))) {
      matched = *prior.was;
    } else if (prior.was && prior.was->empty() && !marked(text)) {
      // A kill after the block went out and before the record knew.
      files.erase(file);
      return Kept::Lifted;
    } else {
      return Kept::LeftAlone;
    }
    const std::string rest = without(text, *at, matched.size());

    // Here `text` is what the file still holds and the empty `was` stands for the block being
    // gone, so a later `lift` can finish from either state.
    files.insert_or_assign(file, Placed{matched, prior.created, std::string()});
    if (auto kept = store(*this); !kept) {
      files.insert_or_assign(file, prior);
      return std::unexpected(kept.error());
    }
    bool changed = false;
    std::expected<void, owner::IoError> wrote;
    // Only a file the runner made is deleted; one that was empty beforehand is written back empty.
    // `unlink` takes no check of its own, so the check is called by hand just before it.
    if (rest.empty() && prior.created) {
      if (auto ready = unchanged_since(file, **body, changed)(); !ready)
        wrote = std::unexpected(ready.error());
      else if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        wrote = std::unexpected(owner::IoError::last());
    } else {
      wrote = package::manifest::rewrite(file, rest, unchanged_since(file, **body, changed));
    }
    if (wrote) {
      files.erase(file);
      return Kept::Lifted;
    }
    files.insert_or_assign(file, prior);
    if (!changed) {
      (void)store(*this);
      return std::unexpected(wrote.error());
    }
  }
  (void)store(*this);
  return std::unexpected(owner::IoError::invalid_data(std::string(changed_text)));
}

// The path is moved into the closure, so the returned function does not depend on the caller's
// variable.
Synced::Store stored_at(Path record) {
  return [record = std::move(record)](const Synced& now) -> std::expected<void, owner::IoError> {
    if (auto stored = now.store(record); !stored)
      return std::unexpected(owner::IoError::invalid_data(stored.error().message()));
    return {};
  };
}

std::vector<Lifted> lifted_all(const Path& record) {
  Synced synced = Synced::load(record);
  const Synced before = synced;
  const Synced::Store store = stored_at(record);
  // The paths are copied first because `lift` erases entries from the map, which would invalidate
  // a loop over it.
  std::vector<Path> files;
  for (const auto& [file, placed] : synced.files)
    files.push_back(file);
  std::vector<Lifted> out;
  for (const auto& file : files)
    out.push_back({file, synced.lift(file, store)});
  // Each lift drops its entry in memory only. The next lift's store may write that down, but the
  // last one needs this.
  if (synced != before)
    (void)store(synced);
  return out;
}

// The block ends with a newline, so text added after it starts on its own line.
std::string block_of(std::string_view context) {
  std::string out(start_marker);
  out += '\n';
  out += context;
  out += '\n';
  out += end_marker;
  out += '\n';
  return out;
}

} // namespace corvane::memory::sync
