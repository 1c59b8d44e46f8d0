#pragma once

// A command's asynchronous runtime: one `io_context` run by the calling thread, and a small
// pool for the blocking work it awaits.

#include <concepts>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/error.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

template <class T> struct awaited;
template <class T> struct awaited<asio::awaitable<T>> { using type = T; };

// An asynchronous body run to its end on this thread's own `io_context`, handed a small pool for
// its blocking work. A runtime that cannot be built is the command's runtime error.
template <class Body>
requires std::invocable<Body&, asio::any_io_executor>
auto on_runtime(Body body)
    -> std::expected<typename awaited<std::invoke_result_t<Body&, asio::any_io_executor>>::type,
                     CliError> {
  using Result = typename awaited<std::invoke_result_t<Body&, asio::any_io_executor>>::type;
  std::optional<asio::io_context> context;
  std::optional<asio::thread_pool> pool;
  try {
    context.emplace(1);
    pool.emplace(2);
  } catch (const std::exception& e) {
    return std::unexpected(CliError(CliError::Kind::CloudRuntime, e.what()));
  }
  std::optional<Result> result;
  std::exception_ptr failure;
  asio::co_spawn(
      *context,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await body(asio::any_io_executor(pool->get_executor())));
      },
      [&](std::exception_ptr thrown) { failure = thrown; });
  context->run();
  pool->join();
  if (failure)
    std::rethrow_exception(failure);
  return std::move(*result);
}

} // namespace corvane::cli
