/*
 * Runs the unpairing to its end on a runtime and flattens two layers of failure, the runtime's own
 * and the pairing's, into one error.
 */
#include "cli/unpair.hpp"

#include "cli/runtime.hpp"
#include "pair/unpair.hpp"

namespace corvane::cli {

std::expected<std::string, CliError> unpair(const home::Home& home, const places::Places& places) {
  auto unpaired = on_runtime([&](boost::asio::any_io_executor blocking) {
    return pair::unpair(home, places, std::move(blocking));
  });
  if (!unpaired)
    return std::unexpected(std::move(unpaired.error()));
  // The outer result held, so this failure is the unpairing's own.
  if (!*unpaired)
    return std::unexpected(CliError(CliError::Kind::Pair, unpaired->error().message()));
  return (*unpaired)->text();
}

} // namespace corvane::cli
