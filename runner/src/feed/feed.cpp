/*
 * Finds the release channel address of a packaged install: from the running program's path to its
 * folder, through the marker and the settings file there, to the `url` in the YAML. Each step ends
 * in an empty result when something is missing, unreadable or malformed, so callers cannot tell
 * the causes apart.
 */
#include "feed/feed.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace corvane::feed {

namespace {

constexpr std::size_t settings_limit = 1'048'576;

} // namespace

std::optional<std::string> channel_address(std::string_view yaml) {
  try {
    auto documents = YAML::LoadAll(std::string(yaml));
    if (documents.empty() || !documents.front().IsMap())
      return std::nullopt;
    const auto& first = documents.front();
    auto url = first["url"];
    if (!corvane::yaml::core_schema_string(url))
      return std::nullopt;
    // The channel's value is not returned, but without it the `url` does not count.
    if (!corvane::yaml::core_schema_string(first["channel"]))
      return std::nullopt;
    return url.Scalar();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> installed_beside(const std::filesystem::path& program) {
  const auto folder = program.parent_path();
  if (folder.empty())
    return std::nullopt;
  struct stat marker {};
  if (::stat((folder / "package-type").c_str(), &marker) != 0 || !S_ISREG(marker.st_mode))
    return std::nullopt;
  std::ifstream in(folder / "app-update.yml", std::ios::binary);
  if (!in)
    return std::nullopt;
  // One byte more than the limit is asked for, so a file of 1,048,577 bytes or more shows itself
  // and is refused rather than cut short and parsed.
  std::string text(settings_limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > settings_limit)
    return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!text::is_utf8(text))
    return std::nullopt;
  return channel_address(text);
}

std::optional<std::string> installed() {
  std::error_code failed;
  auto program = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed)
    return std::nullopt;
  return installed_beside(program);
}

} // namespace corvane::feed
