/*
 * Pairs this machine with an account, either by a prompt shown to the user or by a key file, and
 * prints the outcome. Both ways hand their work to on_runtime, so a failure can come from two
 * layers: the runtime's own is returned at once, and the pairing's is turned into a CliError by
 * printed. For the prompt, the account is settled before any runtime starts.
 */
#include "cli/pair.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <fmt/core.h>

#include "cli/runtime.hpp"
#include "pair/key/key.hpp"

namespace corvane::cli {

namespace {

using corvane::pair::PairError;

constexpr std::string_view asked = "Email of the Corvane account this machine will work for: ";

std::string answer_at_terminal() {
  // fputs reads up to a terminating null, so asked must stay a whole string literal. The prompt
  // has no line break, so without the flush it could sit in the buffer while getline waits.
  std::fputs(asked.data(), stdout);
  if (std::fflush(stdout) != 0)
    return {};
  std::string line;
  // End of input gives the same empty answer as a failed flush, and email_of then has to judge it.
  if (!std::getline(std::cin, line))
    return {};
  return line;
}

std::expected<void, CliError> printed(const corvane::pair::Result<corvane::pair::Paired>& paired,
                                      const home::Home& home) {
  if (!paired)
    return std::unexpected(CliError(CliError::Kind::Pair, paired.error().message()));
  fmt::print("{}", corvane::pair::paired_lines(*paired, home));
  std::fflush(stdout);
  return {};
}

} // namespace

corvane::pair::Result<std::string> expected_account(const std::optional<std::string>& given,
                                                    bool input_terminal, bool output_terminal,
                                                    const std::function<std::string()>& ask) {
  // A given account skips the terminal checks, so a script can pair without one. ask runs only
  // when both ends are terminals.
  if (given)
    return corvane::pair::email_of(*given);
  if (!input_terminal || !output_terminal)
    return std::unexpected(PairError(PairError::Kind::NoTerminal));
  return corvane::pair::email_of(ask());
}

std::expected<void, CliError> pair(const home::Home& home, const places::Places& places,
                                   const corvane::pair::Request& request,
                                   const std::optional<std::string>& expected) {
  auto account = expected_account(expected, ::isatty(STDIN_FILENO) != 0,
                                  ::isatty(STDOUT_FILENO) != 0, answer_at_terminal);
  if (!account)
    return std::unexpected(CliError(CliError::Kind::Pair, account.error().message()));
  auto show = [&account](const corvane::pair::Started& started) {
    fmt::print("{}\n", corvane::pair::shown_prompt(started, *account));
    // The flush gets the prompt out while the pairing is still under way, also when the output is
    // a pipe.
    std::fflush(stdout);
  };
  auto detect = corvane::pair::detecting(places);
  auto paired = on_runtime([&](boost::asio::any_io_executor blocking) {
    return corvane::pair::this_machine(std::move(blocking), home, request, *account, show, detect);
  });
  if (!paired)
    return std::unexpected(std::move(paired.error()));
  return printed(*paired, home);
}

std::expected<void, CliError> enroll(const home::Home& home, const places::Places& places,
                                     const corvane::pair::Request& request,
                                     const std::filesystem::path& key_file) {
  auto paired = on_runtime([&](boost::asio::any_io_executor blocking) {
    return corvane::pair::key::with_key(std::move(blocking), home, places, request, key_file);
  });
  if (!paired)
    return std::unexpected(std::move(paired.error()));
  return printed(*paired, home);
}

} // namespace corvane::cli
