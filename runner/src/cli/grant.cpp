/*
 * Turns an approve or roots command into one request to the daemon, and the daemon's answer into
 * text for the terminal. The caller runs three steps in order: the command becomes a request, the
 * request is encoded and exchanged over the grant socket, and the parsed answer becomes the text.
 * Each step reports its failure as a CliError, so a later step only ever sees a good value. No
 * state is kept between calls.
 */
#include "cli/grant.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "local/line.hpp"
#include "local/unix_socket.hpp"
#include "owner/owner.hpp"
#include "trust/shown.hpp"

namespace corvane::cli::grant {

namespace protocol = local::protocol;
using Request = protocol::GrantRequest;
using Answer = protocol::GrantAnswer;

namespace {

constexpr std::string_view pin_note =
    "The pin covers the command line shown above only: the files and programs it loads are not "
    "pinned and can change after you approve.";

// A request the daemon may answer by asking the owner at their terminal.
bool asks_owner(const Request& request) {
  // Listing what is pending, listing roots and removing a root are left out, so ask_grant opens no
  // terminal for them.
  return std::holds_alternative<Request::Approve>(request.op) ||
         std::holds_alternative<Request::AddRoot>(request.op) ||
         std::holds_alternative<Request::ApproveLayer>(request.op);
}

} // namespace

std::expected<Path, CliError> absolute(const Path& folder) {
  // An absolute folder returns before the current folder is read, so it works even where that one
  // cannot be read. A relative one is joined as typed: ../x under /home/u gives /home/u/../x.
  if (folder.is_absolute())
    return folder;
  std::error_code ec;
  Path here = std::filesystem::current_path(ec);
  if (ec)
    return std::unexpected(
        CliError(CliError::Kind::Home,
                 fmt::format("cannot read the current folder to place a relative Corvane home: {}",
                             owner::IoError::os(ec.value()).message())));
  return here / folder;
}

std::expected<Request, CliError> grant_request(const Command::Variant& command) {
  if (const auto* approve = std::get_if<Command::Approve>(&command)) {
    // The layer is tested before the pin, so a command with both asks for the layer. With neither,
    // the request is for the pending list.
    if (approve->layer) {
      CORVANE_TRY(folder, grant::absolute(*approve->layer));
      return Request{Request::ApproveLayer{std::move(folder)}};
    }
    if (approve->pin)
      return Request{Request::Approve{*approve->pin}};
    return Request{Request::Pending{}};
  }
  if (const auto* roots = std::get_if<Command::Roots>(&command)) {
    switch (roots->operation) {
    case Command::RootsOperation::List:
      return Request{Request::Roots{}};
    case Command::RootsOperation::Add: {
      CORVANE_TRY(folder, grant::absolute(roots->folder));
      return Request{Request::AddRoot{std::move(folder)}};
    }
    case Command::RootsOperation::Remove: {
      CORVANE_TRY(folder, grant::absolute(roots->folder));
      return Request{Request::RemoveRoot{std::move(folder)}};
    }
    }
  }
  return std::unexpected(CliError::message("not a grant request"));
}

std::expected<Answer, CliError> ask_grant(const home::Home& home, const Request& request) {
  // The owner's own terminal, when there is one; the daemon asks nowhere else.
  owner::Fd terminal;
  // A failed open is no error here: the request is still sent. O_NOCTTY keeps the open from giving
  // the process a controlling terminal, and O_CLOEXEC keeps the descriptor out of any program
  // started later.
  if (asks_owner(request))
    terminal = owner::Fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  auto line = local::line::encoded_record(request);
  if (!line)
    return std::unexpected(CliError(CliError::Kind::Local, line.error().message()));
  // The descriptor is only lent to the exchange, so terminal must stay alive until the call
  // returns. The time limit is grant_wait, 120 seconds, since a person may be reading and typing
  // meanwhile.
  auto answer = local::unix_socket::exchange(
      home, local::Endpoint::Grant, *line, std::chrono::nanoseconds(grant_wait),
      local::unix_socket::unlimited_silence, terminal ? terminal.get() : -1);
  if (!answer)
    return std::unexpected(CliError(CliError::Kind::Local, answer.error().message()));
  auto parsed = local::line::parsed<Answer>(*answer);
  if (!parsed)
    return std::unexpected(CliError(CliError::Kind::Local, parsed.error().message()));
  return std::move(*parsed);
}

std::expected<std::string, CliError> said(const Answer& answer) {
  // Refused is the one outcome that becomes an error and so ends the command with status 1. The
  // others, Busy and Stopping included, are printed as ordinary text and end with 0.
  return std::visit(
      [](const auto& outcome) -> std::expected<std::string, CliError> {
        using O = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<O, Answer::Pending>) {
          return protocol::pending_text(outcome.items);
        } else if constexpr (std::is_same_v<O, Answer::Granted>) {
          return fmt::format("Approved on this machine: {}", outcome.text);
        } else if constexpr (std::is_same_v<O, Answer::Declined>) {
          return fmt::format("Set aside until it changes: {}", outcome.text);
        } else if constexpr (std::is_same_v<O, Answer::Removed>) {
          return std::string(outcome.removed ? "Removed." : "No such root on this machine.");
        } else if constexpr (std::is_same_v<O, Answer::Roots> || std::is_same_v<O, Answer::Trees>) {
          // Paths are parted by line breaks with none at the end: two roots give one break, and an
          // empty list gives an empty text.
          std::string out;
          bool first = true;
          auto add = [&](const Path& path) {
            if (!first)
              out += '\n';
            first = false;
            out += trust::shown_path(path);
          };
          if constexpr (std::is_same_v<O, Answer::Roots>) {
            for (const auto& root : outcome.roots)
              add(root);
          } else {
            for (const auto& tree : outcome.trees)
              add(tree.path);
          }
          return out;
        } else if constexpr (std::is_same_v<O, Answer::NeedsRoot>) {
          // The pin note speaks of the command line shown above, so it has to follow the outcome's
          // text.
          return fmt::format("{}\n{}\nOn this machine only root writes a grant. To grant it, run "
                             "this in your own terminal:\n  {}",
                             outcome.text, pin_note, trust::shown(outcome.command));
        } else if constexpr (std::is_same_v<O, Answer::Refused>) {
          return std::unexpected(CliError::message(trust::shown(outcome.reason)));
        } else if constexpr (std::is_same_v<O, Answer::Stopping>) {
          return std::string("The Corvane runner is stopping.");
        } else if constexpr (std::is_same_v<O, Answer::Busy>) {
          return fmt::format("The Corvane runner is busy with {} running sessions.",
                             outcome.running);
        } else {
          // What is left is the outcome with a status member. A new outcome without one fails to
          // compile here until it gets its own branch.
          return json::pretty(json::write(outcome.status), 2);
        }
      },
      answer.outcome);
}

} // namespace corvane::cli::grant
