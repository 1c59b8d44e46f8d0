#pragma once

// One user's home, project and runner home on a fresh folder, for the Claude Code adapter's
// tests, with the texts they print made independent of where the folder lies.

#include <filesystem>
#include <fstream>
#include <string>

#include "home/home.hpp"
#include "places/places.hpp"
#include "run/claude/launch.hpp"
#include "scratch.hpp"

namespace corvane::run::claude::testing {

namespace fs = std::filesystem;

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty())
    return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Room {
  corvane::testing::Scratch scratch;
  fs::path user = scratch / "home";
  fs::path project = user / "project";
  fs::path runner = user / ".corvane";
  places::Places places;

  Room() : Room(std::filesystem::temp_directory_path()) {}
  explicit Room(const fs::path& base) : scratch(base) {
    for (const auto& folder :
         {project, runner / "packages/claude/corvane", runner / "session-homes", user / ".claude",
          user / ".codex", user / ".ssh", user / ".config"})
      fs::create_directories(folder);
    std::ofstream(user / ".claude.json") << "{}";
    places.home = user;
    places.config = user / ".config";
    places.claude = user / ".claude";
    places.claude_json = user / ".claude.json";
    places.codex = user / ".codex";
    places.agents = user / ".agents";
  }

  [[nodiscard]] home::Home home() const { return *home::Home::resolve(runner); }

  // The text with the room's folder as "<root>" and the runner socket as "<socket>".
  [[nodiscard]] std::string shown(std::string text) const {
    text = replaced(std::move(text), runner_socket(home()).string(), "<socket>");
    return replaced(std::move(text), scratch.path().string(), "<root>");
  }
};

} // namespace corvane::run::claude::testing
