/*
 * Works out the user's folders from the environment, then offers path helpers and file pins over
 * plain values. `resolve` lays down defaults under HOME before set variables overwrite them, so
 * its order matters. `spellings` and `located` work on the text alone, while `settled` and the
 * pins ask the file system on each call. A pin is checked by taking a second one and comparing the
 * two.
 */
#include "places/places.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace corvane::places {
namespace {

bool is_absolute(std::string_view path) {
  return path.starts_with('/');
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty())
      out.emplace_back(part);
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// With a null buffer realpath allocates its result with malloc, hence the `free` deleter.
std::optional<Path> real_spelling(const Path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real)
    return std::nullopt;
  return Path(real.get());
}

} // namespace

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value)
    return std::nullopt;
  return std::string(value);
}

std::string NoUserHome::debug() const {
  return fmt::format("NoUserHome(\"{}\")", variable);
}

std::expected<Places, NoUserHome> Places::resolve() {
  auto home = variable("HOME");
  if (!home)
    return std::unexpected(NoUserHome{"HOME"});
  Places p;
  p.home = *home;
  p.config = p.home / ".config";
  p.brew = {"/opt/homebrew", "/usr/local"};
  // Linux has no second spelling of its paths; the data volume is macOS's.
  p.claude = p.home / ".claude";
  p.claude_json = p.home / ".claude.json";
  p.codex = p.home / ".codex";
  p.agents = p.home / ".agents";
  // A relative value is ignored and home/.config stands; the engine variables below are taken
  // without that check.
  if (auto config = variable("XDG_CONFIG_HOME"); config && is_absolute(*config))
    p.config = *config;
  if (auto codex = variable("CODEX_HOME"))
    p.codex = *codex;
  if (auto claude = variable("CLAUDE_CONFIG_DIR")) {
    p.claude = *claude;
    p.claude_json = p.claude / ".claude.json";
  }
  if (auto program = variable("CORVANE_CLAUDE"))
    p.programs[engine::Engine::ClaudeCode] = *program;
  if (auto program = variable("CORVANE_CODEX"))
    p.programs[engine::Engine::Codex] = *program;
  if (auto appimage = variable("APPIMAGE"))
    p.appimage = *appimage;
  return p;
}

std::vector<Path> Places::spellings(const Path& path) const {
  std::vector<Path> out{path};
  if (!data_volume || !is_absolute(path.native()))
    return out;
  auto volume = components(data_volume->native());
  auto parts = components(path.native());
  // Compared by component, not by text: with "/vol" as the volume, "/vol/x" is under it and
  // "/volume/x" is not.
  bool under =
      parts.size() >= volume.size() && std::equal(volume.begin(), volume.end(), parts.begin());
  // `relative_path` drops the leading slash, since appending an absolute path would replace the
  // volume instead of extending it.
  if (!under)
    out.push_back(*data_volume / path.relative_path());
  return out;
}

Places Places::respelled(const std::function<Path(const Path&)>& respell) const {
  Places p = *this;
  p.home = respell(home);
  p.config = respell(config);
  for (auto& prefix : p.brew)
    prefix = respell(prefix);
  if (p.data_volume)
    p.data_volume = respell(*p.data_volume);
  p.claude = respell(claude);
  p.claude_json = respell(claude_json);
  p.codex = respell(codex);
  p.agents = respell(agents);
  for (auto& [engine, program] : p.programs)
    program = respell(program);
  if (p.own_program)
    p.own_program = respell(*p.own_program);
  if (p.appimage)
    p.appimage = respell(*p.appimage);
  for (auto& folder : p.system_folders)
    folder = respell(folder);
  // Just the path is respelled; the pinned identity stays, so `unchanged` will hold the file at
  // the new path to the old metadata.
  if (p.pinned)
    p.pinned->path = respell(p.pinned->path);
  return p;
}

std::optional<Path> located(std::string_view text, const Path& home) {
  Path path;
  if (text.starts_with("~/")) {
    std::string_view rest = text.substr(2);
    // Appending a rest that starts with a slash would discard the home folder: "~//etc" would name
    // "/etc".
    if (rest.empty() || rest.starts_with('/') || rest.starts_with('\\'))
      return std::nullopt;
    path = home / Path(std::string(rest));
  } else {
    path = Path(std::string(text));
  }
  if (!is_absolute(path.native()))
    return std::nullopt;
  for (const auto& part : components(path.native()))
    if (part == "..")
      return std::nullopt;
  return path;
}

Path settled(const Path& path) {
  auto parts = components(path.native());
  bool absolute = is_absolute(path.native());
  // Tries the whole path, then ever shorter leading parts: for "/a/b/c" where only "/a" exists, n
  // goes 3, 2, 1, and b/c is appended unresolved to the real "/a". At n = 0 an absolute path tries
  // "/", while a relative one has nothing left and is returned as given.
  for (std::size_t n = parts.size() + 1; n-- > 0;) {
    if (n == 0 && !absolute)
      break;
    Path lead = absolute ? Path("/") : Path();
    for (std::size_t i = 0; i < n; ++i)
      lead /= parts[i];
    auto real = real_spelling(lead);
    if (!real)
      continue;
    Path out = *real;
    // Appending an empty part leaves a trailing slash, so an existing "/a" comes back as "/a/",
    // which compares unequal to "/a".
    if (n == parts.size())
      return out / "";
    for (std::size_t i = n; i < parts.size(); ++i)
      out /= parts[i];
    return out;
  }
  return path;
}

std::expected<Pinned, owner::IoError> Pinned::of(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(owner::IoError::last());
  Pinned pin;
  pin.path = path;
  pin.modified_seconds = st.st_mtim.tv_sec;
  pin.modified_nanos = st.st_mtim.tv_nsec;
  // The change time also catches a rewrite whose modification time was set back, but a chmod moves
  // it too.
  pin.changed_seconds = st.st_ctim.tv_sec;
  pin.changed_nanos = st.st_ctim.tv_nsec;
  pin.device = static_cast<std::uint64_t>(st.st_dev);
  pin.inode = static_cast<std::uint64_t>(st.st_ino);
  pin.size = static_cast<std::uint64_t>(st.st_size);
  return pin;
}

std::expected<Path, std::string> Pinned::unchanged(const Pinned& pinned) {
  auto now = of(pinned.path);
  if (!now)
    return std::unexpected(fmt::format("it is gone: {}", now.error().message()));
  Pinned same = *now;
  same.path = pinned.path;
  if (same != pinned)
    return std::unexpected(std::string("it changed since"));
  return pinned.path;
}

} // namespace corvane::places
