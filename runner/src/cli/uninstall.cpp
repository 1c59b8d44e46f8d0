/*
 * Takes the runner off the machine in a fixed order: the service goes first, then the pairing,
 * then, if asked, the files in the home. Each step returns either a line for the report or an
 * error, and the first error ends the run without putting back what earlier steps removed. Purging
 * comes after unpairing because it refuses to run while the home still records a block that
 * unpairing could not lift. What stays behind is named in the closing lines.
 */
#include "cli/uninstall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "cli/server.hpp"
#include "cli/unpair.hpp"
#include "files/package.hpp"
#include "home/shared.hpp"
#include "owner/unix.hpp"
#include "owner/unix/tree.hpp"
#include "pair/unpair.hpp"
#include "trust/shown.hpp"

namespace corvane::cli::server {
namespace {

CliError not_removed(const home::Home& home, const std::string& why) {
  return CliError::message(
      fmt::format("{} was not removed: {}", trust::shown_path(home.path()), why));
}

// "harness.tmp-4242" for the layout's "harness.json": what a write cut short leaves.
bool temporary_sibling(std::string_view name, const std::set<std::string>& stems) {
  // The last ".tmp-" counts, so "harness.tmp-1.tmp-2" gives the stem "harness.tmp-1", which
  // matches no layout entry and is kept. A name that ends right after the marker, with no digits,
  // is kept too.
  const auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at + 5 == name.size())
    return false;
  const auto digits = name.substr(at + 5);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return stems.contains(std::string(name.substr(0, at)));
}

// The file library is laid by root beside the sandbox runtime for every user of the machine, so
// this command names its folders rather than removing them.
std::string library_line() {
  // Without a readable manifest the result is empty, and the caller then leaves the line out
  // instead of failing.
  auto manifest = files::Manifest::carried();
  if (!manifest)
    return {};
  // The npm call stays literal text for the user's shell to expand; the quotes keep a path with
  // spaces in one piece.
  std::string folders = fmt::format("\"$(npm root --global)/{}\"", manifest->name);
  const auto native = fmt::format("{}-{}", manifest->name, files::platform());
  // A prefix match, so package names with more text after the platform are listed as well.
  for (const auto& [name, version] : manifest->optional_dependencies)
    if (name.starts_with(native))
      folders += fmt::format(" \"$(npm root --global)/{}\"", name);
  return fmt::format("Corvane's file library stays beside the sandbox runtime for every user; "
                     "`sudo rm -r {}` removes it.",
                     folders);
}

} // namespace

std::expected<std::string, CliError> purged(const home::Home& home, const places::Places& places) {
  if (home::shared_with_user(home, places.home))
    return std::unexpected(CliError::message(fmt::format(
        "{} is not a folder Corvane keeps to itself, so --purge removes nothing from it",
        trust::shown_path(home.path()))));
  // The record of a block unpairing could not lift is the only way back to it: purging it would
  // leave account memory in the user's file, unrecorded, for good.
  if (const auto left = pair::unlifted_blocks(home); !left.empty())
    return std::unexpected(not_removed(
        home, fmt::format("it still records Corvane's block in {}, which could not be lifted: "
                          "run `corvane unpair` again once it can be, then purge",
                          trust::shown_path(left.front()))));
  // The removals below go through this descriptor, so they stay in the folder opened here even if
  // its path is renamed meanwhile. With O_NOFOLLOW, a home that is itself a symbolic link fails to
  // open and nothing is removed.
  owner::Fd folder(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT)
      return fmt::format("{} was already gone.", home.path().string());
    return std::unexpected(not_removed(home, owner::IoError::last().message()));
  }
  std::set<std::string> stems;
  for (const auto& entry : home.layout()) {
    const auto name = entry.path.filename();
    // "harness.json" is stored as "harness", while a name without an extension is stored whole.
    stems.insert(name.has_extension() ? name.stem().string() : name.string());
    if (auto gone = owner::unix::removed_at(folder.get(), name.native()); !gone)
      return std::unexpected(not_removed(home, gone.error().message()));
  }
  // The listing takes ownership of the descriptor it is given, so it gets a duplicate and `folder`
  // stays open for the removals that follow.
  auto names = owner::unix::Folder(owner::Fd(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0))).entries();
  if (!names)
    return std::unexpected(not_removed(home, names.error().message()));
  for (const auto& entry : *names)
    if (temporary_sibling(entry.name, stems))
      if (auto gone = owner::unix::removed_at(folder.get(), entry.name); !gone)
        return std::unexpected(not_removed(home, gone.error().message()));
  folder.reset();
  // rmdir takes only an empty folder, so files from elsewhere survive. A folder that vanished in
  // the meantime counts as purged.
  if (::rmdir(home.path().c_str()) == 0 || errno == ENOENT)
    return fmt::format("Purged {}.", home.path().string());
  // POSIX allows either error for a folder that is not empty.
  if (errno == ENOTEMPTY || errno == EEXIST)
    return fmt::format("Purged Corvane's files from {}; the folder stays, as it holds files "
                       "Corvane did not write.",
                       home.path().string());
  return std::unexpected(not_removed(home, owner::IoError::last().message()));
}

std::expected<std::string, CliError> uninstall(const home::Home& home, const places::Places& places,
                                               bool purge) {
  // Refused before anything is undone: --purge on the user's own folder would take their files.
  if (purge && home::shared_with_user(home, places.home))
    return purged(home, places);
  auto service_line = service(home, places, Command::ServiceAction::Remove);
  if (!service_line)
    return std::unexpected(std::move(service_line.error()));
  auto report = unpair(home, places);
  if (!report)
    return std::unexpected(std::move(report.error()));
  std::string out = *service_line + "\n" + *report;
  if (purge) {
    auto line = purged(home, places);
    if (!line)
      return std::unexpected(std::move(line.error()));
    out += "\n" + *line;
  }
  if (auto line = library_line(); !line.empty())
    out += "\n" + line;
  out += "\nThe Claude Code and Codex sign-ins on this machine are left as they were.";
  return out;
}

} // namespace corvane::cli::server
