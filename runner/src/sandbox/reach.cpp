/*
 * Checks that the program engine hooks call can be used by a run, and clears what earlier boxes
 * left on disk. hooks_reach drives the check: it finds the program, pins it, asks hooks_read
 * whether the boxes read it, then compares it with the runner by real path and by bytes, stopping
 * at the first failure. held_left_behind drives the clearing: it goes through the ledger's records
 * first and then calls left_swept, which reads the same boxes folder to learn which folders to
 * keep.
 */
#include "sandbox/reach.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "command/command.hpp"
#include "owner/owner.hpp"
#include "sandbox/plan.hpp"
#include "sandbox/policy.hpp"
#include "sandbox/quarantine.hpp"
#include "sandbox/srt.hpp"
#include "text/text.hpp"

namespace corvane::sandbox {

namespace {

// An AppImage's path wins over /proc/self/exe, because a program started from an image runs from
// the image's mount and the link would name a file in there.
std::expected<Path, std::string> running_program(const places::Places& places) {
  if (places.appimage)
    return *places.appimage;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::unexpected(fmt::format("{} cannot be read: {}", "corvane", error.message()));
  return self;
}

// Judged by the stem, so corvane and corvane.AppImage count as the runner itself, while
// /opt/c/other gives /opt/c/corvane. Whether that sibling exists is found out later, by canonical
// in hooks_reach.
Path runner_beside(const Path& running) {
  if (running.stem() == "corvane")
    return running;
  return running.parent_path() / "corvane";
}

std::expected<std::string, std::string> whole(const Path& path) {
  auto bytes = owner::read_path(path, owner::unbounded);
  if (!bytes)
    return std::unexpected(
        fmt::format("{} cannot be read: {}", path.string(), bytes.error().message()));
  return std::move(*bytes);
}

// The program as given, its settled spelling, each link on the way and the file it resolves to.
std::vector<Path> spellings(const Path& program) {
  std::vector<Path> out;
  const auto add = [&](Path path) {
    if (std::find(out.begin(), out.end(), path) == out.end())
      out.push_back(std::move(path));
  };
  // Only the parent folder is settled and the last name is put back, so a link at the end of the
  // path stays listed under its own name.
  for (auto spelling : command::spellings(program)) {
    add(spelling);
    if (spelling.has_parent_path() && spelling.has_filename())
      add(places::settled(spelling.parent_path()) / spelling.filename());
  }
  return out;
}

} // namespace

std::expected<Path, std::string> packaged_program(const places::Places& places,
                                                  const home::Home& home) {
  auto program = command::hook_program(home, places);
  if (!program)
    return std::unexpected(program.error().message());
  return program->path;
}

std::expected<void, SandboxError> hooks_read(const Path& program, const places::Places& places,
                                             const home::Home& home) {
  // Both engines are checked, whichever will run later. One hidden spelling is enough to fail,
  // even when the same file can be read under another.
  for (auto engine : {engine::Engine::ClaudeCode, engine::Engine::Codex}) {
    auto policy = Policy::for_run(engine, places.home, places, home);
    if (!policy)
      return std::unexpected(SandboxError::unprepared(policy.error().message()));
    auto plan = plan_of(*policy);
    for (const auto& spelling : spellings(program))
      if (!plan.reads_place(spelling))
        return std::unexpected(SandboxError(SandboxError::Kind::HookHidden, {spelling.string()}));
  }
  return {};
}

std::expected<places::Pinned, SandboxError>
hooks_reach(const places::Places& places, const home::Home& home, const HookProgram& find) {
  auto program = find(places, home);
  if (!program)
    return std::unexpected(SandboxError::unprepared(program.error()));
  // The pin is taken before the comparisons and handed back only if one of them finds the same
  // build.
  auto pin = places::Pinned::of(*program);
  if (!pin)
    return std::unexpected(SandboxError::unprepared(
        fmt::format("{} cannot be pinned: {}", program->string(), pin.error().message())));
  if (auto read = hooks_read(*program, places, home); !read)
    return std::unexpected(std::move(read.error()));
  auto running = running_program(places);
  if (!running)
    return std::unexpected(SandboxError::unprepared(running.error()));
  const Path runner = runner_beside(*running);
  std::error_code error;
  auto hook_real = std::filesystem::canonical(*program, error);
  if (error)
    return std::unexpected(SandboxError::unprepared(
        fmt::format("{} cannot be read: {}", program->string(), error.message())));
  auto runner_real = std::filesystem::canonical(runner, error);
  if (error)
    return std::unexpected(SandboxError::unprepared(
        fmt::format("{} cannot be read: {}", runner.string(), error.message())));
  // Two names for one file, such as a link to the runner, need no reading of bytes.
  if (hook_real == runner_real)
    return std::move(*pin);
  auto hook_bytes = whole(hook_real);
  if (!hook_bytes)
    return std::unexpected(SandboxError::unprepared(hook_bytes.error()));
  auto runner_bytes = whole(runner_real);
  if (!runner_bytes)
    return std::unexpected(SandboxError::unprepared(runner_bytes.error()));
  // A separate copy passes when every byte is equal. Versions are not compared, so two differing
  // builds of one version fail here.
  if (*hook_bytes == *runner_bytes)
    return std::move(*pin);
  return std::unexpected(SandboxError(
      SandboxError::Kind::HookOtherBuild,
      {program->string(), runner_real.string(),
       fmt::format("install the Corvane apt or rpm package of version {}, or run `sudo install -m "
                   "0755 {} {}`",
                   runner_version, runner_real.string(), program->string())}));
}

// A folder is kept when some record's id starts with what follows the prefix, so a folder name may
// carry a shortened id. With prefix "p-", the folder "p-ab12" is held by "ab12cd.held", and "p-ff"
// is removed if no id starts with "ff".
void left_swept(const home::Home& home, const Path& folder, std::string_view prefix) {
  auto listed = quarantine::entries(folder);
  if (!listed)
    return;
  std::vector<std::string> ids;
  if (auto records = quarantine::entries(home.path() / "boxes"))
    for (const auto& record : *records)
      if (record.extension() == ".held" && text::is_utf8(record.filename().native()))
        ids.push_back(record.stem().string());
  for (const auto& entry : *listed) {
    const auto name = entry.filename().string();
    // A name equal to the prefix is skipped, as its empty rest would be the start of any id and
    // say nothing about who holds it.
    if (!text::is_utf8(name) || !name.starts_with(prefix) || name.size() <= prefix.size())
      continue;
    const auto rest = std::string_view(name).substr(prefix.size());
    if (std::any_of(ids.begin(), ids.end(),
                    [&](const std::string& id) { return std::string_view(id).starts_with(rest); }))
      continue;
    struct stat st {};
    // lstat does not follow links, so a link or plain file with a matching name stays, and only a
    // real folder is removed.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    std::error_code error;
    std::filesystem::remove_all(entry, error);
    // A failed removal is logged and the sweep goes on with the next entry.
    if (error)
      home.log(fmt::format("box: the folder {} a box left behind cannot be removed: {}",
                           entry.string(), error.message()));
  }
}

std::vector<Work> held_left_behind(const home::Home& home) {
  std::vector<Work> works;
  quarantine::Ledger ledger(home.path() / "boxes");
  // A home that never boxed anything holds no record, and gets no ledger folder from the sweep.
  std::error_code missing;
  if (std::filesystem::exists(std::filesystem::symlink_status(ledger.folder(), missing)))
    for (const auto& item : ledger.left_behind(quarantine::entries)) {
      quarantine::reported(home, item);
      // Each item is reported, but only an ended box that carries its work is handed to the
      // caller.
      if (const auto* ended = std::get_if<quarantine::LeftBehind::Ended>(&item.item);
          ended && ended->work)
        works.push_back(*ended->work);
    }
  std::error_code error;
  auto temp = std::filesystem::canonical(system_temp(), error);
  // Without a real temp path only the temp sweep is dropped; the bridge folders below are still
  // swept.
  if (error)
    home.log(fmt::format("box: the temp folder has no real path, so the temp folders boxes left "
                         "behind stay: {}",
                         error.message()));
  else
    left_swept(home, temp, temps_of(home.path()));
  for (const auto& bridges : home::Home::bridge_folders())
    left_swept(home, bridges, home.bridges_named());
  return works;
}

} // namespace corvane::sandbox
