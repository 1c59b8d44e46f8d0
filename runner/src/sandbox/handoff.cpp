/*
 * Builds a block of environment variables for a boxed program and writes it into a named pipe from
 * a detached thread. Handoff::of filters the given environment, lets the extras override it and
 * fixes the bytes; delivering uses the handoff up, makes the pipe and starts the thread. The
 * thread waits for a reader, asks the admission, writes, then closes the pipe and removes the
 * settings file. Failures up to the start of the thread return to the caller, but the outcome of
 * the writing does not.
 */
#include "sandbox/handoff.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "harness/label_rule.hpp"
#include "owner/unix.hpp"
#include "redact/names.hpp"
#include "redact/redactor.hpp"
#include "text/text.hpp"

namespace corvane::sandbox::handoff {

namespace {

// The pause between two tries, both while waiting for a reader and while the pipe is full.
constexpr auto step = std::chrono::milliseconds(20);

bool fit_name(std::string_view name) {
  return text::is_utf8(name) && harness::is_variable_name(name);
}

// Whether the variable carries a secret the redactor knows: a secret's name, or a value that
// holds a secret learned from the environment (a URL's password, a key repeated elsewhere). A
// boxed program reads its environment freely and prints it where the model sees it.
bool secret(const process::Variable& variable, std::span<const std::string> learned) {
  // Without the name list every variable counts as a secret, so nothing of the environment is
  // handed over and only the extras remain.
  const auto* names = redact::names::names();
  if (!names || names->is_environment_secret(text::lossy_utf8(variable.first)))
    return true;
  return std::any_of(learned.begin(), learned.end(), [&](const std::string& known) {
    return variable.second.find(known) != std::string::npos;
  });
}

} // namespace

// Handoff::of drops these names from the environment, but an extra with such a name still goes in.
// The comparison is case-sensitive, which is why the proxy names stand in both forms.
bool srt_reads(std::string_view name) noexcept {
  static constexpr std::string_view read[] = {
      "TZ",         "HOME",        "USER",        "LANG",
      "TMPDIR",     "LOGNAME",     "LANGUAGE",    "HTTP_PROXY",
      "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
      "all_proxy",  "NO_PROXY",    "no_proxy",    "CLAUDE_CODE_TMPDIR"};
  for (auto known : read)
    if (name == known)
      return true;
  return name.starts_with("LC_") && fit_name(name);
}

// Consulted only when the caller asks for common variables alone. A name in both lists, such as
// HOME, is still dropped by Handoff::of, because srt_reads excludes it as well.
bool is_common(std::string_view name) noexcept {
  static constexpr std::string_view common[] = {"PATH",
                                                "HOME",
                                                "LOGNAME",
                                                "USER",
                                                "SHELL",
                                                "TERM",
                                                "LANG",
                                                "HTTP_PROXY",
                                                "http_proxy",
                                                "HTTPS_PROXY",
                                                "https_proxy",
                                                "ALL_PROXY",
                                                "all_proxy",
                                                "NO_PROXY",
                                                "no_proxy",
                                                "SSL_CERT_FILE",
                                                "SSL_CERT_DIR",
                                                "NODE_EXTRA_CA_CERTS",
                                                "REQUESTS_CA_BUNDLE",
                                                "CURL_CA_BUNDLE"};
  for (auto known : common)
    if (name == known)
      return true;
  return name.starts_with("LC_") && fit_name(name);
}

std::expected<Handoff, std::string> Handoff::of(std::span<const process::Variable> environment,
                                                std::span<const process::Variable> extras,
                                                bool common_only) {
  // One value per name, in sorted order, so a later assignment replaces an earlier one and the
  // same variables give the same bytes.
  std::map<std::string, std::string> kept;
  const auto cleaned = process::environment(environment);
  // Learned before any variable is filtered out, so a secret found in a dropped variable still
  // rules out others that repeat it.
  const auto learned = redact::secrets_of(cleaned);
  for (const auto& variable : cleaned) {
    const auto& [name, value] = variable;
    if (!srt_reads(name) && fit_name(name) && value.find('\0') == std::string::npos &&
        (!common_only || is_common(name)) && !secret(variable, learned))
      kept[name] = value;
  }
  // Extras skip the filters above and override the environment. A bad name or value is an error
  // here, whereas the environment's own are silently left out.
  for (const auto& [name, value] : extras) {
    if (!fit_name(name))
      return std::unexpected(
          fmt::format("`{}` is no variable name a program can be given: a name "
                      "is letters, digits and _, and does not start with a digit",
                      text::lossy_utf8(name)));
    if (value.find('\0') != std::string::npos)
      return std::unexpected(fmt::format(
          "the value of `{}` holds a NUL byte, which no program's environment can carry", name));
    kept[name] = value;
  }
  std::string bytes;
  for (const auto& [name, value] : kept) {
    bytes += name;
    bytes += '=';
    bytes += value;
    bytes += '\0';
  }
  // A=1 and B=2 become A=1, NUL, B=2, NUL, NUL. An entry has at least its "=", so the empty one
  // can only mean the end; with no variables the block is a single NUL.
  bytes += '\0';
  return Handoff(std::move(bytes));
}

std::expected<void, std::string> Handoff::deliver(Path pipe, Path settings, Admission admit) && {
  // The limit applies twice, once to the wait for a reader and once to the writing, so the thread
  // can last about four minutes.
  return std::move(*this).deliver_within(std::move(pipe), std::move(settings), std::move(admit),
                                         std::chrono::seconds(120));
}

std::expected<void, std::string> Handoff::deliver_within(Path pipe, Path settings, Admission admit,
                                                         std::chrono::nanoseconds deadline) && {
  // Made before the thread starts, so that a reader can open the path as soon as this returns.
  if (auto made = owner::unix::named_pipe(pipe); !made)
    return std::unexpected(fmt::format("{}: {}", pipe.string(), made.error().message()));
  try {
    // The thread outlives this call and therefore owns all it uses. `pipe` is copied because the
    // handler below still needs it if the thread cannot start.
    std::thread writer([handoff = std::move(*this), pipe, settings = std::move(settings),
                        admit = std::move(admit), deadline] {
      ::pthread_setname_np(::pthread_self(), "corvane-handoff");
      // A reader that goes away fails the write instead of ending the runner.
      sigset_t pipe_signal;
      // The mask covers this thread alone; the failed write then reports EPIPE, which written
      // returns as an error.
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      try {
        (void)handoff.written(pipe, deadline, admit);
      } catch (...) {
        // The pipe is released below whatever the writing met.
      }
      (void)owner::unix::pipe_closed(pipe);
      // Removed only after the writing has ended, whether it succeeded or not.
      std::error_code ignored;
      std::filesystem::remove(settings, ignored);
    });
    writer.detach();
  } catch (const std::system_error& error) {
    std::error_code ignored;
    std::filesystem::remove(pipe, ignored);
    return std::unexpected(std::string(error.code().message()));
  }
  return {};
}

// True means every byte was written; false means no reader came, the admission refused or the
// reader stalled for too long.
std::expected<bool, owner::IoError> Handoff::written(const Path& pipe,
                                                     std::chrono::nanoseconds deadline,
                                                     const Admission& admit) const {
  using Clock = std::chrono::steady_clock;
  const auto first = Clock::now() + deadline;
  owner::Fd out;
  for (;;) {
    auto opened = owner::unix::pipe_writer(pipe);
    if (!opened)
      return std::unexpected(opened.error());
    // An empty answer means there is no writer yet, so it is asked again until the first deadline.
    if (*opened) {
      out = std::move(**opened);
      break;
    }
    if (Clock::now() >= first)
      return false;
    std::this_thread::sleep_for(step);
  }
  // Asked once a reader has opened the pipe and before the first byte, so the answer is current. A
  // missing admission counts as a refusal.
  if (!admit || !admit())
    return false;
  // Set once for the whole block: progress does not extend it, and it is checked only when the
  // pipe is full.
  const auto second = Clock::now() + deadline;
  std::string_view rest = bytes_;
  while (!rest.empty()) {
    auto wrote = ::write(out.get(), rest.data(), rest.size());
    if (wrote > 0) {
      // A write may take only part of the block; the next one goes on from the remainder.
      rest.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote == 0)
      return false;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Clock::now() >= second)
        return false;
      std::this_thread::sleep_for(step);
      continue;
    }
    return std::unexpected(owner::IoError::last());
  }
  return true;
}

} // namespace corvane::sandbox::handoff
