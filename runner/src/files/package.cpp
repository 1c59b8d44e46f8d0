/*
 * Turns the embedded manifest and an installed package's manifest into typed values, and hands out
 * the embedded texts as views. Parse failures travel back as the result's error, so a caller tests
 * the result before using a field. Carried manifest text passes through the same reader as any
 * other manifest value.
 */
#include "files/package.hpp"

#include <fmt/format.h>

#include "embedded/files_boundary_script.hpp"
#include "embedded/files_host_script.hpp"
#include "embedded/files_manifest.hpp"

namespace corvane::files {

json::Result<Manifest> Manifest::from_json(const json::Value& value) {
  auto fields = json::Fields::of(value, "struct Manifest");
  if (!fields)
    return std::unexpected(fields.error());
  Manifest out;
  auto name = fields->required<std::string>("name");
  if (!name)
    return std::unexpected(name.error());
  auto version = fields->required<std::string>("version");
  if (!version)
    return std::unexpected(version.error());
  // A manifest without optionalDependencies is still accepted and yields an empty map, whereas a
  // missing name or version fails the whole read.
  auto dependencies =
      fields->or_default<std::map<std::string, std::string>>("optionalDependencies", {});
  if (!dependencies)
    return std::unexpected(dependencies.error());
  out.name = std::move(*name);
  out.version = std::move(*version);
  out.optional_dependencies = std::move(*dependencies);
  return out;
}

// Parses the embedded text anew on each call and keeps no cached copy, so a caller needing it
// repeatedly should hold the result.
json::Result<Manifest> Manifest::carried() {
  auto value = json::parse(manifest_text());
  if (!value)
    return std::unexpected(value.error());
  return from_json(*value);
}

json::Result<Shipped> Shipped::from_json(const json::Value& value) {
  auto fields = json::Fields::of(value, "struct Shipped");
  if (!fields)
    return std::unexpected(fields.error());
  auto version = fields->required<std::string>("version");
  if (!version)
    return std::unexpected(version.error());
  return Shipped{std::move(*version)};
}

std::string install_hint(const Manifest& manifest) {
  return fmt::format("{}@{} is not installed beside the sandbox runtime; run `bash "
                     "scripts/install-files` (as root or with sudo) in the tree this Corvane "
                     "was built from",
                     manifest.name, manifest.version);
}

// Fixed by the compiler's target macros, not by probing the running machine; any other target gets
// "unknown".
std::string_view platform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "darwin-arm64";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "darwin-x64";
#else
  return "unknown";
#endif
}

std::string_view manifest_text() noexcept {
  return embedded::files_manifest();
}
std::string_view boundary_script() noexcept {
  return embedded::files_boundary_script();
}
std::string_view host_script() noexcept {
  return embedded::files_host_script();
}

} // namespace corvane::files
