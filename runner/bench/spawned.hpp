#pragma once

// Runs one program to its end for a benchmark, the way an engine starts the hook relay.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::bench {

// Runs `words` with `input` on standard input and its output into `out`; returns the exit
// status, or -1 when it could not start. `cpu` gains the child's user and system time.
inline int spawned(const std::vector<std::string>& words, const std::filesystem::path& input,
                   const std::filesystem::path& out, std::chrono::microseconds* cpu = nullptr) {
  std::vector<char*> argv;
  for (const auto& word : words)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (cpu != nullptr) {
      auto of = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
      };
      *cpu += of(usage.ru_utime) + of(usage.ru_stime);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

} // namespace corvane::bench
