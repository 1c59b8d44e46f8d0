#pragma once

// The terminal act: one shell command line run under /bin/sh inside a box in an admitted
// folder, bounded by the action's time-out, with the last part of its output kept.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "code/error.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "process/async.hpp"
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

// The last `output_limit` bytes a stream gave and whether any were dropped or the read failed.
struct Kept {
  std::string bytes;
  bool cut = false;
};
[[nodiscard]] boost::asio::awaitable<Kept> kept(std::optional<process::AsyncChild::Stream>& pipe);

} // namespace corvane::code::terminal
