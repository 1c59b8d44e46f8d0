#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "detect/detect.hpp"
#include "local/local.hpp"
#include "package/package.hpp"
#include "text/text.hpp"

namespace corvane::package {

namespace {

std::expected<std::vector<Path>, PackageError> canonical_folders(const std::vector<Path>& given) {
  std::vector<Path> out;
  for (const auto& folder : given) {
    std::error_code ec;
    Path canonical = std::filesystem::canonical(folder, ec);
    if (ec)
      return std::unexpected(PackageError::no_folder(folder, owner::IoError::os(ec.value())));
    out.push_back(std::move(canonical));
  }
  return out;
}

} // namespace

std::expected<harness::Harness, PackageError> harness_from_file(const Path& path) {
  auto bytes = manifest::read_file(path);
  if (!bytes)
    return std::unexpected(PackageError::harness_file(path, bytes.error()));
  if (!*bytes)
    return std::unexpected(PackageError::harness_file(path, owner::IoError::os(ENOENT)));
  if (!text::is_utf8(**bytes))
    return std::unexpected(PackageError::harness_file(
        path, owner::IoError::invalid_data("stream did not contain valid UTF-8")));
  auto value = json::parse(**bytes);
  if (!value)
    return std::unexpected(PackageError::harness_json(path, value.error()));
  std::vector<json::Value> resources;
  const json::Value* list = nullptr;
  if (value->is_object() && value->contains("resources"))
    list = &(*value)["resources"];
  else if (!value->is_object())
    list = &*value;
  if (list && list->is_array())
    resources.assign(list->begin(), list->end());
  return harness::Harness::admit(std::move(resources));
}

std::expected<harness::Harness, PackageError> fetch_harness(const home::Home& home) {
  auto credential = home.held_in(false);
  if (!credential)
    return std::unexpected(PackageError::home(std::move(credential.error())));
  // The harness sync's fetch is what this calls once that sync is part of the build.
  return std::unexpected(
      PackageError::cloud_harness("this build does not fetch the harness from the cloud yet"));
}

std::expected<Report, PackageError> run(const home::Home& home, const places::Places& places,
                                        const std::optional<Path>& harness_file,
                                        const std::vector<Path>& folders) {
  auto held = local::hold(home);
  if (!held)
    return std::unexpected(PackageError::local(held.error().message()));
  if (!*held)
    return std::unexpected(PackageError::runner_keeps());
  auto credential = home.held_in(false);
  if (!credential) {
    if (credential.error().kind() == home::HomeError::Kind::NotPaired)
      return std::unexpected(PackageError::not_paired());
    return std::unexpected(PackageError::home(std::move(credential.error())));
  }
  harness::Harness harness;
  if (harness_file) {
    auto read = harness_from_file(*harness_file);
    if (!read)
      return std::unexpected(std::move(read.error()));
    harness = std::move(*read);
  } else if (auto fetched = fetch_harness(home)) {
    harness = std::move(*fetched);
  } else {
    std::string why = fetched.error().message();
    home.log(fmt::format("package: using the cached harness ({})", why));
    fmt::print(stderr, "corvane: using the cached harness ({})\n", why);
    harness = home.harness();
  }
  auto canonical = canonical_folders(folders);
  if (!canonical)
    return std::unexpected(std::move(canonical.error()));
  Writes writes;
  auto report = install_this_machine(writes, home, places, harness, *canonical);
  if (report && report->codex && *report->codex != codex::CodexMcp::Skipped) {
    // Codex runs an untrusted hook silently not at all, so the user hears it here.
    auto seen = codex::loaded(places, places.home);
    if (!seen.hooks_trusted && !seen.hooks_error)
      fmt::print(stderr, "{}\n", untrusted_line);
  }
  return report;
}

} // namespace corvane::package
