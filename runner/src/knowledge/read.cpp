// The reading of one knowledge folder: a walk by descriptor that follows no link, each name
// opened beneath its opened parent, so a folder swapped for a link while the walk runs ends
// that branch instead of leading it outside.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "knowledge/knowledge.hpp"
#include "owner/unix.hpp"
#include "text/ignore.hpp"
#include "text/text.hpp"

namespace corvane::knowledge {

namespace {

namespace unix = owner::unix;

struct Type {
  std::string_view extension;
  std::string_view word;
  std::string_view mime;
};

constexpr std::array types{
    Type{"md", "md", "text/markdown"},       Type{"markdown", "md", "text/markdown"},
    Type{"txt", "txt", "text/plain"},        Type{"csv", "csv", "text/csv"},
    Type{"xml", "xml", "application/xml"},   Type{"htm", "html", "text/html"},
    Type{"html", "html", "text/html"},       Type{"json", "json", "application/json"},
};

// The part after the name's last dot; a name whose only dot leads it has none.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return std::nullopt;
  return name.substr(dot + 1);
}

// A name fit for a relative path the cloud is sent: UTF-8 without a backslash or a control.
bool plain(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !text::is_utf8(name))
    return false;
  for (std::size_t at = 0; at < name.size();) {
    const auto scalar = text::decode_at(name, at);
    const char32_t c = scalar.point;
    if (c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      return false;
    at += scalar.length;
  }
  return true;
}

// How deep the walk goes below the folder.
constexpr std::size_t depth_limit = 64;

// The filter's verdict on an entry: none when it does not decide.
enum class Verdict { Out, In, Undecided };

class Walk {
public:
  Walk(const Folder& folder, text::ignore::Rules rules)
      : folder_(folder), rules_(std::move(rules)) {}

  void run(owner::Fd root) {
    struct Level {
      owner::Fd folder;
      std::string relative; // empty for the root
      std::vector<unix::Entry> entries;
      std::size_t next = 0;
    };
    std::vector<Level> levels;
    auto entered = [&levels](owner::Fd folder, std::string relative) {
      auto entries = unix::entries_of(folder.get());
      if (!entries)
        return;
      std::ranges::sort(*entries, {}, &unix::Entry::name);
      levels.push_back({std::move(folder), std::move(relative), std::move(*entries), 0});
    };
    entered(std::move(root), {});
    while (!levels.empty() && !done_) {
      auto& level = levels.back();
      if (level.next == level.entries.size()) {
        levels.pop_back();
        continue;
      }
      const unix::Entry& entry = level.entries[level.next++];
      std::string relative =
          level.relative.empty() ? entry.name : level.relative + "/" + entry.name;
      const int at = level.folder.get();
      std::optional<unix::EntryKind> kind = entry.kind;
      if (!kind) {
        struct stat st {};
        if (::fstatat(at, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        kind = S_ISDIR(st.st_mode)   ? unix::EntryKind::Folder
               : S_ISREG(st.st_mode) ? unix::EntryKind::File
                                     : unix::EntryKind::Other;
      }
      if (*kind != unix::EntryKind::Folder && *kind != unix::EntryKind::File)
        continue;
      const bool is_folder = *kind == unix::EntryKind::Folder;
      const Verdict verdict = judged(relative, entry.name, is_folder);
      if (verdict == Verdict::Out)
        continue;
      if (is_folder) {
        // Each level holds a descriptor open: nesting past the limit is passed over, so a deep
        // tree cannot take every descriptor the daemon has.
        if (levels.size() >= depth_limit)
          continue;
        auto opened = unix::opened_at(at, entry.name, O_RDONLY | O_DIRECTORY);
        if (opened)
          entered(std::move(*opened), std::move(relative));
        continue;
      }
      if (kept_.size() >= files_limit)
        break;
      take(at, entry.name, relative);
    }
  }

  [[nodiscard]] std::vector<File> kept() && { return std::move(kept_); }

private:
  Verdict judged(std::string_view relative, std::string_view name, bool is_folder) const {
    // The rules ignore what an excluding entry matches and keep what a selecting glob does.
    if (auto ignored = rules_.verdict(relative, is_folder))
      return *ignored ? Verdict::Out : Verdict::In;
    if (name.starts_with('.'))
      return Verdict::Out;
    if (!is_folder && !folder_.globs.empty())
      return Verdict::Out;
    return Verdict::Undecided;
  }

  void take(int at, const std::string& name, const std::string& relative) {
    const auto extension = extension_of(name);
    if (!extension || !text::is_utf8(*extension))
      return;
    const std::string lowered = text::lowered(*extension);
    const auto type = std::ranges::find(types, std::string_view(lowered), &Type::extension);
    if (type == types.end() ||
        std::ranges::find(folder_.file_types, type->word) == folder_.file_types.end())
      return;
    for (std::size_t from = 0;;) {
      const auto slash = relative.find('/', from);
      if (!plain(std::string_view(relative).substr(from, slash - from)))
        return;
      if (slash == std::string::npos)
        break;
      from = slash + 1;
    }
    // Without blocking, so a named pipe put in its place cannot stall the walk; read within a
    // bound, so a file that grew huge is passed over after one read of it.
    auto file = unix::opened_at(at, name, O_RDONLY | O_NONBLOCK);
    if (!file)
      return;
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode))
      return;
    const auto expected = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size),
                                                  file_bytes_limit + 1);
    auto bytes = owner::read_whole(file->get(), file_bytes_limit, expected);
    if (!bytes || bytes->size() > file_bytes_limit || !text::is_utf8(*bytes) ||
        text::char_count(*bytes) > chars_limit)
      return;
    total_ += bytes->size();
    if (total_ > bytes_limit) {
      done_ = true;
      return;
    }
    kept_.push_back(File{relative, std::string(type->mime), std::move(*bytes)});
  }

  const Folder& folder_;
  text::ignore::Rules rules_;
  std::vector<File> kept_;
  std::uint64_t total_ = 0;
  bool done_ = false;
};

// The filter: every glob selects, every ignore entry excludes, the last match deciding; in
// the rules' own terms a selecting pattern is a "!" rule.
std::expected<text::ignore::Rules, std::string> filter_of(const Folder& folder) {
  text::ignore::Rules rules;
  auto selecting = [](std::string_view glob) {
    return glob.starts_with('!') ? std::string(glob.substr(1)) : "!" + std::string(glob);
  };
  for (const auto& glob : folder.globs)
    if (auto added = rules.added(selecting(glob)); !added)
      return std::unexpected(fmt::format("the glob {} is unreadable: {}", glob, added.error()));
  for (const auto& entry : folder.ignore)
    if (auto added = rules.added(entry); !added)
      return std::unexpected(fmt::format("the ignore {} is unreadable: {}", entry, added.error()));
  return rules;
}

} // namespace

std::expected<std::vector<File>, std::string> read(const Path& path, const Folder& folder) {
  auto rules = filter_of(folder);
  if (!rules)
    return std::unexpected(std::move(rules.error()));
  Walk walk(folder, std::move(*rules));
  // The path is canonical: a folder that no longer spells it was moved or swapped meanwhile.
  owner::Fd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root)
    return std::vector<File>{};
  if (auto spelled = unix::kernel_spelling(root.get()); !spelled || *spelled != path)
    return std::vector<File>{};
  walk.run(std::move(root));
  return std::move(walk).kept();
}

} // namespace corvane::knowledge
