#pragma once

// A user's home on disk with the engines' folders, the runner's home, a repository and a
// runner program reachable on `PATH` under another name, and the built-in laws made for it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "guard/builtin/builtin.hpp"
#include "guard/laws/laws.hpp"
#include "json/json.hpp"
#include "places/places.hpp"
#include "scratch.hpp"

namespace laws_test {

namespace fs = std::filesystem;
namespace builtin = corvane::guard::builtin;
namespace laws = corvane::guard::laws;
namespace json = corvane::json;
using corvane::engine::Engine;

class Machine {
public:
  Machine() {
    for (const char* folder :
         {"me/.claude/projects", "me/.codex/sessions", "me/.corvane", "me/project/.git/hooks",
          "me/project/src", "me/project/tools", "me/opt", "bin", "path"})
      fs::create_directories(scratch_ / folder);
    touch("me/.bashrc");
    touch("me/.codex/auth.json");
    touch("me/.corvane/credential.json");
    std::ofstream(scratch_ / "bin/corvane-build") << "#!/bin/sh\n# the runner\n";
    fs::permissions(scratch_ / "bin/corvane-build", fs::perms::owner_all);
    fs::create_symlink(scratch_ / "bin/corvane-build", scratch_ / "path/cv");
    // The runner under other names off `PATH`: a link in the project, a copy in the home, and a
    // program of the same size that is not a copy.
    fs::create_symlink(scratch_ / "bin/corvane-build", scratch_ / "me/project/tools/cv");
    fs::copy_file(scratch_ / "bin/corvane-build", scratch_ / "me/opt/cv");
    std::ofstream(scratch_ / "me/opt/other") << "#!/bin/sh\n# the others\n";
    fs::create_symlink(scratch_ / "me/.codex", scratch_ / "me/project/codex-link");

    corvane::places::Places places;
    places.home = home();
    places.claude = home() / ".claude";
    places.claude_json = home() / ".claude.json";
    places.codex = home() / ".codex";
    base_ = builtin::Builtin::of(places, home() / ".corvane", scratch_ / "bin/corvane-build");

    const char* old = std::getenv("PATH");
    saved_path_ = old ? std::optional<std::string>(old) : std::nullopt;
    const std::string path = (scratch_ / "path").string() + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
  }
  ~Machine() {
    if (saved_path_)
      ::setenv("PATH", saved_path_->c_str(), 1);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  [[nodiscard]] fs::path home() const { return scratch_ / "me"; }
  [[nodiscard]] fs::path project() const { return home() / "project"; }
  [[nodiscard]] const fs::path& root() const { return scratch_.path(); }

  // The laws' copy for a call in the project folder.
  [[nodiscard]] builtin::Builtin in_project(bool read_only = false) const {
    builtin::Builtin copy = base_;
    copy.frame.folder = project();
    copy.read_only = read_only;
    return copy;
  }

  // The law that rules the call, "" for none, or the decision's word then the law.
  [[nodiscard]] std::string law(std::string_view tool, const json::Value& input,
                                Engine engine = Engine::ClaudeCode, bool read_only = false) const {
    const auto ruling = laws::rule(in_project(read_only), {}, engine, tool, input);
    return ruling.law;
  }
  [[nodiscard]] std::string shell(std::string_view line) const {
    return law("Bash", json::Value{{"command", std::string(line)}});
  }

  void touch(const std::string& rel) const { std::ofstream(scratch_ / rel) << ""; }

private:
  corvane::testing::Scratch scratch_;
  builtin::Builtin base_;
  std::optional<std::string> saved_path_;
};

} // namespace laws_test
