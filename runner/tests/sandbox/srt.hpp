/*
 * Finds the sandbox runtime's program and runs one shell line in a box of it. A test passes the
 * path from `srt_program` to `boxed` with its settings and fixture, and gets back the exit status
 * and everything printed.
 */
#pragma once

// The sandbox runtime the box tests run: CORVANE_SRT, else the copy scripts/setup installs.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fixture.hpp"
#include "json/json.hpp"

namespace corvane::sandbox::testing {

// A path from the environment is returned without looking whether it exists; an empty value counts
// as unset.
inline std::optional<fs::path> srt_program() {
  if (const char* given = std::getenv("CORVANE_SRT"); given && *given)
    return fs::path(given);
  const fs::path ours = fs::path(CORVANE_TEST_DATA) / "../../../third_party/node_modules/.bin/srt";
  if (fs::exists(ours))
    return fs::canonical(ours);
  return std::nullopt;
}

struct Ran {
  // Stays -1 when the shell could not be started or did not exit normally.
  int status = -1;
  std::string output;
};

// Runs `line` in a box of the settings, with HOME set to the fixture's home.
inline Ran boxed(const fs::path& srt, const json::Value& settings, const Fixture& f,
                 const std::string& line) {
  const auto file = f.scratch / "settings.json";
  std::ofstream(file) << settings.dump();
  fs::create_directories("/tmp/pst");
  // `line` stands between single quotes, so it must not contain one itself.
  const std::string command = "cd '" + f.project.string() + "' && HOME='" + f.home.string() +
                              "' TMPDIR=/tmp/pst '" + srt.string() + "' --settings '" +
                              file.string() + "' -c '" + line + "' 2>&1";
  Ran ran;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return ran;
  std::array<char, 4096> buffer{};
  // Reads to the end before `pclose`, so a long output cannot block the command on a full pipe.
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    ran.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

} // namespace corvane::sandbox::testing
