/*
 * Installs, re-guards and uninstalls packaging on this machine, with the manifest as the record
 * that decides which files may be touched. An install confines the loaded manifest to its bounds,
 * renders a whole plan, handles each planned file by its ownership, prunes recorded files that
 * fell out of the plan and stores the new manifest last. Guarding handles one engine's guard files
 * and the holds file, and returns an error where an install would leave a file alone. Both begin
 * by taking a hold on writes, and both save what a failed pass had already done, so the record
 * keeps up with the disk. Uninstall works from the same record and keeps whatever it could not
 * take back.
 */
#include "package/package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "detect/detect.hpp"
#include "package/manifest/block.hpp"
#include "package/render/agent.hpp"
#include "package/render/guard.hpp"
#include "package/render/render.hpp"
#include "package/render/skill.hpp"
#include "package/stale.hpp"
#include "text/text.hpp"

namespace corvane::package {

namespace {

using manifest::Manifest;
using manifest::Ownership;
using render::Planned;
namespace guard = render::guard;

std::string display(const Path& path) {
  return text::lossy_utf8(path.native());
}

std::optional<Path> find_codex(const places::Places& places) {
  return detect::find(engine::Engine::Codex, places);
}

// The old manifest with what a failed pass did on disk: the files it wrote or adopted, the
// folders it made and the blocks it placed, less the files it removed. A failed pass thus
// forgets nothing it wrote.
Manifest salvaged(const Manifest& old, const Manifest& now, const std::vector<Path>& pruned) {
  // Starting from the old record keeps entries the pass never reached. With old files A:d1 and
  // B:d2, a pass that rewrote A as d3 and pruned B before failing gives A:d3 alone. The Codex
  // entry stays as the old manifest had it.
  Manifest out = old;
  for (const auto& [path, digest] : now.files)
    out.files[path] = digest;
  for (const auto& folder : now.made)
    out.made.insert(folder);
  for (const auto& [path, text] : now.blocks)
    out.blocks[path] = text;
  for (const auto& folder : now.registered)
    out.registered.insert(folder);
  // A pruned file is gone from disk, so its old entry, copied in above, has to go too.
  for (const auto& path : pruned)
    out.files.erase(path);
  return out;
}

// Stores the record of what a failed pass wrote. When that fails too the files are on disk and
// in no record, so uninstall will not take them back: the log says so, beside the pass's error
// that the caller reports.
void store_after_failure(const Manifest& record, const home::Home& home,
                         const PackageError& failure) {
  if (auto stored = record.store(home); !stored)
    home.log(fmt::format("packaging failed ({}), and the files it wrote before are in no record, "
                         "so uninstall does not take them back: {}",
                         failure.message(), stored.error().message()));
}

} // namespace

// True for the holds file and for the guard files of both engines, whichever engine is installed
// or being guarded. Callers use it to decide which files may be rewritten after a change.
bool Machine::is_guard(const Path& path) const {
  if (manifest::same_path(path, home.path() / "packages" / "holds.json"))
    return true;
  for (auto engine : {engine::Engine::ClaudeCode, engine::Engine::Codex})
    for (const auto& guard_path : guard::guard_paths(home, places, engine))
      if (manifest::same_path(path, guard_path))
        return true;
  return false;
}

// Decides whether a foreign guard file may be written over, and sets the old one aside before
// saying yes. False means nothing was set aside and the file stays; an error means the copy could
// not be kept, and the caller must stop rather than write. Any ownership but Foreign gives false
// at once.
std::expected<bool, PackageError> Machine::takes_back(const Path& path, Ownership ownership) const {
  if (ownership != Ownership::Foreign || !is_guard(path))
    return false;
  auto kept = stale::set_aside(path);
  if (!kept)
    return std::unexpected(PackageError::keep_copy(path, kept.error()));
  if (!*kept)
    return false;
  home.log(fmt::format("{} was left by an earlier Corvane whose program is gone, so Corvane "
                       "writes its hooks there again; the old file is kept at {}",
                       display(path), display(**kept)));
  return true;
}

// Gives one summary line of counts, then a line for each path. Unchanged files are only counted,
// and a report with no Codex state reads as skipped.
std::string Report::text() const {
  std::string out = fmt::format("{} written, {} unchanged, {} pruned, {} left alone, codex mcp {}",
                                written.size(), unchanged, pruned.size(), left.size(),
                                codex::to_text(codex.value_or(codex::CodexMcp::Skipped)));
  for (const auto& p : written)
    out += fmt::format("\n  written: {}", display(p));
  for (const auto& p : pruned)
    out += fmt::format("\n  pruned: {}", display(p));
  for (const auto& p : left)
    out += fmt::format("\n  left alone (not Corvane's): {}", display(p));
  for (const auto& p : refused)
    out += fmt::format("\n  refused (the manifest names a place Corvane never writes): {}",
                       display(p));
  return out;
}

namespace {

// What every write of the engines' configuration starts from: the writes held for it, then
// the Codex program and the program the hooks run.
struct Begun {
  // Has to outlive the writing, so callers keep the whole Begun until they return.
  Writes::Held held;
  std::optional<Path> codex_program;
  command::HookProgram program;
};

std::expected<Begun, PackageError> begin(Writes& writes, const home::Home& home,
                                         const places::Places& places) {
  auto codex_program = find_codex(places);
  auto held = writes.hold();
  // Checked once the hold is taken and before anything is written, so a stopping runner starts no
  // new pass.
  if (held.stopping())
    return std::unexpected(PackageError::stopping());
  auto program = command::hook_program(home, places);
  if (!program)
    return std::unexpected(PackageError::command(std::move(program.error())));
  return Begun{std::move(held), std::move(codex_program), std::move(*program)};
}

} // namespace

std::expected<Report, PackageError> install_this_machine(Writes& writes, const home::Home& home,
                                                         const places::Places& places,
                                                         const harness::Harness& harness,
                                                         const std::vector<Path>& folders) {
  auto begun = begin(writes, home, places);
  if (!begun)
    return std::unexpected(std::move(begun.error()));
  // `held` is not used by name below; it is kept alive through `begun` until the function returns.
  const auto& [held, codex_program, program] = *begun;
  if (auto ready = home.ensure(); !ready)
    return std::unexpected(PackageError::home(std::move(ready.error())));
  auto loaded = Manifest::load(home);
  if (!loaded)
    return std::unexpected(PackageError::home(std::move(loaded.error())));
  manifest::Bounds bounds{home, places};
  auto [old, refused] = std::move(*loaded).confine(bounds);

  Report report;
  report.refused = std::move(refused);
  Manifest now;
  // The new record starts with no files or blocks, which the pass fills in, but carries over what
  // the pass does not rebuild: the Codex entry, the registered folders and the folders made.
  // Without this, storing it would lose them.
  now.codex_mcp = old.codex_mcp;
  now.registered = old.registered;
  now.made = old.made;
  // Folders add up over installs: one registered earlier stays registered when this call does not
  // name it, and naming it twice changes nothing.
  for (const auto& folder : folders)
    now.registered.insert(folder);

  trust::grants::Grants no_grants;
  Machine machine{program, home, places, no_grants, codex_program};
  const Path& hook = machine.program.path;

  // Everything is rendered before the first file is written.
  std::vector<Planned> plan{render::holds(home, harness)};
  auto claude = guard::claude_guards(home, hook, harness, no_grants);
  if (!claude)
    return std::unexpected(PackageError::hook_events(claude.error()));
  plan.insert(plan.end(), claude->begin(), claude->end());
  for (auto& p : render::skill::claude(home.claude_plugin(), harness))
    plan.push_back(std::move(p));
  for (auto& p : render::agent::claude(home.claude_plugin(), harness))
    plan.push_back(std::move(p));
  // With no Codex program its files stay out of the plan, so those recorded by an earlier install
  // are pruned below if they are still unchanged.
  if (codex_program) {
    auto codex_guards =
        guard::guards(home, places, hook, engine::Engine::Codex, harness, no_grants);
    if (!codex_guards)
      return std::unexpected(PackageError::hook_events(codex_guards.error()));
    plan.insert(plan.end(), codex_guards->begin(), codex_guards->end());
    for (auto& p : render::skill::codex(places, harness))
      plan.push_back(std::move(p));
    for (auto& p : render::agent::codex(places, harness))
      plan.push_back(std::move(p));
  }
  for (const auto& folder : now.registered)
    plan.push_back(render::registration(folder, home));

  // Tells a project's settings file from the other planned files. A user may already have one
  // there, so it can take a block instead of being left alone.
  auto registration_path = [&](const Path& path) {
    for (const auto& folder : now.registered)
      if (manifest::same_path(path, folder / ".claude" / "settings.local.json"))
        return true;
    return false;
  };

  // A lambda, so that every early error return below lands in the one place that saves the record.
  auto pass = [&]() -> std::expected<void, PackageError> {
    for (const auto& planned : plan) {
      // Asked of the old manifest, because `now` is still being filled and would not know files
      // written by earlier installs.
      auto ownership = old.ownership(planned.path);
      if (ownership == Ownership::Unreadable) {
        // A file that cannot be read is never taken for packaging's own.
        report.left.push_back(planned.path);
        continue;
      }
      bool guard_file = machine.is_guard(planned.path);
      bool write = false;
      switch (ownership) {
      case Ownership::Absent:
      case Ownership::Ours:
        write = true;
        break;
      case Ownership::Changed:
        // A guard file that was edited is put back as planned; any other edited file keeps the
        // user's changes.
        write = guard_file;
        break;
      case Ownership::Foreign:
        // A foreign guard file is written over directly only inside the runner home. One outside
        // it has to go through takes_back, which keeps a copy.
        write = guard_file && manifest::at_or_beneath(planned.path, home.path());
        break;
      case Ownership::Unreadable:
        break;
      }
      if (!write) {
        auto taken = machine.takes_back(planned.path, ownership);
        if (!taken)
          return std::unexpected(std::move(taken.error()));
        write = *taken;
      }
      if (!write) {
        if (ownership == Ownership::Changed) {
          // Keeps the digest of what packaging wrote, not of the edited text, so the next pass
          // still sees the file as changed and not as its own. `at` throws for an unrecorded path,
          // so this relies on Changed meaning that the path is in the old record.
          now.files[planned.path] = old.files.at(planned.path);
          report.left.push_back(planned.path);
        } else if (ownership == Ownership::Foreign && registration_path(planned.path)) {
          // Planned content that yields no object places an empty set of members.
          json::Value members = json::Value::object();
          if (auto object = manifest::block::object_of(planned.content))
            members = std::move(*object);
          // The user's file stays the user's: only a block goes into it, and it is recorded under
          // blocks instead of files. The old manifest is passed along because `now` does not yet
          // hold the blocks of earlier passes.
          auto placed = now.place_block(old, planned.path, members);
          if (!placed)
            return std::unexpected(std::move(placed.error()));
          switch (*placed) {
          case manifest::Placement::Written:
            report.written.push_back(planned.path);
            break;
          case manifest::Placement::LeftAlone:
            report.left.push_back(planned.path);
            break;
          case manifest::Placement::Unchanged:
            ++report.unchanged;
            break;
          }
        } else {
          report.left.push_back(planned.path);
        }
        continue;
      }
      auto present = manifest::read_file(planned.path);
      // A file that already has the planned bytes is recorded without being rewritten. A read
      // error or a missing file falls through to the write.
      if (present && *present && **present == planned.content) {
        ++report.unchanged;
        now.adopt(planned);
        continue;
      }
      if (auto wrote = now.write(planned); !wrote)
        return std::unexpected(std::move(wrote.error()));
      report.written.push_back(planned.path);
    }
    // Prunes what earlier installs wrote and this plan no longer has. Only files still exactly as
    // recorded are deleted, so an edited one stays on disk. The old manifest was confined above,
    // so no path outside the bounds is reached.
    for (const auto& [path, digest] : old.files) {
      if (now.files.contains(path))
        continue;
      if (old.ownership(path) != Ownership::Ours)
        continue;
      if (auto removed = now.remove(path); !removed)
        return std::unexpected(std::move(removed.error()));
      report.pruned.push_back(path);
    }
    return {};
  };

  if (auto passed = pass(); !passed) {
    // Whatever was written stays known, so later passes and uninstall still own it.
    store_after_failure(salvaged(old, now, report.pruned), home, passed.error());
    return std::unexpected(std::move(passed.error()));
  }

  auto state = codex::ensure_codex_mcp(codex_program, hook, home);
  report.codex = state;
  // When the Codex step is skipped, the entry carried over from the old manifest stands, so
  // uninstall still knows of it.
  if (state != codex::CodexMcp::Skipped)
    now.codex_mcp = codex::our_entry(hook, home);
  // Stored after the Codex step so that one write records both the files and the entry.
  if (auto stored = now.store(home); !stored)
    return std::unexpected(PackageError::home(std::move(stored.error())));
  return report;
}

// Puts one engine's guards in place with the given grants and returns the program they run.
// Success means that every planned file was found or read back with the planned bytes. The
// manifest is updated in place and nothing is pruned, so records of files outside this plan are
// kept.
std::expected<command::HookProgram, PackageError>
guard_this_machine(Writes& writes, const home::Home& home, const places::Places& places,
                   engine::Engine engine, const trust::grants::Grants& grants) {
  auto begun = begin(writes, home, places);
  if (!begun)
    return std::unexpected(std::move(begun.error()));
  const auto& [held, codex_program, program] = *begun;
  harness::Harness harness = home.harness();
  auto loaded = Manifest::load(home);
  if (!loaded)
    return std::unexpected(PackageError::home(std::move(loaded.error())));
  manifest::Bounds bounds{home, places};
  Manifest m = std::move(*loaded).confine(bounds).first;
  Machine machine{program, home, places, grants, codex_program};

  std::vector<Planned> plan{render::holds(home, harness)};
  auto guards = guard::guards(home, places, program.path, engine, harness, grants);
  if (!guards)
    return std::unexpected(PackageError::hook_events(guards.error()));
  plan.insert(plan.end(), guards->begin(), guards->end());

  // Set once the record differs from the stored one; a run that finds everything in place leaves
  // the manifest file untouched.
  bool changed = false;
  auto pass = [&]() -> std::expected<void, PackageError> {
    for (const auto& planned : plan) {
      std::string wanted = manifest::sha256(planned.content);
      auto present = manifest::read_file(planned.path);
      // The content is compared before ownership is asked, so a file with the right bytes is
      // accepted even when the manifest does not know it.
      if (present && *present && manifest::sha256(**present) == wanted) {
        // A guard file already as planned is packaging's, so a later pass may keep it.
        auto recorded = m.files.find(planned.path);
        if (recorded == m.files.end() || recorded->second != wanted) {
          m.adopt(planned);
          changed = true;
        }
        continue;
      }
      auto ownership = m.ownership(planned.path);
      if (ownership == Ownership::Unreadable)
        return std::unexpected(PackageError::not_ours(planned.path));
      bool write =
          ownership == Ownership::Absent || ownership == Ownership::Ours ||
          ownership == Ownership::Changed ||
          (ownership == Ownership::Foreign && manifest::at_or_beneath(planned.path, home.path()));
      if (!write) {
        auto taken = machine.takes_back(planned.path, ownership);
        if (!taken)
          return std::unexpected(std::move(taken.error()));
        // An install would leave this file alone and go on, but here that would report guards that
        // are not in place.
        if (!*taken)
          return std::unexpected(PackageError::not_ours(planned.path));
      }
      if (auto wrote = m.write(planned); !wrote)
        return std::unexpected(std::move(wrote.error()));
      // Set before the read-back, so that a file that was written but fails the check below is
      // still saved in the record.
      changed = true;
      // The file is read again and its digest compared, so a write that reported success but left
      // other bytes counts as a failure.
      auto back = manifest::read_file(planned.path);
      if (!back || !*back || manifest::sha256(**back) != wanted)
        return std::unexpected(PackageError::read_back(planned.path));
    }
    return {};
  };
  auto passed = pass();
  if (!passed) {
    // `m` already holds each file written or adopted so far, so it can be stored as it is, with no
    // merge as in an install.
    if (changed)
      store_after_failure(m, home, passed.error());
    return std::unexpected(std::move(passed.error()));
  }
  if (changed)
    if (auto stored = m.store(home); !stored)
      return std::unexpected(PackageError::home(std::move(stored.error())));
  return program;
}

// Collects each string under a "command" key at any depth, so it does not depend on how the hooks
// file nests its entries. {"a":[{"command":"x"},{"command":{"command":"y"}}]} gives x and y: a
// "command" that is not a string is searched like any other member.
void hook_commands(const json::Value& value, std::vector<std::string>& commands) {
  if (value.is_array()) {
    for (const auto& element : value)
      hook_commands(element, commands);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "command" && member.is_string())
        commands.push_back(member.get<std::string>());
      else
        hook_commands(member, commands);
    }
  }
}

// Returns nothing when the Claude hooks file runs this program in each of its commands, otherwise
// the reason it does not. It only reads.
std::optional<std::string> claude_hooks_reach(const home::Home& home, const Path& program) {
  Path path = guard::claude_hooks_path(home);
  auto bytes = manifest::read_file(path);
  if (!bytes)
    return fmt::format("{}: {}", display(path), bytes.error().message());
  if (!*bytes)
    return fmt::format("{}: {}", display(path), owner::IoError::os(ENOENT).message());
  auto value = json::parse(**bytes);
  if (!value)
    return fmt::format("{}: {}", display(path), value.error().message());
  std::vector<std::string> commands;
  hook_commands(*value, commands);
  // The spaces are part of the match. For a program written as /p/c the prefix is "/p/c hook ", so
  // "/p/c hook x" passes while "/p/cc hook x" and "/p/c hooked" do not.
  std::string prefix = render::shell_word(program) + " hook ";
  std::string closed = guard::closed_guard(program, guard::claude_removal_hint());
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while a dangling link or a
  // directory counts as missing.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fmt::format("{} is missing", display(program));
  for (const auto& command : commands) {
    std::string_view rest = command;
    // At most one wrapper is taken off the front, and what remains must start with the program
    // itself. The closed guard is built from this program's path, so one made for another path is
    // not stripped and the command is reported.
    if (rest.starts_with(closed))
      rest.remove_prefix(closed.size());
    else if (rest.starts_with(guard::plain_wrapper))
      rest.remove_prefix(guard::plain_wrapper.size());
    if (!rest.starts_with(prefix))
      return fmt::format("a hook runs `{}`", command);
  }
  // An empty list passes the loop above without a single check, so it needs its own answer.
  if (commands.empty())
    return fmt::format("{} names no hook", display(path));
  return std::nullopt;
}

// Takes back what the manifest records. Once the command link has been looked up, failures no
// longer end the call: they are collected in the Removal beside what was removed or left, so one
// stubborn file does not hide the rest.
std::expected<manifest::Removal, PackageError>
uninstall_this_machine(const home::Home& home, const places::Places& places) {
  // Only the error matters here: the value is not read, and a failure returns before anything is
  // removed.
  auto current = command::CommandLink::of(home, places).current(places);
  if (!current)
    return std::unexpected(PackageError::command(std::move(current.error())));
  auto codex_program = find_codex(places);
  Path file = home.path() / "manifest.json";
  auto loaded = Manifest::load(home);
  // Without a readable manifest nothing tells packaging's files from the user's, so nothing is
  // removed and the manifest itself is reported as the failure.
  if (!loaded) {
    manifest::Removal removal;
    removal.failed.emplace_back(manifest::Item{manifest::Item::Kind::File, file},
                                loaded.error().message());
    return removal;
  }
  auto [removal, kept] = std::move(*loaded).remove_all(manifest::Bounds{home, places});
  if (kept.codex_mcp) {
    // The recorded entry is handed over so that the removal can compare it with what Codex has
    // now. Removed and NothingToRemove both clear the record; Kept leaves it, which also keeps the
    // manifest file below.
    switch (codex::remove_our_mcp(codex_program, *kept.codex_mcp)) {
    case codex::McpRemoval::Removed:
      removal.removed.push_back({manifest::Item::Kind::CodexEntry, {}});
      kept.codex_mcp.reset();
      break;
    case codex::McpRemoval::NothingToRemove:
      kept.codex_mcp.reset();
      break;
    case codex::McpRemoval::Kept:
      removal.left.push_back({manifest::Item::Kind::CodexEntry, {}});
      break;
    }
  }
  if (kept.is_empty()) {
    // The manifest goes only when it has nothing left to record. One that is already missing is no
    // failure, as when nothing was ever installed.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      removal.failed.emplace_back(manifest::Item{manifest::Item::Kind::File, file},
                                  owner::IoError::last().message());
  } else if (auto stored = kept.store(home); !stored) {
    // What could not be taken back stays recorded, so a later uninstall can try again. If storing
    // fails, the manifest is listed as failed too.
    removal.failed.emplace_back(manifest::Item{manifest::Item::Kind::File, file},
                                stored.error().message());
  }
  return removal;
}

} // namespace corvane::package
