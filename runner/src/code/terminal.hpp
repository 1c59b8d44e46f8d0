#pragma once

// The terminal act: one shell command line run under /bin/sh inside a box in an admitted
// folder, bounded by the action's time-out, with the last part of its output kept.

#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <cerrno>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud/protocol.hpp"
#include "code/error.hpp"
#include "code/unix.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "process/async.hpp"
#include "process/owned.hpp"
#include "sandbox/sandbox.hpp"

namespace corvane::code::terminal {

using Path = std::filesystem::path;
using corvane::cloud::protocol::output_limit;

// The longest command, in bytes after trimming.
inline constexpr std::size_t command_limit = 8192;
// What one read of a stream takes.
inline constexpr std::size_t read_size = 8192;

// The command without white space at either end, or `CommandSize`.
[[nodiscard]] std::expected<std::string, CodeError> admitted(std::string_view command);

// What the run borrows of the code action service.
struct Box {
  const sandbox::Sandbox& sandbox;
  const places::Places& places;
  const home::Home& home;
  std::chrono::nanoseconds timeout;
};

// Runs the admitted command in a box in the folder. Only ever called after consent.
[[nodiscard]] boost::asio::awaitable<
    std::expected<corvane::cloud::protocol::CodeOutcome, CodeError>>
run(const Box& box, const Path& folder, const std::string& session, const std::string& command);

// How long an act waits for its box to settle after the program ended, in polls.
inline constexpr int settle_polls = 1000;
inline constexpr auto settle_poll = std::chrono::milliseconds(5);

// `hear` over the boxed command's child, started in a process group of its own and held so that
// an abandoned run takes the whole group with it, under the time-out: when the time-out passes
// first, the group is stopped and the answer is `TimedOut`.
template <class Hear>
auto timed(process::AsyncCommand& boxed, std::chrono::nanoseconds timeout, Hear hear)
    -> boost::asio::awaitable<std::expected<
        typename std::invoke_result_t<Hear&, process::AsyncChild&>::value_type, CodeError>> {
  namespace asio = boost::asio;
  using namespace boost::asio::experimental::awaitable_operators;
  // A launcher that made it a session leader has given it a group already, and a session
  // leader cannot move.
  boxed.command().before_exec(
      [] { return ::getpgrp() == ::getpid() || ::setpgid(0, 0) == 0 ? 0 : errno; });
  auto spawned = boxed.spawn(co_await asio::this_coro::executor);
  if (!spawned)
    co_return std::unexpected(CodeError::unboxed(spawned.error().message()));
  process::Owned owned(std::move(*spawned), process::Owned::Reach::Group);
  auto& child = owned.get();
  asio::steady_timer limit(co_await asio::this_coro::executor, timeout);
  auto raced = co_await (hear(child) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1)
    unix::stop_group(child);
  // The box's aftercare clears the stand-ins it made in the folder a moment after the program
  // ends: the act answers once it has, so that no later act (a commit) finds them there.
  if (const auto& over = boxed.settled()) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < settle_polls && over->wait_for(std::chrono::seconds(0)) !=
                                            std::future_status::ready;
         ++i) {
      pause.expires_after(settle_poll);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  if (raced.index() == 1)
    co_return std::unexpected(CodeError::timed_out(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
  co_return std::move(std::get<0>(raced));
}

// The last `output_limit` bytes a stream gave and whether any were dropped or the read failed.
struct Kept {
  std::string bytes;
  bool cut = false;
};
[[nodiscard]] boost::asio::awaitable<Kept> kept(std::optional<process::AsyncChild::Stream>& pipe);

} // namespace corvane::code::terminal
