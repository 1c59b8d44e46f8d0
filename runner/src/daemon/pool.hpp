#pragma once

#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 misreads how Asio allocates coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::daemon {

// Runs `job` on the blocking pool and resumes on the caller's executor; none when the job
// failed.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>>
on_pool(boost::asio::thread_pool& pool, F job) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  // Named, not a temporary of the co_await: GCC 12 would destroy the closure twice.
  auto task = [job = std::move(job)]() -> asio::awaitable<R> { co_return job(); };
  auto [failed, result] =
      co_await asio::co_spawn(pool, std::move(task), asio::as_tuple(asio::use_awaitable));
  if (failed)
    co_return std::nullopt;
  co_return std::move(result);
}

} // namespace corvane::daemon

#pragma GCC diagnostic pop
