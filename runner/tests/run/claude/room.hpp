#pragma once

// One user's home, project and runner home on a fresh folder, for the Claude Code adapter's
// tests, with the texts they print made independent of where the folder lies.

#include <filesystem>
#include <fstream>
#include <sstream>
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

inline const fs::path tests_folder = fs::path(CORVANE_TEST_DATA) / "..";
inline const fs::path claude_program =
    tests_folder / "e2e/engines/node_modules/@anthropic-ai/claude-code-linux-x64/claude";

// A word as the shell reads it back whole.
inline std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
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
