#pragma once

// A user's folders inside a scratch folder, with no Codex installed and a program of this
// runner for the hooks to name.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "places/places.hpp"

namespace corvane::package {

inline places::Places machine_places(const std::filesystem::path& root) {
  places::Places places;
  places.home = root / "user";
  places.codex = root / "user/.codex";
  places.agents = root / "user/.agents";
  places.claude = root / "user/.claude";
  // No Codex here: the override names a program that is not there.
  places.programs[engine::Engine::Codex] = root / "no-codex";
  std::filesystem::create_directories(places.home);
  const std::filesystem::path program = root / "app/corvane";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  places.own_program = program;
  return places;
}

} // namespace corvane::package
