#pragma once

// A command's asynchronous runtime: one `io_context` run by the calling thread, and a small
// pool for the blocking work it awaits.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane::cli {

namespace asio = boost::asio;

// The job's result, run on the pool while the calling thread runs the context until it ends.
template <class Job> auto on_runtime(Job job) -> std::invoke_result_t<Job> {
  using Result = std::invoke_result_t<Job>;
  asio::io_context context(1);
  asio::thread_pool pool(2);
  std::optional<Result> result;
  std::exception_ptr failure;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await asio::co_spawn(
            pool, [&]() -> asio::awaitable<Result> { co_return job(); }, asio::use_awaitable));
      },
      [&](std::exception_ptr thrown) { failure = thrown; });
  context.run();
  pool.join();
  if (failure)
    std::rethrow_exception(failure);
  return std::move(*result);
}

} // namespace corvane::cli
