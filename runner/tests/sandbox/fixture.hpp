#pragma once

// One user's home and project on a fresh folder, with the places and runner home over it.

#include <filesystem>
#include <fstream>

#include "home/home.hpp"
#include "places/places.hpp"
#include "scratch.hpp"

namespace corvane::sandbox::testing {

namespace fs = std::filesystem;

struct Fixture {
  corvane::testing::Scratch scratch;
  fs::path home = scratch / "home";
  fs::path project = home / "project";
  fs::path runner = home / ".corvane";
  places::Places places;

  Fixture() {
    for (const auto& folder :
         {project, runner / "bin", runner / "packages", runner / "session-homes", home / ".nvm",
          home / ".claude", home / ".codex", home / ".ssh", home / ".config"})
      fs::create_directories(folder);
    std::ofstream(home / ".claude/.credentials.json") << "{}";
    std::ofstream(home / ".claude/settings.json") << "{}";
    std::ofstream(home / ".claude.json") << "{}";
    std::ofstream(home / ".ssh/id") << "secret";
    places.home = home;
    places.config = home / ".config";
    places.brew = {};
    places.claude = home / ".claude";
    places.claude_json = home / ".claude.json";
    places.codex = home / ".codex";
    places.agents = home / ".agents";
    places.own_program = runner / "bin/corvane";
    std::ofstream(runner / "bin/corvane") << "#!/bin/sh\n";
  }

  [[nodiscard]] home::Home runner_home() const { return *home::Home::resolve(runner); }
};

} // namespace corvane::sandbox::testing
