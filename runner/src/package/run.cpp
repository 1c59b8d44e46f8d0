/*
 * Carries one packaging run from taking the local hold to the install report. run() first makes
 * sure it may work on this home and that a credential exists, then settles on a harness from a
 * given file, the cloud or the cache, and finally installs on the blocking pool. A failure in a
 * given file ends the run, while a failed fetch falls back to the cached harness.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/harness/harness.hpp"
#include "detect/detect.hpp"
#include "local/local.hpp"
#include "package/package.hpp"
#include "text/text.hpp"

namespace corvane::package {

namespace asio = boost::asio;

namespace {

// canonical() resolves symbolic links and needs the folder to exist. The first folder that fails
// ends the whole list with its error, so callers get either every folder resolved or none.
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
  // A successful read without bytes is reported to the user as a missing file.
  if (!*bytes)
    return std::unexpected(PackageError::harness_file(path, owner::IoError::os(ENOENT)));
  if (!text::is_utf8(**bytes))
    return std::unexpected(PackageError::harness_file(
        path, owner::IoError::invalid_data("stream did not contain valid UTF-8")));
  auto value = json::parse(**bytes);
  if (!value)
    return std::unexpected(PackageError::harness_json(path, value.error()));
  // Two shapes are accepted: a bare array, or an object whose "resources" is an array. Other valid
  // JSON, such as a number or an object without that key, is no error and admits an empty list.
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

asio::awaitable<std::expected<harness::Harness, PackageError>>
fetch_harness(const home::Home& home, asio::any_io_executor blocking) {
  auto credential = home.held_in(false);
  if (!credential)
    co_return std::unexpected(PackageError::home(std::move(credential.error())));
  auto fetched = co_await cloud::harness::fetch(std::move(*credential), std::move(blocking));
  if (!fetched)
    co_return std::unexpected(PackageError::cloud_harness(fetched.error().message()));
  // Admission comes before the store, so the cache holds the same harness that is returned.
  auto harness = harness::Harness::admit(std::move(fetched->views));
  // Only a harness that is cached is packaged: the daemon and the hooks read the cache back.
  if (auto cached = home.store_harness(harness); !cached)
    co_return std::unexpected(PackageError::home(std::move(cached.error())));
  co_return harness;
}

asio::awaitable<std::expected<Report, PackageError>>
run(const home::Home& home, const places::Places& places, const std::optional<Path>& harness_file,
    const std::vector<Path>& folders, asio::any_io_executor blocking) {
  // Kept in the coroutine frame, so the hold lasts until the run has finished, the install
  // included.
  auto held = local::hold(home);
  if (!held)
    co_return std::unexpected(PackageError::local(held.error().message()));
  if (!*held)
    co_return std::unexpected(PackageError::runner_keeps());
  // Checked before a harness is chosen, and also when a file is given. fetch_harness() would meet
  // the same failure, but its errors lead to the cache instead of ending the run.
  auto credential = home.held_in(false);
  if (!credential) {
    if (credential.error().kind() == home::HomeError::Kind::NotPaired)
      co_return std::unexpected(PackageError::not_paired());
    co_return std::unexpected(PackageError::home(std::move(credential.error())));
  }
  harness::Harness harness;
  if (harness_file) {
    auto read = harness_from_file(*harness_file);
    if (!read)
      co_return std::unexpected(std::move(read.error()));
    harness = std::move(*read);
  } else if (auto fetched = co_await fetch_harness(home, blocking)) {
    harness = std::move(*fetched);
  } else {
    // Reached on every fetch_harness() error, including a fetched harness that could not be
    // stored.
    std::string why = fetched.error().message();
    home.log(fmt::format("package: using the cached harness ({})", why));
    fmt::print(stderr, "corvane: using the cached harness ({})\n", why);
    harness = home.harness();
  }
  // The pass reads and writes the disk and waits on Codex: it runs on the blocking pool.
  auto pass = [&]() -> std::expected<Report, PackageError> {
    auto canonical = canonical_folders(folders);
    if (!canonical)
      return std::unexpected(std::move(canonical.error()));
    // Created after the folders resolve, so a bad folder ends the pass before anything is
    // installed.
    Writes writes;
    auto report = install_this_machine(writes, home, places, harness, *canonical);
    if (report && report->codex && *report->codex != codex::CodexMcp::Skipped) {
      // Codex runs an untrusted hook silently not at all, so the user hears it here.
      auto seen = codex::loaded(places, places.home);
      // When the state could not be read there is a hooks_error, and the untrusted notice is left
      // out because trust is then unknown.
      if (!seen.hooks_trusted && !seen.hooks_error)
        fmt::print(stderr, "{}\n", untrusted_line);
    }
    return report;
  };
  // The lambdas capture this frame by reference. That holds because run() stays suspended here
  // until the pass has ended; spawning it detached would leave them dangling.
  co_return co_await asio::co_spawn(
      blocking, [&]() -> asio::awaitable<std::expected<Report, PackageError>> { co_return pass(); },
      asio::use_awaitable);
}

} // namespace corvane::package
