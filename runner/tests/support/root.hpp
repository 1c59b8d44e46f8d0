#pragma once

// Tests that play another user: they need root to hand files to that user and to become it.
// As any other user they skip, saying why, rather than fail.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace corvane::testing {

inline constexpr uid_t nobody = 65534;
inline constexpr gid_t nogroup = 65534;

// The fixture of a root-only test, over the test's own fixture.
template <class Base = ::testing::Test> class RootOnly : public Base {
protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: the test hands files to another user or acts as one";
    Base::SetUp();
  }
};

// Gives the path (a link itself, with `link`) to `uid` and `gid`; fails the assertion that
// checks it when the system refuses.
[[nodiscard]] inline ::testing::AssertionResult handed_to(const std::filesystem::path& path,
                                                          uid_t uid, gid_t gid, bool link = false) {
  int done = link ? ::lchown(path.c_str(), uid, gid) : ::chown(path.c_str(), uid, gid);
  if (done == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "cannot hand " << path << " to uid " << uid << ": " << std::strerror(errno);
}

// Runs `body` in a forked child; its return value is the child's exit status (128 plus the
// signal when one ended it). With `uid`, the child first becomes that user, with `nogroup` and
// no supplementary groups left of the runner's (root's groups would let it past a check).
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
