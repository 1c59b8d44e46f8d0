/*
 * Reads one line from a terminal while echo, signal keys and line editing are off. `typed` saves
 * the settings, arms the guard and lets the inner reader quiet the terminal, prompt and collect
 * bytes. It then restores explicitly, so that a failure to restore can be reported, and the
 * guard's destructor covers exits that skip that call. With the kernel no longer interpreting
 * keys, the end, interrupt and erase keys are handled here from the saved settings.
 */
#include "pair/key/terminal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "text/text.hpp"

namespace corvane::pair::key::terminal {

namespace {

// Without ISIG the interrupt key arrives as a byte instead of ending the process with echo still
// off; without ICANON bytes arrive as they are typed.
constexpr tcflag_t quiet_flags = ECHO | ECHONL | ISIG | ICANON | IEXTEN;

// The standard-error writes of one prompt or line feed are not interleaved with others.
std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

bool is_char(const termios& settings, int slot, unsigned char byte) {
  // A switched-off slot holds _POSIX_VDISABLE, which must not match a typed byte of the same
  // value.
  cc_t c = settings.c_cc[slot];
  return c != _POSIX_VDISABLE && c == byte;
}

} // namespace

std::expected<void, IoError> Standard::said(std::string_view text) {
  std::lock_guard hold(output_lock());
  // Text still buffered in stderr goes out first, so it does not land after the direct write
  // below.
  std::fflush(stderr);
  while (!text.empty()) {
    ssize_t wrote = ::write(output_, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(IoError::last());
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::expected<std::optional<unsigned char>, IoError> Standard::byte() {
  for (;;) {
    unsigned char b = 0;
    ssize_t got = ::read(input_, &b, 1);
    if (got == 1)
      return b;
    if (got == 0)
      return std::nullopt;
    if (errno != EINTR)
      return std::unexpected(IoError::last());
  }
}

Restore::~Restore() {
  if (!done_)
    (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
}

std::expected<void, IoError> Restore::restored() {
  // Set before the attempt, so the destructor does not try again even when this one fails.
  done_ = true;
  if (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0)
    return std::unexpected(IoError::last());
  return {};
}

namespace {

// Steps 2 to 6: quiet the terminal, ask, and read the line.
std::expected<std::string, IoError> quietly_read(Standard& terminal, const termios& saved,
                                                 std::string_view prompt, std::size_t limit) {
  const int fd = terminal.descriptor();
  termios quiet = saved;
  quiet.c_lflag &= ~quiet_flags;
  // One byte at least and no timer: a read blocks until a key comes, so a zero result means the
  // end of input, not a timeout.
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0)
    return std::unexpected(IoError::last());
  // `tcsetattr` reports success when it made just some of the changes, so the settings are read
  // back before the user is asked to type.
  termios now{};
  if (::tcgetattr(fd, &now) != 0)
    return std::unexpected(IoError::last());
  if ((now.c_lflag & quiet_flags) != 0)
    return std::unexpected(IoError::invalid_data(std::string(kept_echo)));
  if (auto asked = terminal.said(prompt); !asked)
    return std::unexpected(std::move(asked.error()));
  std::string line;
  std::size_t budget = limit;
  for (;;) {
    auto got = terminal.byte();
    if (!got)
      return std::unexpected(std::move(got.error()));
    if (!*got)
      break;
    const unsigned char b = **got;
    if (b == '\n' || b == '\r' || is_char(saved, VEOF, b))
      break;
    if (b == 3 || is_char(saved, VINTR, b))
      return std::unexpected(IoError::invalid_input(std::string(interrupted)));
    const bool erase = b == 8 || b == 127 || is_char(saved, VERASE, b);
    // The budget counts typed bytes, erasing ones included, and not the length of the line. With a
    // limit of 258, 257 bytes are taken and the next one fails unless it ends or interrupts the
    // line.
    if (budget <= 1)
      return std::unexpected(IoError::invalid_input(std::string(too_long)));
    --budget;
    if (erase) {
      if (!line.empty())
        line.pop_back();
    } else {
      line.push_back(static_cast<char>(b));
    }
  }
  if (!text::is_utf8(line))
    return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  return line;
}

} // namespace

std::expected<std::string, IoError> typed(Standard& terminal, std::string_view prompt,
                                          std::size_t limit) {
  termios saved{};
  if (::tcgetattr(terminal.descriptor(), &saved) != 0)
    return std::unexpected(IoError::last());
  Restore restore(terminal.descriptor(), saved);
  auto line = quietly_read(terminal, saved, prompt, limit);
  auto restored = restore.restored();
  // The typed line end was not echoed.
  auto fed = terminal.said("\n");
  // A failed restore outranks a reading error, since the terminal may still be without echo; a
  // failed line feed counts last.
  if (!restored)
    return std::unexpected(std::move(restored.error()));
  if (!line)
    return line;
  if (!fed)
    return std::unexpected(std::move(fed.error()));
  return line;
}

} // namespace corvane::pair::key::terminal
