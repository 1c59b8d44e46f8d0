#pragma once

// The request of the runner's own boxed command (`corvane box`, the file host), in the order the
// policy takes it.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::sandbox::policy {

struct Asked {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> write;
  std::vector<std::string> reach;
  std::vector<std::filesystem::path> keep;
  std::vector<std::filesystem::path> hide;
  bool resident = false;
  bool sealed = false;

  bool operator==(const Asked&) const = default;
};

} // namespace corvane::sandbox::policy
