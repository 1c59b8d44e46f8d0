#include "command/command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "command/unix.hpp"
#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "text/text.hpp"
#include "text/try.hpp"

namespace corvane::command {

namespace {

// The path's components with empty and "." ones dropped; a leading "/" stands as its own.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/'))
    out.emplace_back("/");
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".")
      out.push_back(part);
    at = end + 1;
  }
  return out;
}

bool is_file(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The running program itself when it is named `corvane`, else its `corvane` sibling.
Path corvane_of(const Path& running_path) {
  if (named_corvane(running_path))
    return running_path;
  return running_path.parent_path() / program_name;
}

// The settled spelling without the trailing separator `places::settled` gives a path that
// exists whole.
Path settled(const Path& path) {
  Path out = places::settled(path);
  std::string text = out.native();
  while (text.size() > 1 && text.back() == '/' && !path.native().ends_with('/'))
    text.pop_back();
  return Path(text);
}

bool utf8(const Path& path) {
  return text::lossy_utf8(path.native()) == path.native();
}

} // namespace

CommandError CommandError::unwritten(Path path, owner::IoError source) {
  return {Kind::Unwritten, std::move(path), source.message()};
}
CommandError CommandError::unreadable(Path path, json::JsonError source) {
  return {Kind::Unreadable, std::move(path), source.message()};
}
CommandError CommandError::missing(Path path) {
  return {Kind::Missing, std::move(path), {}};
}
CommandError CommandError::misnamed(Path path) {
  return {Kind::Misnamed, std::move(path), {}};
}
CommandError CommandError::translocated(Path path) {
  return {Kind::Translocated, std::move(path), {}};
}
CommandError CommandError::unjoinable(Path folder) {
  return {Kind::Unjoinable, std::move(folder), {}};
}
CommandError CommandError::changed(Path path, std::string reason) {
  return {Kind::Changed, std::move(path), std::move(reason)};
}

std::string CommandError::message() const {
  std::string p = text::lossy_utf8(path_.native());
  switch (kind_) {
  case Kind::Unwritten:
    return fmt::format("the `corvane` command at {} could not be written: {}", p, detail_);
  case Kind::Unreadable:
    return fmt::format("the record of the `corvane` command at {} is unreadable: {}", p, detail_);
  case Kind::Missing:
    return fmt::format("this Corvane carries no `corvane` program at {}, so no hook could reach "
                       "the runner: install Corvane again",
                       p);
  case Kind::Misnamed:
    return fmt::format("{} is not the `corvane` program, so no hook may name it", p);
  case Kind::Translocated:
    return fmt::format("macOS runs this Corvane from a temporary copy at {}, so no `corvane` "
                       "command is linked to it: move Corvane into Applications and open it again",
                       p);
  case Kind::Unjoinable:
    return fmt::format("the folder {} of the `corvane` program cannot lead a run's PATH: install "
                       "Corvane in a folder whose name holds no path separator",
                       p);
  case Kind::Changed:
    return fmt::format("the hooks call only {}, the program judged when the runner started, and "
                       "{}, so no run starts with another one: restart the runner with "
                       "`systemctl --user restart corvane`, which judges the program again",
                       p, detail_);
  }
  return {};
}

bool named_corvane(const Path& path) {
  return path.filename().stem() == program_name;
}

bool same_path(const Path& a, const Path& b) {
  return components(a.native()) == components(b.native());
}

Result<std::string> HookProgram::first_on(const std::optional<std::string>& path_value) const {
  if (!path.has_parent_path() || path.parent_path() == path)
    return std::unexpected(CommandError::misnamed(path));
  Path folder = path.parent_path();
  if (folder.native().find(':') != std::string::npos)
    return std::unexpected(CommandError::unjoinable(folder));
  std::string out = folder.native();
  if (path_value) {
    std::string_view rest = *path_value;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!same_path(Path(std::string(entry)), folder) || entry.empty()) {
        out += ':';
        out += entry;
      }
      if (colon == std::string_view::npos)
        break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

json::Result<Record> Record::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct Record"));
  CORVANE_TRY(link, f.required<std::string>("link"));
  CORVANE_TRY(target, f.required<std::string>("target"));
  CORVANE_TRY(mark, f.required<std::string>("mark"));
  CORVANE_TRY(folders, f.required<std::vector<std::string>>("folders"));
  Record r{Path(link), Path(target), std::move(mark), {}};
  for (auto& folder : folders)
    r.folders.emplace_back(std::move(folder));
  return r;
}

json::Result<json::Ordered> Record::to_json() const {
  std::vector<std::string> texts;
  for (const auto& p : folders) {
    if (!utf8(p))
      return std::unexpected(json::JsonError::invalid("path contains invalid UTF-8 characters"));
    texts.push_back(p.native());
  }
  if (!utf8(link) || !utf8(target) || !utf8(Path(mark)))
    return std::unexpected(json::JsonError::invalid("path contains invalid UTF-8 characters"));
  return json::Writer()
      .field("link", link.native())
      .field("target", target.native())
      .field("mark", mark)
      .field("folders", texts)
      .done();
}

CommandLink CommandLink::of(const home::Home& home, const places::Places& places) {
  return {places.home / ".local" / "bin" / program_name, home.path() / "command.json"};
}

Result<std::optional<Record>> CommandLink::recorded() const {
  auto bytes = owner::read_path(record, owner::unbounded);
  if (!bytes) {
    struct stat st {};
    if (::lstat(record.c_str(), &st) != 0 && errno == ENOENT)
      return std::optional<Record>{};
    return std::unexpected(CommandError::unwritten(record, std::move(bytes.error())));
  }
  auto value = json::parse(*bytes);
  if (!value)
    return std::unexpected(CommandError::unreadable(record, value.error()));
  auto r = Record::from_json(*value);
  if (!r)
    return std::unexpected(CommandError::unreadable(record, r.error()));
  return std::optional<Record>{std::move(*r)};
}

Result<std::optional<Record>> CommandLink::ours() const {
  CORVANE_TRY(r, recorded());
  if (!r || !same_path(r->link, link))
    return std::optional<Record>{};
  auto now = unix::mark(link);
  if (!now || *now != r->mark)
    return std::optional<Record>{};
  return r;
}

Result<void> CommandLink::forget() const {
  if (::unlink(record.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(CommandError::unwritten(record, owner::IoError::last()));
  return {};
}

Result<Linked> CommandLink::ensure(const Path& target_path) const {
  CORVANE_TRY(mine, ours());
  struct stat st {};
  bool stands = true;
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return std::unexpected(CommandError::unwritten(link, owner::IoError::last()));
    stands = false;
  }
  if (stands && !mine) {
    if (auto forgot = forget(); !forgot)
      return std::unexpected(std::move(forgot.error()));
    return Linked{Linked::Kind::Occupied, link};
  }
  // A link is never made to point at itself: every hook through it would fail.
  if (same_path(target_path, link)) {
    if (stands)
      return Linked{Linked::Kind::Occupied, link};
    return std::unexpected(CommandError::missing(target_path));
  }
  if (stands) {
    if (same_path(mine->target, target_path) && unix::reaches(link, target_path))
      return Linked{Linked::Kind::Kept, link};
    if (::unlink(link.c_str()) != 0)
      return std::unexpected(CommandError::unwritten(link, owner::IoError::last()));
  }

  std::vector<Path> folders = mine ? mine->folders : std::vector<Path>{};
  for (Path up = link.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path()) {
    struct stat there {};
    if (::stat(up.c_str(), &there) == 0)
      break;
    folders.push_back(up);
  }
  std::error_code ec;
  std::filesystem::create_directories(link.parent_path(), ec);
  if (ec)
    return std::unexpected(CommandError::unwritten(link, owner::IoError::os(ec.value())));
  if (::symlink(target_path.c_str(), link.c_str()) != 0)
    return std::unexpected(CommandError::unwritten(link, owner::IoError::last()));

  auto stored = [&]() -> Result<void> {
    auto read_back = unix::mark(link);
    if (!read_back)
      return std::unexpected(CommandError::missing(target_path));
    Record r{link, target_path, *read_back, folders};
    auto encoded = r.to_json();
    if (!encoded)
      return std::unexpected(CommandError::unreadable(record, encoded.error()));
    if (auto own = owner::unix::folder(record.parent_path()); !own)
      return std::unexpected(CommandError::unwritten(record, own.error()));
    // Written whole through a temporary file, so a torn record never blocks `ensure`.
    if (auto wrote = home::write_private(record, json::compact(*encoded)); !wrote) {
      auto io = wrote.error().io();
      return std::unexpected(CommandError::unwritten(record, io ? *io : owner::IoError::os(EIO)));
    }
    return {};
  }();
  if (!stored) {
    if (::unlink(link.c_str()) != 0)
      return std::unexpected(CommandError::unwritten(link, owner::IoError::last()));
    return std::unexpected(std::move(stored.error()));
  }
  return Linked{Linked::Kind::Made, link};
}

Result<std::optional<Path>> CommandLink::remove() const {
  CORVANE_TRY(mine, ours());
  std::optional<Path> removed;
  if (mine) {
    if (::unlink(link.c_str()) != 0)
      return std::unexpected(CommandError::unwritten(link, owner::IoError::last()));
    removed = link;
    for (const auto& folder : mine->folders)
      if (::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
        return std::unexpected(CommandError::unwritten(folder, owner::IoError::last()));
  }
  if (auto forgot = forget(); !forgot)
    return std::unexpected(std::move(forgot.error()));
  return removed;
}

Result<std::optional<Path>> CommandLink::target() const {
  CORVANE_TRY(mine, ours());
  if (!mine)
    return std::optional<Path>{};
  return std::optional<Path>{mine->target};
}

Result<Path> CommandLink::current(const places::Places& places) const {
  auto system = system_program(places);
  CORVANE_TRY(mine, ours());
  Path candidate;
  if (system) {
    candidate = *system;
  } else if (mine) {
    candidate = link;
  } else {
    CORVANE_TRY(own, running(places));
    candidate = corvane_of(own);
  }
  if (!candidate.is_absolute() || !named_corvane(candidate))
    return std::unexpected(CommandError::misnamed(candidate));
  return candidate;
}

Result<Path> running(const places::Places& places) {
  if (places.own_program)
    return *places.own_program;
  std::error_code ec;
  Path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(
        CommandError::unwritten(Path(std::string(program_name)), owner::IoError::os(ec.value())));
  return self;
}

Result<Path> runner_target(const places::Places& places) {
  CORVANE_TRY(own, running(places));
  for (const auto& part : own)
    if (part == "AppTranslocation")
      return std::unexpected(CommandError::translocated(own));
  Path program = corvane_of(own);
  if (!is_file(program))
    return std::unexpected(CommandError::missing(program));
  return program;
}

std::optional<Path> system_program(const places::Places& places) {
  for (const auto& folder : places.system_folders) {
    Path candidate = folder / program_name;
    if (owner::unix::held_by_root(candidate))
      return candidate;
  }
  return std::nullopt;
}

namespace {

// The program the link is to lead to: the pinned one, else the system program, else the one
// beside the running program.
Result<Path> hook_target(const CommandLink& command_link, const places::Places& places) {
  if (places.pinned) {
    auto kept = places::Pinned::unchanged(*places.pinned);
    if (!kept)
      return std::unexpected(CommandError::changed(places.pinned->path, kept.error()));
    Path target = *kept;
    // A pin of the link itself stands for the program the link points at.
    if (same_path(target, command_link.link)) {
      CORVANE_TRY(recorded_target, command_link.target());
      if (recorded_target)
        target = *recorded_target;
    }
    return target;
  }
  if (auto system = system_program(places))
    return *system;
  return runner_target(places);
}

Result<HookProgram> named_program(const Path& program) {
  if (!program.is_absolute() || !named_corvane(program))
    return std::unexpected(CommandError::misnamed(program));
  return HookProgram{program};
}

} // namespace

Result<HookProgram> hook_program(const home::Home& home, const places::Places& places) {
  CommandLink command_link = CommandLink::of(home, places);
  CORVANE_TRY(target, hook_target(command_link, places));
  CORVANE_TRY(linked, command_link.ensure(target));
  return named_program(linked.kind == Linked::Kind::Occupied ? target : linked.link);
}

Result<HookProgram> hook_program_now(const home::Home& home, const places::Places& places) {
  CommandLink command_link = CommandLink::of(home, places);
  CORVANE_TRY(target, hook_target(command_link, places));
  CORVANE_TRY(mine, command_link.ours());
  // `ensure` leaves whatever is not ours where it stands, and makes or remakes anything else.
  struct stat st {};
  const bool stands = ::lstat(command_link.link.c_str(), &st) == 0;
  const bool occupied = stands && !mine;
  return named_program(occupied || same_path(target, command_link.link) ? target
                                                                        : command_link.link);
}

std::vector<Path> spellings(const Path& program) {
  std::vector<Path> out;
  const auto add = [&](const Path& path) {
    if (std::ranges::none_of(out, [&](const Path& p) { return same_path(p, path); }))
      out.push_back(path);
  };
  add(program);
  // A chain longer than the kernel follows reaches nothing.
  constexpr int hops = 40;
  Path at = program;
  for (int hop = 0; hop < hops; ++hop) {
    std::error_code ec;
    const Path text = std::filesystem::read_symlink(at, ec);
    if (ec)
      break;
    at = (text.is_absolute() ? text : at.parent_path() / text).lexically_normal();
    add(at);
  }
  std::error_code ec;
  if (auto real = std::filesystem::canonical(program, ec); !ec)
    add(real);
  return out;
}

Result<std::vector<Path>> hooked_programs(const home::Home& home, const places::Places& places) {
  CORVANE_TRY(own, running(places));
  std::vector<Path> programs{corvane_of(own)};
  if (auto t = CommandLink::of(home, places).target(); t && *t)
    programs.push_back(**t);
  if (auto system = system_program(places))
    programs.push_back(*system);
  std::vector<Path> out;
  for (const auto& program : programs)
    for (const auto& spelling : {settled(program), program})
      if (is_file(spelling))
        out.push_back(spelling);
  std::sort(out.begin(), out.end(), [](const Path& a, const Path& b) {
    return text::compare_paths(a.native(), b.native()) < 0;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Path& a, const Path& b) { return same_path(a, b); }),
            out.end());
  return out;
}

Result<std::vector<Path>> program_folders(const home::Home& home, const places::Places& places) {
  CORVANE_TRY(own, running(places));
  std::error_code ec;
  Path canonical = std::filesystem::canonical(own, ec);
  if (ec)
    return std::unexpected(CommandError::unwritten(own, owner::IoError::os(ec.value())));
  CommandLink command_link = CommandLink::of(home, places);
  std::vector<Path> paths{corvane_of(own), canonical};
  if (auto t = command_link.target(); t && *t)
    paths.push_back(**t);
  paths.push_back(command_link.link);
  if (places.appimage)
    paths.push_back(*places.appimage);
  std::vector<Path> out;
  for (const auto& path : paths)
    for (const auto& spelling : {settled(path), path})
      if (spelling.has_parent_path() && spelling.parent_path() != spelling)
        out.push_back(spelling.parent_path());
  return out;
}

} // namespace corvane::command
