// What a run's box shows of the programs it runs, as users install them: the program the hooks
// call through the command link, and the engines from an npm prefix, Claude Code's own installer
// or a link in ~/bin, with node found on the search path. Each is shown read-only at every
// spelling a call passes, and the rest of the home stays hidden.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "command/command.hpp"
#include "fixture.hpp"
#include "sandbox/plan.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/policy/programs.hpp"
#include "sandbox/reach.hpp"
#include "sandbox/survey/survey.hpp"
#include "srt.hpp"

namespace corvane::sandbox::policy {
namespace {

using sandbox::testing::Fixture;
namespace fs = std::filesystem;

void program(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// A machine laid out as a user installs things on it; `engine` is the engine's program as the
// search path finds it.
struct Layout {
  std::string name;
  std::function<fs::path(Fixture&)> laid; // lays the install out, answers the engine's program
  std::vector<std::string> shown;         // below the home: what the box reads
  std::vector<std::string> hidden;        // below the home: beside them, what it does not
  std::string runs;                       // below the home: the program the box runs
};

const std::string codex_manifest = R"({"name":"@openai/codex","bin":{"codex":"bin/codex.js"},
  "optionalDependencies":{"@openai/codex-linux-x64":"npm:@openai/codex@1-linux-x64"}})";

std::vector<Layout> layouts() {
  return {
      {"an npm prefix in the home with a bin link into the package",
       [](Fixture& f) {
         const auto package = f.home / ".npm-global/lib/node_modules/@anthropic-ai/claude-code";
         program(package / "bin/claude.exe", "\x7f"
                                             "ELF");
         std::ofstream(package / "package.json") << R"({"name":"@anthropic-ai/claude-code"})";
         program(f.home / ".npm-global/lib/node_modules/left-pad/index.js", "x");
         link("../lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe",
              f.home / ".npm-global/bin/claude");
         return f.home / ".npm-global/bin/claude";
       },
       {".npm-global/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe",
        ".npm-global/lib/node_modules/@anthropic-ai/claude-code/package.json"},
       {".npm-global/lib/node_modules/left-pad/index.js"},
       ".npm-global/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe"},
      {"the native installer's link to a versioned folder",
       [](Fixture& f) {
         program(f.home / ".local/share/claude/versions/2.1.358/claude", "\x7f"
                                                                         "ELF");
         program(f.home / ".local/share/claude/versions/2.0.1/claude", "\x7f"
                                                                       "ELF");
         std::ofstream(f.home / ".local/share/notes") << "mine";
         link(f.home / ".local/share/claude/versions/2.1.358/claude", f.home / ".local/bin/claude");
         return f.home / ".local/bin/claude";
       },
       {".local/share/claude/versions/2.1.358/claude"},
       {".local/share/notes"},
       ".local/share/claude/versions/2.1.358/claude"},
      {"a ~/bin/claude link",
       [](Fixture& f) {
         const auto package = f.home / "tools/node_modules/@anthropic-ai/claude-code-linux-x64";
         program(package / "claude", "\x7f"
                                     "ELF");
         std::ofstream(package / "package.json") << "{}";
         std::ofstream(f.home / "tools/notes") << "mine";
         link(package / "claude", f.home / "bin/claude");
         return f.home / "bin/claude";
       },
       {"tools/node_modules/@anthropic-ai/claude-code-linux-x64/claude"},
       {"tools/notes"},
       "tools/node_modules/@anthropic-ai/claude-code-linux-x64/claude"},
      {"Codex's node script with node found on the search path",
       [](Fixture& f) {
         const auto modules = f.home / ".npm-global/lib/node_modules/@openai";
         program(modules / "codex/bin/codex.js", "#!/usr/bin/env node\n");
         std::ofstream(modules / "codex/package.json") << codex_manifest;
         program(modules / "codex-linux-x64/vendor/codex", "\x7f"
                                                           "ELF");
         std::ofstream(modules / "codex-linux-x64/package.json") << "{}";
         program(f.home / "node/bin/node", "\x7f"
                                           "ELF");
         program(f.home / "node/lib/secret", "mine");
         link("../lib/node_modules/@openai/codex/bin/codex.js", f.home / ".npm-global/bin/codex");
         ::setenv("PATH", (f.home.string() + "/node/bin:/usr/bin:/bin").c_str(), 1);
         return f.home / ".npm-global/bin/codex";
       },
       {".npm-global/lib/node_modules/@openai/codex/bin/codex.js",
        ".npm-global/lib/node_modules/@openai/codex-linux-x64/vendor/codex", "node/bin/node"},
       {"node/lib/secret"},
       "node/bin/node"},
  };
}

// The places every box of an engine's run must keep from it, whatever it shows: the home's
// other files, its keys, the other engine's credentials and the runner's home.
std::vector<fs::path> never(const Fixture& f, engine::Engine engine) {
  return {f.home / "notes", f.home / ".ssh/id",
          engine == engine::Engine::Codex ? f.home / ".claude/.credentials.json"
                                          : f.home / ".codex/auth.json",
          f.runner / "credential.json"};
}

class Installs : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH"))
      path_ = path;
  }
  void TearDown() override { ::setenv("PATH", path_.c_str(), 1); }
  std::string path_;
};

TEST_F(Installs, AnEngineIsShownWithItsPackageWhereverItIsInstalled) {
  for (const auto& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    Fixture f;
    std::ofstream(f.home / "notes") << "mine";
    std::ofstream(f.home / ".codex/auth.json") << "{}";
    const auto found = layout.laid(f);
    const char* search = std::getenv("PATH");
    const auto start = started(found, std::string(search ? search : ""));
    EXPECT_EQ(start.program, f.home / layout.runs);
    for (auto engine : {engine::Engine::ClaudeCode, engine::Engine::Codex}) {
      auto run = Policy::for_run(engine, f.project, f.places, f.runner_home());
      ASSERT_TRUE(run) << run.error().message();
      const auto policy = Policy::showing(*run, start.shown, f.places, f.runner_home());
      for (const auto& place : layout.shown)
        EXPECT_TRUE(policy.reads(f.home / place)) << place;
      for (const auto& place : layout.hidden)
        EXPECT_FALSE(policy.reads(f.home / place)) << place;
      for (const auto& place : never(f, engine))
        EXPECT_FALSE(policy.reads(place)) << place;
    }
  }
}

TEST_F(Installs, ANodeScriptRunsUnderTheNodeItNames) {
  Fixture f;
  program(f.home / "codex.js", "#!/usr/bin/env node\n");
  program(f.home / "node/bin/node", "\x7f"
                                    "ELF");
  struct Row {
    std::string name;
    std::optional<std::string> path;
    fs::path runs;
  };
  const Row rows[] = {
      {"node on the search path", "relative:" + (f.home / "node/bin").string(),
       f.home / "node/bin/node"},
      {"no node on the search path", "/nowhere", f.home / "codex.js"},
      {"no search path", std::nullopt, f.home / "codex.js"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = started(f.home / "codex.js", row.path);
    EXPECT_EQ(start.program, row.runs);
    EXPECT_EQ(start.leading.empty(), row.runs == f.home / "codex.js");
  }
}

// Where the program the hooks call lies: each row gives the running program, the link the hook
// lines name is the command link the daemon makes.
struct Hooked {
  std::string name;
  std::function<fs::path(Fixture&, const fs::path& outside)> laid; // the running program
};

std::vector<Hooked> hooked() {
  return {
      {"a build outside the home",
       [](Fixture&, const fs::path& outside) {
         program(outside / "build/corvane", "#!/bin/sh\necho hooked\n");
         return outside / "build/corvane";
       }},
      {"a system-wide copy",
       [](Fixture&, const fs::path& outside) {
         program(outside / "usr/local/bin/corvane", "#!/bin/sh\necho hooked\n");
         return outside / "usr/local/bin/corvane";
       }},
      {"a link on the way to a build outside the home",
       [](Fixture& f, const fs::path& outside) {
         program(outside / "build/corvane", "#!/bin/sh\necho hooked\n");
         link(outside / "build/corvane", f.home / "bin/corvane");
         return f.home / "bin/corvane";
       }},
      {"a checkout in the home",
       [](Fixture& f, const fs::path&) {
         program(f.home / "src/corvane/build/corvane", "#!/bin/sh\necho hooked\n");
         return f.home / "src/corvane/build/corvane";
       }},
  };
}

class HookProgram : public Installs {
protected:
  // The fixture with the row's program running and the command link made, as the daemon makes
  // it at start, beside another program and a file of the user's in ~/.local/bin.
  fs::path laid(Fixture& f, const Hooked& row) {
    f.places.own_program = row.laid(f, outside.path());
    std::ofstream(f.home / "notes") << "mine";
    program(f.home / "bin/other", "#!/bin/sh\n");
    link(f.home / "notes", f.home / ".local/bin/notes-link");
    auto hook = command::hook_program(f.runner_home(), f.places);
    EXPECT_TRUE(hook) << hook.error().message();
    return hook ? hook->path : fs::path();
  }
  corvane::testing::Scratch outside;
};

TEST_F(HookProgram, ARunBoxReadsTheProgramAtEverySpellingTheHooksUse) {
  for (const auto& row : hooked()) {
    SCOPED_TRACE(row.name);
    Fixture f;
    const auto hook = laid(f, row);
    EXPECT_EQ(hook, f.home / ".local/bin/corvane");
    EXPECT_EQ(command::hook_program_now(f.runner_home(), f.places)->path, hook);
    for (auto engine : {engine::Engine::ClaudeCode, engine::Engine::Codex}) {
      auto policy = Policy::for_run(engine, f.project, f.places, f.runner_home());
      ASSERT_TRUE(policy) << policy.error().message();
      // By name, as the runtime shows it: a link is not followed to where it leads.
      const auto plan = plan_of(*policy);
      for (const auto& spelling : command::spellings(hook))
        EXPECT_TRUE(plan.reads_place(spelling)) << spelling;
      EXPECT_FALSE(policy->reads(f.home / "bin/other"));

      for (const auto& place : never(f, engine))
        EXPECT_FALSE(policy->reads(place)) << place;
    }
    EXPECT_TRUE(hooks_read(hook, f.places, f.runner_home()));
  }
}

TEST_F(HookProgram, AProgramTheHooksDoNotCallIsNotShown) {
  Fixture f;
  program(f.home / "bin/corvane", "#!/bin/sh\n");
  const auto hook = laid(f, hooked().front());
  auto policy = Policy::for_run(engine::Engine::ClaudeCode, f.project, f.places, f.runner_home());
  ASSERT_TRUE(policy);
  EXPECT_FALSE(policy->reads(f.home / "bin/corvane"));
  auto hidden = hooks_read(f.home / "bin/corvane", f.places, f.runner_home());
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind(), SandboxError::Kind::HookHidden);
  EXPECT_TRUE(hooks_read(hook, f.places, f.runner_home()));
}

// The same layouts in a box of the real sandbox runtime with bubblewrap: the hooks' link and a
// linked engine run, the rest of the home does not read.
TEST_F(HookProgram, ABoxOfTheRuntimeRunsTheLinkedProgramsOfAHome) {
  auto srt = sandbox::testing::srt_program();
  ASSERT_TRUE(srt) << "the sandbox runtime is not installed (set CORVANE_SRT to its srt)";
  for (const auto& row : hooked()) {
    SCOPED_TRACE(row.name);
    Fixture f;
    const auto hook = laid(f, row);
    program(f.home / ".local/share/claude/versions/2.1.358/claude", "#!/bin/sh\necho engine\n");
    link(f.home / ".local/share/claude/versions/2.1.358/claude", f.home / ".local/bin/claude");
    std::ofstream(f.home / ".codex/auth.json") << "{}";
    const auto start = started(f.home / ".local/bin/claude", std::nullopt);
    // Codex from an npm prefix in the home, run by a node of the home's own.
    const auto modules = f.home / ".npm-global/lib/node_modules/@openai";
    program(modules / "codex/bin/codex.js",
            "#!/usr/bin/env node\nconst path = require('path');\n"
            "const found = require.resolve('@openai/codex-linux-x64/package.json');\n"
            "process.stdout.write(require('fs').readFileSync(path.join(path.dirname(found), "
            "'vendor/codex'), 'utf8'));\n");
    std::ofstream(modules / "codex/package.json") << codex_manifest;
    program(modules / "codex-linux-x64/vendor/codex", "vendor\n");
    std::ofstream(modules / "codex-linux-x64/package.json") << "{}";
    fs::create_directories(f.home / "node/bin");
    std::error_code linked;
    fs::create_hard_link(fs::canonical("/usr/bin/node"), f.home / "node/bin/node", linked);
    if (linked)
      fs::copy_file(fs::canonical("/usr/bin/node"), f.home / "node/bin/node");
    link(modules / "codex/bin/codex.js", f.home / ".npm-global/bin/codex.js");
    const auto node_run = started(f.home / ".npm-global/bin/codex.js",
                                  (f.home / "node/bin").string() + ":/usr/bin:/bin");
    std::ofstream(f.home / "node/lib-secret") << "mine";
    ASSERT_EQ(node_run.program, f.home / "node/bin/node");
    auto run = Policy::for_run(engine::Engine::ClaudeCode, f.project, f.places, f.runner_home());
    ASSERT_TRUE(run) << run.error().message();
    auto shown = start.shown;
    shown.insert(shown.end(), node_run.shown.begin(), node_run.shown.end());
    const auto policy = Policy::showing(*run, shown, f.places, f.runner_home());
    auto survey = survey::Survey::of(policy);
    ASSERT_FALSE(survey.refusal()) << survey.refusal()->message();
    auto settings = policy.settings(survey);
    ASSERT_TRUE(settings) << settings.error().message();
    struct Step {
      std::string line;
      std::string said; // empty: the step must fail
    };
    std::vector<Step> steps = {
        {hook.string(), "hooked\n"},
        {start.program.string(), "engine\n"},
        {node_run.program.string() + " " + node_run.leading.front(), "vendor\n"},
        {"cat " + (f.home / "node/lib-secret").string(), ""},
        {"cat " + (f.home / "bin/other").string(), ""},
        {"cat " + (f.home / ".local/bin/notes-link").string(), ""},
    };
    for (const auto& place : never(f, engine::Engine::ClaudeCode))
      steps.push_back({"cat " + place.string(), ""});
    for (const auto& step : steps) {
      auto ran = sandbox::testing::boxed(*srt, *settings, f, step.line);
      if (step.said.empty())
        EXPECT_TRUE(ran.status != 0 || ran.output.empty()) << step.line << ": " << ran.output;
      else
        EXPECT_EQ(ran.output, step.said) << step.line << " (" << ran.status << ")";
    }
  }
}

} // namespace
} // namespace corvane::sandbox::policy
