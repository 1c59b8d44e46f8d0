/*
 * Gathers one line per file that shapes what Codex loads, then hashes the whole text into a seal.
 * The program, agents and skills enter by size and modification time, the configuration files by a
 * hash of their bytes. A configuration file that is missing still gets its line, with a mark for
 * its digest, so its later appearance changes the seal.
 */
#include "run/codex/seal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "digest/digest.hpp"

namespace corvane::run::codex {

namespace {

using Path = std::filesystem::path;

// Size and modification time, following links; a mark when there is nothing to read.
std::string stamp(const Path& path) {
  struct stat found {};
  if (::stat(path.c_str(), &found) != 0)
    return "none";
  return fmt::format("{} {}.{:09}", static_cast<long long>(found.st_size),
                     static_cast<long long>(found.st_mtim.tv_sec),
                     static_cast<long>(found.st_mtim.tv_nsec));
}

std::string content_digest(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "unreadable";
  digest::Sha256 hash;
  std::vector<char> buffer(65536);
  // A 70000-byte file takes two rounds, 65536 then 4464 bytes: the short read ends the loop, yet
  // its bytes are hashed first, by `gcount`.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end sets the fail bit too, so only the bad bit tells a read error.
  if (in.bad())
    return "unreadable";
  auto bytes = hash.finish();
  return digest::hex(bytes);
}

// Every entry below the folder, links not followed, in path order; none when it is missing.
std::vector<Path> entries_below(const Path& folder, bool deep) {
  std::vector<Path> found;
  std::error_code error;
  if (deep) {
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
      found.push_back(it->path());
  } else {
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
      found.push_back(it->path());
  }
  // Directory iteration has no fixed order; unsorted, the seal could change while no file did.
  std::sort(found.begin(), found.end());
  return found;
}

} // namespace

std::string sealed_text(const Path& program, const places::Places& places, const Path& folder) {
  std::string text;
  auto line = [&](std::string_view kind, const Path& path, const std::string& what) {
    text += fmt::format("{} {} {}\n", kind, what, path.native());
  };
  line("program", program, stamp(program));
  std::vector<Path> digested{places.codex / "hooks.json", places.codex / "config.toml",
                             "/etc/codex/config.toml", "/etc/codex/managed_config.toml",
                             "/etc/codex/requirements.toml"};
  // Climbs to the root: `/a/b` adds the files under `/a/b`, `/a` and `/`. The root is its own
  // parent and a relative path ends empty; either stops the loop after its own file is added.
  for (Path at = folder;; at = at.parent_path()) {
    digested.push_back(at / ".codex" / "config.toml");
    if (at == at.parent_path() || at.empty())
      break;
  }
  for (const auto& path : digested)
    line("digest", path, content_digest(path));
  for (const auto& entry : entries_below(places.codex / "agents", true))
    line("agent", entry, stamp(entry));
  for (const auto& entry : entries_below(places.agents / "skills", false))
    line("skill", entry / "SKILL.md", stamp(entry / "SKILL.md"));
  return text;
}

std::string seal(const Path& program, const places::Places& places, const Path& folder) {
  return digest::sha256(sealed_text(program, places, folder));
}

} // namespace corvane::run::codex
