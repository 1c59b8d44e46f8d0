#pragma once

// Real git repositories for the code tests: git runs with a scratch HOME and no system
// configuration, so neither the machine's nor the user's settings reach a test.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <git2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "scratch.hpp"
#include "trust/grants.hpp"

namespace corvane::code::testing {

namespace fs = std::filesystem;

// The process's git environment for the life of the value.
class GitHome {
public:
  GitHome() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Ada", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "ada@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Ada", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "ada@example.com", 1);
    // libgit2 reads no identity from the environment: the same one stands in the config.
    std::ofstream(home_ / ".gitconfig") << "[init]\n\tdefaultBranch = main\n"
                                        << "[advice]\n\tdetachedHead = false\n"
                                        << "[user]\n\tname = Ada\n\temail = ada@example.com\n";
    // libgit2 keeps the global configuration's folder from its first look at HOME.
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, nullptr);
  }
  ~GitHome() { git_libgit2_shutdown(); }
  [[nodiscard]] const fs::path& path() const { return home_.path(); }

private:
  corvane::testing::Scratch home_;
};

// The shell's word for a path or text.
inline std::string word(const std::string& text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the command printed; throws when it fails.
inline std::string sh(const std::string& command) {
  // Its standard error is kept apart, for the failure to show.
  char errors[] = "/tmp/corvane-sh-XXXXXX";
  const int fd = ::mkstemp(errors);
  if (fd < 0)
    throw std::runtime_error("mkstemp failed");
  ::close(fd);
  FILE* pipe = ::popen((command + " 2>" + errors).c_str(), "r");
  if (!pipe) {
    ::unlink(errors);
    throw std::runtime_error("popen failed");
  }
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  const int status = ::pclose(pipe);
  std::ifstream said(errors);
  const std::string err{std::istreambuf_iterator<char>(said), {}};
  ::unlink(errors);
  if (status != 0)
    throw std::runtime_error("failed: " + command + "\n" + err);
  return out;
}

// git in the folder.
inline std::string run_git(const fs::path& folder, const std::string& args) {
  return sh("git -C " + word(folder.string()) + " " + args);
}

inline void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A repository with one commit on main.
inline void made_repository(const fs::path& folder) {
  fs::create_directories(folder);
  run_git(folder, "init -q");
  write(folder / "README", "hello\n");
  run_git(folder, "add README");
  run_git(folder, "commit -q -m 'First words' -m 'A body line.'");
}

// How many pads stand in the pushes folder: none once a commit or push is over.
inline std::size_t pads_left(const fs::path& pushes) {
  if (!fs::exists(pushes))
    return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(pushes), {}));
}

// Grants whose registered roots are the folders.
inline trust::grants::Grants rooted_at(std::initializer_list<fs::path> roots) {
  trust::grants::Grants grants;
  for (const auto& root : roots)
    grants.roots.insert(root);
  return grants;
}

} // namespace corvane::code::testing
