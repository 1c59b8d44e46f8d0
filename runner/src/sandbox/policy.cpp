/*
 * Builds the policy for a command boxed in one folder: the resolved folder is its single writable
 * place, three names inside it are guarded, and the home places are unreadable. `each_spelling`
 * supplies the runner's home both as given and as settled, so both forms are hidden.
 */
#include "sandbox/policy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "home/home.hpp"
#include "places/places.hpp"
#include "text/text.hpp"

namespace corvane::sandbox {

std::vector<std::filesystem::path> each_spelling(std::span<const std::filesystem::path> places) {
  std::vector<std::filesystem::path> out;
  const auto add = [&](std::filesystem::path path) {
    // The linear search keeps first-seen order, and a place whose settled form equals its given
    // form is added once.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const std::filesystem::path& p) {
      return text::compare_paths(p.native(), path.native()) == 0;
    });
    if (!seen)
      out.push_back(std::move(path));
  };
  for (const auto& place : places) {
    add(place);
    add(places::settled(place));
  }
  return out;
}

} // namespace corvane::sandbox

namespace corvane::sandbox {

std::expected<Policy, SandboxError> Policy::for_command(const std::filesystem::path& folder,
                                                        const places::Places& places,
                                                        const home::Home& home) {
  std::error_code error;
  // Resolving fails for a missing folder, and the policy is then refused before any member is set.
  auto real = std::filesystem::canonical(folder, error);
  if (error)
    return std::unexpected(SandboxError::unprepared(
        fmt::format("the folder {} cannot be read: {}", folder.string(), error.message())));
  Policy policy;
  policy.folder = real;
  policy.unreadable = {"/Users", places.home};
  const std::filesystem::path runner_home[] = {home.path()};
  for (auto& spelling : each_spelling(runner_home))
    policy.unreadable.push_back(std::move(spelling));
  policy.writes = {real};
  // Built on the resolved path, so the guarded names lie under the same spelling as the writable
  // folder.
  policy.guarded = {real / ".git", real / ".mcp.json", real / ".corvane"};
  return policy;
}

} // namespace corvane::sandbox
