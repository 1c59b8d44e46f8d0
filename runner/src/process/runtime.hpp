#pragma once

// A command's asynchronous runtime: one `io_context` run by the calling thread, and a small
// pool for the blocking work it awaits. The command line and the desktop app's asks run their
// one asynchronous operation on it.

#include <concepts>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvane::process {

namespace asio = boost::asio;

// Why a runtime could not be built: the system's text.
struct RuntimeError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

template <class T> struct awaited;
template <class T> struct awaited<asio::awaitable<T>> { using type = T; };

// An asynchronous body run to its end on this thread's own `io_context`, handed a small pool for
// its blocking work; the runtime is gone when it returns.
template <class Body>
requires std::invocable<Body&, asio::any_io_executor>
auto on_runtime(Body body)
    -> std::expected<typename awaited<std::invoke_result_t<Body&, asio::any_io_executor>>::type,
                     RuntimeError> {
  using Result = typename awaited<std::invoke_result_t<Body&, asio::any_io_executor>>::type;
  std::optional<asio::io_context> context;
  std::optional<asio::thread_pool> pool;
  try {
    context.emplace(1);
    pool.emplace(2);
  } catch (const std::exception& e) {
    return std::unexpected(RuntimeError{e.what()});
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

} // namespace corvane::process
