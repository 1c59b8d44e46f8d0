#include "sandbox/policy/programs.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "places/places.hpp"
#include "sandbox/policy/names.hpp"
#include "text/text.hpp"

namespace corvane::sandbox::policy {

namespace {

std::expected<std::filesystem::path, std::string> running(const places::Places& places) {
  if (places.own_program)
    return *places.own_program;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::unexpected(fmt::format("the running program cannot be named: {}", error.message()));
  return self;
}

} // namespace

std::expected<std::vector<std::filesystem::path>, std::string>
hooked_programs(const std::filesystem::path&, const places::Places& places) {
  auto self = running(places);
  if (!self)
    return std::unexpected(self.error());
  std::vector<std::filesystem::path> out{*self};
  for (const auto& folder : places.system_folders) {
    struct stat st {};
    if (::stat((folder / "corvane").c_str(), &st) == 0)
      out.push_back(folder / "corvane");
  }
  return sorted_paths(std::move(out));
}

std::expected<std::vector<std::filesystem::path>, std::string>
program_folders(const std::filesystem::path&, const places::Places& places) {
  auto self = running(places);
  if (!self)
    return std::unexpected(self.error());
  if (!self->is_absolute() || !self->has_parent_path())
    return std::unexpected(
        fmt::format("the running program {} has no absolute folder", self->string()));
  return std::vector<std::filesystem::path>{self->parent_path()};
}

} // namespace corvane::sandbox::policy
