#include "cli/unpair.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pair/unpair.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

std::expected<std::string, CliError> unpair(const home::Home& home, const places::Places& places) {
  std::optional<std::expected<pair::Unpaired, local::LocalError>> result;
  std::exception_ptr failure;
  try {
    asio::io_context context(1);
    asio::thread_pool pool(2);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          result.emplace(co_await pair::unpair(home, places, pool.get_executor()));
        },
        [&](std::exception_ptr thrown) { failure = thrown; });
    context.run();
    pool.join();
  } catch (const std::system_error& error) {
    return std::unexpected(CliError(CliError::Kind::CloudRuntime, error.what()));
  }
  if (failure)
    std::rethrow_exception(failure);
  if (!*result)
    return std::unexpected(CliError(CliError::Kind::Pair, result->error().message()));
  return (*result)->text();
}

} // namespace corvane::cli
