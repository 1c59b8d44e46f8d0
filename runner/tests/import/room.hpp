/*
 * Sets up a temporary user for import tests: the paths it fills in lie under one scratch folder,
 * and the runner home is resolved beside them. The constructor sets the paths and makes some of
 * the folders; the helpers then put skills, agents and state text where those paths point, sharing
 * one write function.
 */
#pragma once

// A scratch user with a Claude Code folder, and the runner home beside it.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "home/home.hpp"
#include "places/places.hpp"
#include "scratch.hpp"

namespace corvane::testing {

struct ImportRoom {
  Scratch scratch;
  std::filesystem::path user = scratch / "user";
  places::Places places;
  // Members are built in declared order, so scratch and user must stand above home. The
  // dereference needs resolve to succeed.
  home::Home home = *home::Home::resolve(user / ".corvane");

  // The .config and .agents folders and .claude.json are named here but not created.
  ImportRoom() {
    places.home = user;
    places.config = user / ".config";
    places.claude = user / ".claude";
    places.claude_json = user / ".claude.json";
    places.codex = user / ".codex";
    places.agents = user / ".agents";
    std::filesystem::create_directories(places.claude / "skills");
    std::filesystem::create_directories(places.claude / "agents");
    std::filesystem::create_directories(places.codex);
  }

  static void write(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path skill(std::string_view folder, std::string_view text) const {
    auto file = places.claude / "skills" / folder / "SKILL.md";
    write(file, text);
    return file;
  }
  std::filesystem::path agent(std::string_view name, std::string_view text) const {
    auto file = places.claude / "agents" / name;
    write(file, text);
    return file;
  }
  void state(std::string_view text) const { write(places.claude_json, text); }
};

// front("a", "b") gives the lines ---, name: a, description: b, --- and Body; the values go in
// unquoted.
inline std::string front(std::string_view name, std::string_view description,
                         std::string_view body = "Body") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\n" + std::string(body) + "\n";
}

} // namespace corvane::testing
