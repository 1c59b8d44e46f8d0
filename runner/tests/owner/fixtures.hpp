#pragma once

// Scratch folders, environment overrides and unprivileged child processes for the tests of the
// home, places, owner and lock modules. The suite runs as root, so a stranger is played by a
// forked child that drops to `nobody`, or by fixtures handed to that user.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "scratch.hpp"

namespace corvane::testing {

inline constexpr uid_t nobody = 65534;
inline constexpr gid_t nogroup = 65534;

// The folder of the running test binary: unlike /tmp (sticky, open to all), it lies where only
// root can change things when the build tree does.
inline std::filesystem::path binary_folder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Sets (or, with none, unsets) an environment variable for the scope.
class Env {
public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

private:
  const char* name_;
  std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content,
                       mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return 0;
  return st.st_mode & 07777;
}

// Runs `body` in a forked child; its return value is the child's exit status. With `uid`, the
// child first drops to that user (and `nogroup`).
inline int in_child(const std::function<int()>& body, std::optional<uid_t> uid = std::nullopt) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(*uid) != 0))
      ::_exit(200);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` as the unprivileged user.
inline int as_nobody(const std::function<int()>& body) {
  return in_child(body, nobody);
}

} // namespace corvane::testing
