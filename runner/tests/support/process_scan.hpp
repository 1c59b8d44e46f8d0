#pragma once

// The machine's processes as /proc shows them, for rows that check what a test left running.
// Any process may end while it is read: its files then read as empty.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// What a process's /proc file holds; empty once the process has ended, even mid-read (the
// stream throws then).
inline std::string process_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::exception&) {
    return {};
  }
}

// The live processes but `spared`, zombies aside, whose command line holds `text`.
inline std::vector<std::string> running_with(std::string_view text, pid_t spared = -1) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
        name == std::to_string(spared))
      continue;
    const std::string line = process_file(entry.path() / "cmdline");
    if (line.find(text) != std::string::npos &&
        process_file(entry.path() / "stat").find(") Z") == std::string::npos)
      out.push_back(name);
  }
  return out;
}

} // namespace corvane::testing
