#pragma once

// Box policies, and the spellings under which a place must be denied.

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace corvane::home {
class Home;
}
namespace corvane::places {
struct Places;
}

namespace corvane::sandbox {

// Each place, then its real spelling (links of its existing part resolved), in order of first
// appearance; paths compared component by component.
[[nodiscard]] std::vector<std::filesystem::path>
each_spelling(std::span<const std::filesystem::path> places);

// What a box may read and write.
struct Policy {
  std::filesystem::path folder; // the box's working folder, in real spelling
  std::vector<std::filesystem::path> unreadable;
  std::vector<std::filesystem::path> writes;  // the folder alone
  std::vector<std::filesystem::path> guarded; // never written, even inside `writes`

  // A command the runner itself runs in `folder`: it writes that folder only, and reads
  // neither the user's home nor the runner's.
  [[nodiscard]] static std::expected<Policy, SandboxError>
  for_command(const std::filesystem::path& folder, const places::Places& places,
              const home::Home& home);
};

} // namespace corvane::sandbox
