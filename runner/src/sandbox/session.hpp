#pragma once

// The private engine homes of driven sessions: a home the engine is pointed at, whose entries
// are links to the user's own engine folder or to the session's own state; the transcripts
// linked back into the user's folder, recorded so they can be checked and removed; and the
// seeding of a session that resumes or forks another.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "home/home.hpp"
#include "owner/owner.hpp"
#include "places/places.hpp"

namespace corvane::sandbox::session {

using Path = std::filesystem::path;
using Io = std::expected<void, owner::IoError>;

// Claude Code's project folder of a work folder inside a configuration folder.
[[nodiscard]] Path claude_project(const Path& config, const Path& work);

struct SessionHome {
  Path home;
  Path own;
  std::vector<Path> writable;
  engine::Engine engine = engine::Engine::ClaudeCode;

  [[nodiscard]] static std::optional<SessionHome> for_engine(const home::Home& runner,
                                                             engine::Engine engine,
                                                             std::string_view session,
                                                             const Path& work);
  [[nodiscard]] static std::optional<SessionHome>
  claude(const home::Home& runner, std::string_view session, const Path& work);
  [[nodiscard]] static std::pair<Path, Path> laid(const home::Home& runner,
                                                  std::string_view session, bool codex);
  [[nodiscard]] Path host_links() const { return home.parent_path() / "host-links.json"; }

  [[nodiscard]] Io linked_back(const places::Places& places) const;
  [[nodiscard]] std::expected<std::vector<Path>, owner::IoError> unsound_unlinked() const;
  [[nodiscard]] static Io unsound_unlinked_in(const home::Home& runner);
  [[nodiscard]] static std::expected<bool, owner::IoError> forgotten(const Path& session_folder);

  [[nodiscard]] Io prepared(const places::Places& places) const;
  [[nodiscard]] Io plugins_laid(const Path& user_claude) const;
  [[nodiscard]] Io seeded(const places::Places& places, const home::Home& runner,
                          std::string_view source, const Path& work) const;
  [[nodiscard]] Io begun() const;
  [[nodiscard]] static std::vector<Path> named(const Path& transcripts, engine::Engine engine,
                                               std::string_view id, const Path& work);
  [[nodiscard]] static std::vector<std::string_view> own_names(engine::Engine engine);

  // The user's and the session's transcript folders.
  [[nodiscard]] Path user_transcripts(const places::Places& places) const;
  [[nodiscard]] Path own_transcripts() const;
};

[[nodiscard]] std::expected<std::vector<std::string>, owner::IoError>
sessions_in(const Path& folder);
[[nodiscard]] Io record(const Path& path, const std::vector<Path>& links);
[[nodiscard]] std::vector<Path> recorded(const Path& path);
[[nodiscard]] std::expected<std::vector<std::string>, owner::IoError> names_in(const Path& folder);
[[nodiscard]] Io unlinked(const Path& folder);
[[nodiscard]] std::vector<Path> rollouts_of(const Path& transcripts, std::string_view id);

} // namespace corvane::sandbox::session
