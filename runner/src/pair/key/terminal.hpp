#pragma once

// Reading one line typed at a terminal with echo and line editing off, the settings it had put
// back on every path.

#include <termios.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "owner/owner.hpp"

namespace corvane::pair::key::terminal {

using owner::IoError;

inline constexpr std::string_view kept_echo =
    "the terminal kept echo or line editing on, so the key would show as it is typed: give it on "
    "standard input instead, from a file only you can read";
inline constexpr std::string_view interrupted = "typing the key was interrupted";
inline constexpr std::string_view too_long = "what was typed is longer than an enrollment key";

// The terminal a key is typed on: `said` writes and flushes, `byte` reads one byte (none at the
// end of input), both retried when a signal interrupts them.
class Standard {
public:
  explicit Standard(int input = 0, int output = 2) noexcept : input_(input), output_(output) {}
  [[nodiscard]] int descriptor() const noexcept { return input_; }
  [[nodiscard]] std::expected<void, IoError> said(std::string_view text);
  [[nodiscard]] std::expected<std::optional<unsigned char>, IoError> byte();

private:
  int input_;
  int output_;
};

// The settings read first, put back (flushing pending input) when dropped unless `restored`
// already did.
class Restore {
public:
  Restore(int fd, const termios& saved) noexcept : fd_(fd), saved_(saved) {}
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;
  ~Restore();
  [[nodiscard]] std::expected<void, IoError> restored();

private:
  int fd_;
  termios saved_;
  bool done_ = false;
};

// One line typed with echo off, at most `limit` - 1 bytes.
[[nodiscard]] std::expected<std::string, IoError> typed(Standard& terminal, std::string_view prompt,
                                                        std::size_t limit);

} // namespace corvane::pair::key::terminal
