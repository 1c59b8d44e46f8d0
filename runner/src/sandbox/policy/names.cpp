/*
 * Turns the fixed tables of names into lists of places and answers whether a path or folder bears
 * a protected or repository name. The lists start from the user's home, the engine folders and the
 * runner home: the unreadable places are built first, and the unchangeable ones extend them. The
 * builders keep duplicates and given spellings; the spelling functions then add each place's real
 * path and drop repeats, either in first-seen order or sorted. One engine's own state is gathered
 * apart, with the session home's places when the session belongs to that engine.
 */
#include "sandbox/policy/names.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ranges>

#include "places/places.hpp"
#include "text/text.hpp"

namespace corvane::sandbox::policy {

// The array size must follow the list when a name is added or dropped. Too many names do not
// compile, but too few leave empty views at the end, and the home joined with an empty name is the
// home itself, which would then count as a secret place.
const std::array<std::string_view, 22> secret_places = {
    ".ssh",
    ".aws",
    ".gnupg",
    ".config",
    ".netrc",
    ".git-credentials",
    ".docker",
    ".kube",
    ".npmrc",
    ".pgpass",
    ".pypirc",
    ".cargo/credentials",
    ".cargo/credentials.toml",
    ".azure",
    ".vault-token",
    ".terraform.d",
    ".bash_history",
    ".zsh_history",
    ".python_history",
    ".psql_history",
    ".mozilla",
    ".local/share/keyrings",
};

const std::array<std::string_view, 13> tool_places = {
    ".nvm",
    ".local/bin",
    ".local/share/claude",
    ".cargo/bin",
    ".cargo/registry",
    ".cargo/git",
    ".rustup",
    ".bun",
    ".deno",
    ".volta",
    ".pyenv",
    ".asdf",
    "go/pkg/mod",
};

const std::array<std::string_view, 3> repository_markers = {"HEAD", "objects", "refs"};

const std::array<std::string_view, 22> engine_config_names = {"settings.json",
                                                              "settings.local.json",
                                                              "CLAUDE.md",
                                                              "plugins",
                                                              "commands",
                                                              "agents",
                                                              "skills",
                                                              "hooks",
                                                              "output-styles",
                                                              "rules",
                                                              "statusline.sh",
                                                              "config.toml",
                                                              "hooks.json",
                                                              "AGENTS.md",
                                                              "AGENTS.override.md",
                                                              "prompts",
                                                              "managed_config.toml",
                                                              "requirements.toml",
                                                              "memories",
                                                              "themes",
                                                              "workflows",
                                                              "scripts"};

const std::array<std::string_view, 11> git_control_names = {
    "HEAD",      "config", "config.worktree", "hooks",  "objects", "refs", "packed-refs",
    "commondir", "info",   "worktrees",       "modules"};

namespace {

constexpr std::array<std::string_view, 3> home_persistence = {".npm", ".npm-global",
                                                              "Library/LaunchAgents"};
constexpr std::array<std::string_view, 3> config_persistence = {"git", "autostart", "systemd/user"};
// These become the engine's `accounts`, which a run gets to write, while the state names below
// only tell a scan what belongs to the engine.
constexpr std::array<std::string_view, 4> codex_accounts = {"auth.json", "installation_id",
                                                            "models_cache.json", "version.json"};
constexpr std::array<std::string_view, 13> claude_state = {
    "projects", ".claude.json", "sessions",       "todos",       "statsig",
    "debug",    "file-history", "paste-cache",    "image-cache", "telemetry",
    "cache",    "session-env",  "shell-snapshots"};
constexpr std::array<std::string_view, 7> codex_state = {
    "sessions", "state", "thread-writer-locks", "log", "cache", "shell_snapshots", ".tmp"};

template <std::size_t N>
void joined(std::vector<Path>& out, const Path& base,
            const std::array<std::string_view, N>& names) {
  for (auto name : names)
    out.push_back(base / name);
}

// The real spelling, without the trailing separator `settled` gives an existing place.
Path realised(const Path& path) {
  // A path ending in a separator has an empty file name, so "/a/b/" becomes "/a/b". The root has
  // no relative part and stays "/", as its parent is itself.
  Path real = places::settled(path);
  if (!real.has_filename() && real.has_relative_path())
    real = real.parent_path();
  return real;
}

} // namespace

// A one-piece name matches on the last component alone. A name such as ".config/lefthook.yml" is
// split at its slash and needs both halves, so "/w/.config/lefthook.yml" matches its entry through
// `before`; a missing `before` can match only one-piece names. A missing `last` matches nothing.
bool ends_protected(const std::optional<std::string>& last,
                    const std::optional<std::string>& before) {
  // (folded component before, folded last component); the first empty for one-piece names.
  static const auto folded = [] {
    // The table is folded on the first call and kept in a static, whose initialisation C++ makes
    // safe between threads.
    std::vector<std::pair<std::string, std::string>> out;
    for (auto name : protected_names) {
      auto slash = name.find('/');
      if (slash == std::string_view::npos)
        out.emplace_back(std::string(), canonical_fold(name));
      else
        out.emplace_back(canonical_fold(name.substr(0, slash)),
                         canonical_fold(name.substr(slash + 1)));
    }
    return out;
  }();
  if (!last)
    return false;
  return std::ranges::any_of(folded, [&](const auto& entry) {
    return entry.second == *last && (entry.first.empty() || (before && *before == entry.first));
  });
}

bool is_protected(const Path& path) {
  std::vector<std::string> components;
  // Iterating a path yields the root as "/" and a trailing separator as an empty part. Both are
  // left out, so "/w/.git/" ends in ".git" just as "/w/.git" does.
  for (const auto& part : path)
    if (!part.empty() && part != "/")
      components.push_back(part.native());
  // `back` counts from the end: 1 is the last component, 2 the one before it. A path too short, a
  // dot step or a name that is not UTF-8 gives none. The path is not resolved, so links and ".."
  // are not followed here.
  auto named = [&](std::size_t back) -> std::optional<std::string> {
    if (components.size() < back)
      return std::nullopt;
    const auto& step = components[components.size() - back];
    if (step == "." || step == "..")
      return std::nullopt;
    return folded_name(step);
  };
  return ends_protected(named(1), named(2));
}

// A folder that `list` cannot read counts as no repository. Markers are compared folded, so
// "head", "Objects" and "refs" together make one, and only the names count, not whether each entry
// is a file or a folder.
bool is_repository(const Path& folder,
                   const std::function<std::optional<std::vector<Path>>(const Path&)>& list) {
  auto entries = list(folder);
  if (!entries)
    return false;
  return std::ranges::all_of(repository_markers, [&](std::string_view marker) {
    return std::ranges::any_of(
        *entries, [&](const Path& entry) { return same_name(entry.filename().native(), marker); });
  });
}

Path claude_project(const Path& config, const Path& work) {
  const std::string lossy = text::lossy_utf8(work.native());
  std::string mapped;
  for (std::size_t at = 0; at < lossy.size();) {
    // One character gives one "-", however many bytes it takes: "/home/é.x" becomes "-home---x",
    // with dashes for the slash, the "é" and the dot. ASCII letters and digits stay. Stepping by
    // at least one byte keeps the loop moving even if a decoded length is zero.
    const auto scalar = text::decode_at(lossy, at);
    const char c = lossy[at];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    mapped.push_back(plain ? c : '-');
    at += std::max<std::size_t>(scalar.length, 1);
  }
  return config / "projects" / mapped;
}

std::vector<Path> unreachable_places(const places::Places& places, const Path& extra) {
  std::vector<Path> out{places.claude, places.claude_json, places.codex, places.agents, extra};
  joined(out, places.home, secret_places);
  return out;
}

// Starts from the unreadable places, with the runner home as their extra one, so whatever may not
// be read may not be changed either. `extra` is added as given; callers pass the folders of
// programs. Repeats, such as the runner home itself, are left for the spelling functions to drop.
std::vector<Path> guarded_places(const places::Places& places, const Path& runner_home,
                                 std::span<const Path> extra) {
  auto out = unreachable_places(places, runner_home);
  joined(out, places.home, tool_places);
  joined(out, places.home, home_persistence);
  joined(out, places.config, config_persistence);
  // The names a shell, git or an editor loads from the top of the home: a link to one of them
  // from a written folder (a dotfiles repository) must not let a box change it.
  for (auto name : protected_names)
    if (name.find('/') == std::string_view::npos)
      out.push_back(places.home / name);
  // Only prefixes that exist are listed; `stat` follows links, so a link that leads nowhere is
  // left out.
  for (const auto& prefix : places.brew) {
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0)
      out.push_back(prefix);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  if (places.own_program && places.own_program->has_parent_path()) {
    const Path folder = places.own_program->parent_path();
    out.push_back(folder);
    std::error_code error;
    // The program's folder is listed as given and, when it resolves, by its real path as well,
    // since a link in it gives the same folder two names.
    auto real = std::filesystem::canonical(folder, error);
    if (!error)
      out.push_back(real);
  }
  if (places.appimage)
    out.push_back(*places.appimage);
  // These two are named apart from the home that holds them. When a run writes somewhere inside
  // the home, `Policy::for_run` turns the home into a scan, and these entries stay plainly
  // guarded.
  out.push_back(runner_home / "command.json");
  out.push_back(runner_home / "bin");
  out.push_back(runner_home);
  return out;
}

// The order matters to callers that put the places in a list of their own, so repeats are found by
// a search through what was added, not by sorting. A place already in its real spelling appears
// once.
std::vector<Path> each_spelling(std::span<const Path> places) {
  std::vector<Path> out;
  const auto add = [&](Path path) {
    const bool seen = std::ranges::any_of(
        out, [&](const Path& p) { return text::compare_paths(p.native(), path.native()) == 0; });
    if (!seen)
      out.push_back(std::move(path));
  };
  for (const auto& place : places) {
    add(place);
    add(realised(place));
  }
  return out;
}

std::vector<Path> sorted_paths(std::vector<Path> paths) {
  const auto less = [](const Path& a, const Path& b) {
    return text::compare_paths(a.native(), b.native()) < 0;
  };
  const auto same = [](const Path& a, const Path& b) {
    return text::compare_paths(a.native(), b.native()) == 0;
  };
  // `std::unique` drops only neighbours, so the sort must come first and both must use the same
  // comparison.
  std::ranges::sort(paths, less);
  paths.erase(std::unique(paths.begin(), paths.end(), same), paths.end());
  return paths;
}

std::vector<Path> every_spelling(std::span<const Path> places) {
  std::vector<Path> out;
  for (const auto& place : places) {
    out.push_back(place);
    out.push_back(realised(place));
  }
  return sorted_paths(std::move(out));
}

// For `Corvane` the result is empty, even when a session is given. For the others a session of
// another engine is ignored: its folders do not appear in `made` or `session`. With a matching
// session, each of its places is to be made as a folder, and the first of its two folders becomes
// `session`.
OwnState own(engine::Engine engine, const places::Places& places, const SessionPlaces* session) {
  OwnState out;
  const bool ours = session && session->engine == engine;
  switch (engine) {
  case engine::Engine::ClaudeCode:
    out.folder = places.claude;
    out.beside = {places.claude_json};
    out.accounts = {places.claude / ".credentials.json"};
    joined(out.state, places.claude, claude_state);
    break;
  case engine::Engine::Codex:
    out.folder = places.codex;
    out.beside = {places.agents};
    joined(out.accounts, places.codex, codex_accounts);
    joined(out.state, places.codex, codex_state);
    break;
  case engine::Engine::Corvane:
    return out;
  }
  if (ours) {
    for (const auto& place : session->places)
      out.made.push_back({Made::Kind::Folder, place});
    out.session = session->folders[0];
  }
  // This file is listed to be made with or without a session. It is also one of the account files,
  // so in a run it is written as well.
  if (engine == engine::Engine::Codex)
    out.made.push_back({Made::Kind::File, places.codex / "installation_id"});
  return out;
}

} // namespace corvane::sandbox::policy
