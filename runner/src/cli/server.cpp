#include "cli/server.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "places/places.hpp"
#include "service/service.hpp"
#include "update/update.hpp"

namespace corvane::cli::server {

namespace {

std::expected<std::string, CliError>
or_cli(std::expected<std::string, service::ServiceError> done) {
  if (!done)
    return std::unexpected(CliError(CliError::Kind::Service, done.error().message()));
  return std::move(*done);
}

} // namespace

std::expected<std::string, CliError> service(const home::Home& home, const places::Places& places,
                                             Command::ServiceAction action) {
  // Every form names the program first: the unit must start this very file, links resolved.
  std::error_code failed;
  const auto program = std::filesystem::canonical("/proc/self/exe", failed);
  if (failed)
    return std::unexpected(CliError(CliError::Kind::ProgramPlace, failed.message()));
  auto unit = service::Service::of_user(places);
  switch (action) {
  case Command::ServiceAction::Install: {
    if (auto ensured = home.ensure(); !ensured)
      return std::unexpected(CliError(CliError::Kind::Home, ensured.error().message()));
    auto carried = service::carried(service::process_environment());
    if (!carried)
      return or_cli(std::unexpected(std::move(carried.error())));
    return or_cli(unit.install(program, home.path(), *carried));
  }
  case Command::ServiceAction::Remove: {
    auto removed = unit.remove();
    if (!removed)
      return std::unexpected(CliError(CliError::Kind::Service, removed.error().message()));
    if (!*removed)
      return std::string("No Corvane service was installed for this account.");
    const auto& gone = **removed;
    if (gone.confirmed)
      return fmt::format("Stopped and removed {}.", gone.unit.string());
    return fmt::format("Removed {}; systemd did not confirm the stop, so check `systemctl --user "
                       "status corvane`.",
                       gone.unit.string());
  }
  case Command::ServiceAction::SystemUnit:
    return std::unexpected(
        CliError(CliError::Kind::Service, service::ServiceError::never_root().message()));
  case Command::ServiceAction::UserUnit:
    break;
  }
  return or_cli(service::Unit{program, home.path(), std::nullopt, unit.systemd_version()}.text());
}

} // namespace corvane::cli::server

namespace corvane::cli {

CliError update() {
  if (auto fault = update::semantic_version_fault(CORVANE_VERSION))
    return CliError::message(*fault);
  return CliError(CliError::Kind::Update,
                  update::UpdateError(update::UpdateError::Kind::NoChannel).message());
}

} // namespace corvane::cli
