// Project root rules: a root is never the whole disk, the user's home or a folder above it,
// and never holds or lies in a place the runner keeps from every run, under any name the
// file system gives it (links, second mounts of one device, bind mounts).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "harness/within.hpp"
#include "owner/unix.hpp"
#include "places/places.hpp"
#include "sandbox/policy.hpp"
#include "text/text.hpp"
#include "trust/grants.hpp"
#include "trust/shown.hpp"

namespace corvane::trust::grants {

namespace {

using owner::unix::Identity;
using owner::unix::place_identity;

// The path lies at or below the prefix, whole components compared.
bool starts(const Path& path, const Path& prefix) {
  return harness::at_or_below(path, prefix);
}

// The prefix joined with the part of `path` after `point`; the prefix itself when nothing is
// left.
Path rebased(const Path& prefix, const Path& path, const Path& point) {
  // With prefix /data, path /mnt/a/b and point /mnt the rest is a/b and the result /data/a/b. For
  // equal paths the rest is ".", which would add a needless component.
  Path rest = path.lexically_relative(point);
  if (rest.empty() || rest == ".")
    return prefix;
  return prefix / rest;
}

// The identities of the path and each of its ancestors, leaving out those that cannot be read.
std::vector<Identity> ancestry_of(const Path& path) {
  std::vector<Identity> out;
  // Climbs by name: /a/b gives /a/b, /a and /, and stops there because the root is its own parent.
  for (Path at = path;; at = at.parent_path()) {
    if (auto identity = place_identity(at))
      out.push_back(*identity);
    if (at == at.parent_path() || at.empty())
      break;
  }
  return out;
}

// True when the path or one of its ancestors is the same object as one of `identities`, whatever
// name leads to it. A step whose identity cannot be read is passed over, not taken as a match.
bool meets(const Path& path, const std::vector<Identity>& identities) {
  for (Path at = path;; at = at.parent_path()) {
    if (auto identity = place_identity(at);
        identity && std::find(identities.begin(), identities.end(), *identity) != identities.end())
      return true;
    if (at == at.parent_path() || at.empty())
      return false;
  }
}

// An unreadable table becomes empty text, which mounts_of turns into no mounts; root_of then
// compares by path and identity alone.
std::string read_mountinfo() {
  auto bytes = read_bounded("/proc/self/mountinfo", 16 * 1024 * 1024);
  if (!bytes || !*bytes)
    return {};
  return std::move(**bytes);
}

// If the program's file has been removed while it runs, Linux adds " (deleted)" to the link's
// text; the parent folder taken here stays the same.
std::optional<Path> program_folder() {
  std::error_code ec;
  Path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty())
    return std::nullopt;
  return program.parent_path();
}

} // namespace

// Asks whether the held folder contains `place`, first by settled name, then by climbing from
// `place` and comparing identities. The climb finds the folder under names that the path's text
// does not reveal, such as a bind mount. Without an identity the names alone decide.
bool Held::within(const Path& place) const {
  if (starts(places::settled(place), folder))
    return true;
  if (!identity)
    return false;
  for (Path at = place;; at = at.parent_path()) {
    if (auto found = place_identity(at); found && *found == *identity)
      return true;
    if (at == at.parent_path() || at.empty())
      return false;
  }
}

// The mount table writes a blank in a path as \040, and 0 * 64 + 4 * 8 + 0 = 32 restores it. A
// backslash without three octal digits after it, or with a value above 255 such as \777 = 511,
// stays as it is.
std::string unescaped(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 255) {
        out += static_cast<char>(value);
        // The loop's own step adds the fourth character.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return text::lossy_utf8(out);
}

// Takes the third, fourth and fifth fields of each line: device, root within the device, and mount
// point. The line "36 35 98:0 /sub /mnt rw" gives 98:0, /sub and /mnt. Lines with fewer than five
// fields are skipped.
std::vector<Mount> mounts_of(std::string_view text) {
  std::vector<Mount> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<std::string_view> fields;
    while (fields.size() < 5) {
      auto blank = line.find(' ');
      fields.push_back(line.substr(0, blank));
      if (blank == std::string_view::npos)
        break;
      line = line.substr(blank + 1);
    }
    if (fields.size() < 5)
      continue;
    out.push_back({std::string(fields[2]), Path(unescaped(fields[3])), Path(unescaped(fields[4]))});
  }
  return out;
}

std::expected<std::vector<Path>, std::string> guarded(const places::Places& places,
                                                      const home::Home& home) {
  std::vector<Path> kept = {
      places.claude,
      places.claude_json,
      places.codex,
      places.agents,
      places.home / ".npm",
      places.home / ".npm-global",
      places.config / "git",
      places.config / "autostart",
      places.config / "systemd/user",
      home.path() / "command.json",
      home.path() / "bin",
      home.path(),
  };
  // A prefix whose identity cannot be read is left out.
  for (const auto& prefix : places.brew)
    if (place_identity(prefix))
      kept.push_back(prefix);
  auto program = program_folder();
  // An error rather than a shorter list: root_of answers it with KeptUnknown, so no root is
  // accepted while a kept place is unknown.
  if (!program)
    return std::unexpected(std::string("the running program's folder cannot be read"));
  kept.push_back(*program);
  if (places.own_program)
    kept.push_back(places.own_program->parent_path());
  if (places.appimage)
    kept.push_back(places.appimage->parent_path());
  // A place the user's places leave unnamed holds nothing; an empty path would hold everything.
  std::erase_if(kept, [](const Path& place) { return !place.is_absolute(); });
  return sandbox::policy::each_spelling(kept);
}

// Compares the folder with the home and the kept places by path, by identity, and by the other
// names the mount table gives the same files. The tests for width come first, so a folder that
// holds both the home and a kept place is reported as TooWide.
std::expected<Path, TrustError> root_of(const Path& folder, const places::Places& places,
                                        const home::Home& home, std::string_view mountinfo) {
  std::error_code ec;
  Path canonical = std::filesystem::canonical(folder, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec))
    return std::unexpected(TrustError(TrustError::Kind::NotFolder, shown_path(folder)));
  Held held{canonical, place_identity(canonical), ancestry_of(canonical)};
  auto mounts = mounts_of(mountinfo);

  // Other names of the folder or of parts of it. Say one device is mounted whole at / and its
  // /home/u again at /srv: for the folder /srv/p, `inner` is /home/u/p, and the mount at / gives
  // the spelling /home/u/p.
  std::vector<Path> spellings;
  for (const auto& mount : mounts) {
    Path inner;
    // A mount inside the folder counts with its whole root, one above it only with the part that
    // leads to the folder.
    if (starts(mount.point, canonical))
      inner = mount.root;
    else if (starts(canonical, mount.point))
      inner = rebased(mount.root, canonical, mount.point);
    else
      continue;
    for (const auto& other : mounts) {
      if (&other == &mount || other.device != mount.device)
        continue;
      if (starts(inner, other.root))
        spellings.push_back(rebased(other.point, inner, other.root));
      else if (starts(other.root, inner))
        spellings.push_back(other.point);
    }
  }
  // Identities of the mount points at or below the folder. A place that climbs to one of them lies
  // inside the folder, even when its path names another mount.
  std::vector<Identity> inner_points;
  for (const auto& mount : mounts)
    if (starts(mount.point, canonical))
      if (auto identity = place_identity(mount.point))
        inner_points.push_back(*identity);

  auto too_wide = [&] {
    return std::unexpected(TrustError(TrustError::Kind::TooWide, shown_path(canonical)));
  };
  if (canonical == canonical.root_path())
    return too_wide();
  for (const auto& spelling : places.spellings(places.home))
    if (held.within(spelling))
      return too_wide();
  if (meets(places.home, inner_points))
    return too_wide();
  Path real_home = places::settled(places.home);
  // Tested one way only: a folder that holds the home is refused, while a project inside the home
  // must pass.
  for (const auto& spelling : spellings)
    if (starts(real_home, spelling))
      return too_wide();

  auto kept = guarded(places, home);
  if (!kept)
    return std::unexpected(TrustError(TrustError::Kind::KeptUnknown, kept.error()));
  auto holds_kept = [&] {
    return std::unexpected(TrustError(TrustError::Kind::HoldsKept, shown_path(canonical)));
  };
  for (const auto& place : *kept) {
    Path real = places::settled(place);
    for (const auto& spelling : places.spellings(real)) {
      // A kept place is refused both ways: `within` finds a folder that holds it, the second test
      // a folder that lies in it.
      if (held.within(spelling) || starts(canonical, places::settled(spelling)))
        return holds_kept();
      // The same second case by identity: the folder or one of its ancestors is the kept place
      // under another name.
      if (auto identity = place_identity(spelling);
          identity &&
          std::find(held.ancestry.begin(), held.ancestry.end(), *identity) != held.ancestry.end())
        return holds_kept();
    }
    if (meets(real, inner_points))
      return holds_kept();
    for (const auto& spelling : spellings)
      if (starts(spelling, real) || starts(real, spelling))
        return holds_kept();
  }
  return canonical;
}

std::expected<Path, TrustError> root_of(const Path& folder, const places::Places& places,
                                        const home::Home& home) {
  return root_of(folder, places, home, read_mountinfo());
}

// Removes from `roots` those that fail the rules now and returns one error for each, in their
// order. The mount table is read once, so all roots are judged against the same text. A root that
// passes keeps its stored path.
std::vector<TrustError> Grants::roots_held_apart(const places::Places& places,
                                                 const home::Home& home) {
  std::string mountinfo = read_mountinfo();
  std::vector<TrustError> refused;
  for (auto it = roots.begin(); it != roots.end();) {
    auto checked = root_of(*it, places, home, mountinfo);
    if (checked) {
      ++it;
      continue;
    }
    refused.push_back(std::move(checked.error()));
    // erase returns the root after the removed one, so the iterator must not also be advanced.
    it = roots.erase(it);
  }
  return refused;
}

} // namespace corvane::trust::grants
