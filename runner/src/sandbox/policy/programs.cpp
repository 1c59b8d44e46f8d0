/*
 * Works out which program files and folders belong to a run, reading the file system afresh on
 * each call. One part starts from the running executable and gives its path, its folder and the
 * copies found in system folders. The other part, entered through `started`, resolves a program's
 * links, checks whether its first line hands it to node, and collects the places the program needs
 * shown. `package_of` does that collecting for the script and again for node itself.
 */
#include "sandbox/policy/programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "owner/owner.hpp"
#include "json/json.hpp"

#include <fmt/format.h>

#include "places/places.hpp"
#include "sandbox/policy/names.hpp"
#include "text/text.hpp"

namespace corvane::sandbox::policy {

namespace {

// A path set in `places` wins; the link in /proc is read only without one.
std::expected<std::filesystem::path, std::string> running(const places::Places& places) {
  if (places.own_program)
    return *places.own_program;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::unexpected(fmt::format("the running program cannot be named: {}", error.message()));
  return self;
}

} // namespace

std::expected<std::vector<std::filesystem::path>, std::string>
hooked_programs(const std::filesystem::path&, const places::Places& places) {
  auto self = running(places);
  if (!self)
    return std::unexpected(self.error());
  std::vector<std::filesystem::path> out{*self};
  for (const auto& folder : places.system_folders) {
    struct stat st {};
    // stat follows links, so a dangling link adds nothing, while a working one is added under its
    // unresolved name.
    if (::stat((folder / "corvane").c_str(), &st) == 0)
      out.push_back(folder / "corvane");
  }
  return sorted_paths(std::move(out));
}

std::expected<std::vector<std::filesystem::path>, std::string>
program_folders(const std::filesystem::path&, const places::Places& places) {
  auto self = running(places);
  if (!self)
    return std::unexpected(self.error());
  // The parent of a relative path would depend on the current folder, so it is refused with an
  // error.
  if (!self->is_absolute() || !self->has_parent_path())
    return std::unexpected(
        fmt::format("the running program {} has no absolute folder", self->string()));
  return std::vector<std::filesystem::path>{self->parent_path()};
}

namespace {

using Path = std::filesystem::path;

// Gives the real path behind all links, or nothing when the path is missing or is not a regular
// file.
std::optional<Path> resolved_file(const Path& path) {
  std::error_code error;
  auto real = std::filesystem::canonical(path, error);
  struct stat st {};
  if (error || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return real;
}

// True for node_modules/foo and for the scoped form node_modules/@scope/foo, but not for the
// @scope folder's deeper contents.
bool in_modules(const Path& folder) {
  const Path up = folder.parent_path();
  return up.filename() == "node_modules" ||
         (up.filename().string().starts_with("@") && up.parent_path().filename() == "node_modules");
}

// The package names of a package.json's dependencies and optional dependencies.
std::vector<std::string> dependencies(const Path& manifest) {
  auto text = owner::read_path(manifest, owner::unbounded);
  auto value = json::parse(text ? *text : std::string());
  std::vector<std::string> out;
  if (!value || !value->is_object())
    return out;
  for (const char* key : {"dependencies", "optionalDependencies"})
    if (auto found = value->find(key); found != value->end() && found->is_object())
      for (const auto& [name, version] : found->items())
        if (!name.empty() && name.find("..") == std::string::npos)
          out.push_back(name);
  return out;
}

// Where node finds a package required from `folder`: the nearest node_modules above holding it.
std::optional<Path> required_from(const Path& folder, const std::string& name) {
  // For "bar" required from /a/node_modules/foo this tries foo/node_modules/bar first and reaches
  // /a/node_modules/bar two steps later. The root is its own parent, which ends the climb.
  for (Path at = folder;; at = at.parent_path()) {
    const Path candidate = at / "node_modules" / name;
    std::error_code error;
    if (std::filesystem::is_directory(candidate, error)) {
      auto real = std::filesystem::canonical(candidate, error);
      if (!error)
        return real;
    }
    if (at == at.parent_path())
      return std::nullopt;
  }
}

// The program a script's first line names to run it, when that is node: "#!/usr/bin/env node"
// is looked up on the search path.
std::optional<Path> node_of(const Path& script, const std::optional<std::string>& path_value) {
  std::ifstream in(script, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("#!"))
    return std::nullopt;
  std::vector<std::string> words;
  // Carriage return counts as a separator, so a script with Windows line endings still yields
  // "node" as a whole word.
  for (std::size_t at = 2; at < line.size();) {
    const auto start = line.find_first_not_of(" \t\r", at);
    if (start == std::string::npos)
      break;
    const auto end = line.find_first_of(" \t\r", start);
    words.push_back(line.substr(start, end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  if (words.empty())
    return std::nullopt;
  if (Path(words[0]).filename() == "node")
    return Path(words[0]);
  // Only "node" directly after env is recognised; an option in between, as in "env -S node", gives
  // nothing.
  if (Path(words[0]).filename() != "env" || words.size() < 2 || words[1] != "node" || !path_value)
    return std::nullopt;
  std::string_view rest = *path_value;
  while (true) {
    const auto colon = rest.find(':');
    const Path folder(std::string(rest.substr(0, colon)));
    // Empty and relative entries of the search path are skipped, and the first match wins.
    if (folder.is_absolute() && ::access((folder / "node").c_str(), X_OK) == 0)
      return folder / "node";
    if (colon == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

} // namespace

// Climbs to the nearest package folder and adds its direct dependencies, since these may lie
// beside it rather than inside it. Outside node_modules, /x/versions/1.2/bin/tool gives
// /x/versions/1.2, and without such a folder the file stands alone.
std::vector<Path> package_of(const Path& file) {
  for (Path folder = file.parent_path(); folder != folder.parent_path();
       folder = folder.parent_path()) {
    if (!in_modules(folder) || !std::filesystem::exists(folder / "package.json"))
      continue;
    std::vector<Path> out{folder};
    for (const auto& name : dependencies(folder / "package.json"))
      if (auto found = required_from(folder, name);
          found && std::ranges::find(out, *found) == out.end())
        out.push_back(*found);
    return out;
  }
  for (Path at = file; at.has_parent_path() && at != at.parent_path(); at = at.parent_path())
    if (at.parent_path().filename() == "versions")
      return {at};
  return {file};
}

// A program that cannot be resolved comes back unchanged with nothing to show.
Started started(const Path& program, const std::optional<std::string>& path_value) {
  auto file = resolved_file(program);
  if (!file)
    return Started{program, {}, {}};
  Started out{*file, {}, package_of(*file)};
  if (std::ranges::find(out.shown, *file) == out.shown.end())
    out.shown.insert(out.shown.begin(), *file);
  // For a node script the real node becomes the program and the script its leading argument. If
  // node is not found, the script stays the program.
  if (auto node = node_of(*file, path_value))
    if (auto real = resolved_file(*node)) {
      out.program = *real;
      out.leading = {file->string()};
      for (auto& place : package_of(*real))
        if (std::ranges::find(out.shown, place) == out.shown.end())
          out.shown.push_back(std::move(place));
      if (std::ranges::find(out.shown, *real) == out.shown.end())
        out.shown.push_back(*real);
    }
  return out;
}

} // namespace corvane::sandbox::policy
