/*
 * Carries out one parsed command and returns the exit status of the process. The dispatcher first
 * takes the commands that need their own status rules or must not depend on a resolved home, then
 * passes the rest to one function that resolves the home and the user's places and tries each
 * command type in turn. Arms that give a Done end in finish, which maps success to 0 and a failure
 * to 1 with a message on standard error. The hook relay, the box and the desktop host return a
 * status of their own.
 */
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/core.h>

#include "cli/boxed.hpp"
#include "cli/cli.hpp"
#include "cli/command.hpp"
#include "cli/daemon.hpp"
#include "cli/detect.hpp"
#include "cli/error.hpp"
#include "cli/grant.hpp"
#include "cli/hook.hpp"
#include "cli/pair.hpp"
#include "cli/runtime.hpp"
#include "cli/server.hpp"
#include "cli/uninstall.hpp"
#include "cli/unpair.hpp"
#include "gateway/gateway.hpp"
#include "home/home.hpp"
#include "owner/owner.hpp"
#include "package/package.hpp"
#include "pair/key/key.hpp"
#include "pair/key/unix.hpp"
#include "places/places.hpp"

namespace corvane::cli {

namespace {

using Done = std::expected<void, CliError>;

constexpr std::string_view laws_failed =
    "Corvane failed while checking its laws, so the tool is denied.";

int finish(const Done& done) {
  // Success prints nothing here: the arm has already written its result. The failure goes to
  // standard error, so a program reading standard output never takes it for a result.
  if (done)
    return 0;
  fmt::print(stderr, "corvane: {}\n", done.error().message());
  return 1;
}

// The commands whose arms this build does not carry yet fail plainly rather than pretend.
CliError not_built(std::string_view words) {
  return CliError::message(
      fmt::format("this build of corvane does not carry `corvane {}` yet", words));
}

std::string_view words_of(const Command::Variant& command) {
  // The last branch catches whatever type is not named before it, so a new command needs its own
  // branch or it would be called desktop. The views returned point at literals and do not depend
  // on the command.
  return std::visit(
      [](const auto& c) -> std::string_view {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::Pair>)
          return "pair";
        else if constexpr (std::is_same_v<C, Command::KeySave>)
          return "key save";
        else if constexpr (std::is_same_v<C, Command::Daemon>)
          return "daemon";
        else if constexpr (std::is_same_v<C, Command::Service>)
          return "service";
        else if constexpr (std::is_same_v<C, Command::Status>)
          return "status";
        else if constexpr (std::is_same_v<C, Command::Doctor>)
          return "doctor";
        else if constexpr (std::is_same_v<C, Command::Uninstall>)
          return "uninstall";
        else if constexpr (std::is_same_v<C, Command::Hook>)
          return "hook";
        else if constexpr (std::is_same_v<C, Command::Mcp>)
          return "mcp";
        else if constexpr (std::is_same_v<C, Command::Package>)
          return "package";
        else if constexpr (std::is_same_v<C, Command::Detect>)
          return "detect";
        else if constexpr (std::is_same_v<C, Command::Unpair>)
          return "unpair";
        else if constexpr (std::is_same_v<C, Command::Approve>)
          return "approve";
        else if constexpr (std::is_same_v<C, Command::Roots>)
          return "roots";
        else if constexpr (std::is_same_v<C, Command::Grant>)
          return "grant";
        else if constexpr (std::is_same_v<C, Command::Update>)
          return "update";
        else if constexpr (std::is_same_v<C, Command::Box>)
          return "box";
        else
          return "desktop";
      },
      command);
}

// Writes all of the text to standard output.
bool printed(std::string_view text) {
  // This writes to the descriptor itself, not through the buffer of stdout, so a failed write is
  // known at once. Text still waiting in that buffer would come out after this one.
  return owner::write_all(STDOUT_FILENO, text).has_value();
}

// The relay's arm: it never fails with 1. A failure of its own denies the tool through the
// engine's exit-status convention at the two moments that rule a tool, and passes elsewhere.
int hook_arm(const Command::Hook& hook, const std::optional<Path>& home_option) {
  // An engine that stopped reading would otherwise end the relay by SIGPIPE, a status it does
  // not take for a deny; the write's failure is the relay's own failure instead.
  ::signal(SIGPIPE, SIG_IGN);
  // An exception that got out of this function would end the process without the status 2 that
  // denies the tool, so everything from resolving the home to writing the answer stays inside the
  // try.
  try {
    std::optional<json::Value> output;
    auto home = home::Home::resolve(home_option);
    if (home) {
      output = hook::answer(*home, hook.moment, hook.engine, hook.guarded, STDIN_FILENO);
    } else {
      // The message goes to standard error because the engine reads the hook output from standard
      // output, which must hold nothing else.
      fmt::print(stderr, "corvane: {}\n", home.error().message());
      output = hook::unresolved(hook.moment, hook.engine, hook.guarded, STDIN_FILENO);
    }
    // The output is one line of compact JSON. Having none is a normal result that writes nothing
    // and ends with 0. A failed write is thrown, so the handler below is the one place that picks
    // the status for a failure.
    if (output && !printed(json::compact(*output) + "\n"))
      throw std::runtime_error("standard output refused the answer");
    return 0;
  } catch (...) {
    // These are the same two moments that failed_closed denies in every case. A failed write
    // therefore ends with 2 before a tool, but with 0 at a prompt.
    if (hook.moment != moment::Moment::BeforeTool && hook.moment != moment::Moment::Permission)
      return 0;
    fmt::print(stderr, "corvane: {}\n", laws_failed);
    return 2;
  }
}

std::expected<places::Places, CliError> user_places() {
  auto places = places::Places::resolve();
  if (!places)
    return std::unexpected(CliError::no_home(places.error().variable));
  return std::move(*places);
}

// `box`: its home and places failures are its own variant.
int box_arm(const Command::Box& box, const std::optional<Path>& home_option) {
  auto home = home::Home::resolve(home_option);
  if (!home)
    return finish(std::unexpected(CliError(CliError::Kind::Box, home.error().message())));
  auto places = places::Places::resolve();
  if (!places)
    return finish(
        std::unexpected(CliError(CliError::Kind::Box, no_home_text(places.error().variable))));
  // The value is copied into a string at once, since the pointer from getenv may not survive a
  // later change of the environment. An unset variable becomes an empty optional, while one set to
  // nothing stays an empty string, so the two remain distinct.
  const char* variable = std::getenv("CORVANE_SANDBOX");
  auto status = boxed::run(*home, *places, box.boxing,
                           variable ? std::optional<std::string>(variable) : std::nullopt);
  if (!status)
    return finish(std::unexpected(std::move(status.error())));
  // The box's status is passed through as it is, not reduced to 0 or 1.
  return *status;
}

// `key save`: only the places are resolved.
Done key_save(const Command::KeySave& save) {
  auto places = user_places();
  if (!places)
    return std::unexpected(std::move(places.error()));
  auto path = corvane::pair::key::saved_to(save.file, places->home);
  if (!path)
    return std::unexpected(CliError(CliError::Kind::Pair, path.error().message()));
  // The effective user id is passed, the one the system checks when this process creates or opens
  // files.
  if (auto saved = corvane::pair::key::unix::save(*path, places->home, ::geteuid()); !saved)
    return std::unexpected(CliError(CliError::Kind::Pair, saved.error().message()));
  const std::string shown = path->string();
  // The key is already saved at this point, so a failure here tells only that the message could
  // not be written. The path appears twice: once to say where the key is, once inside the command
  // to run next.
  if (!printed(fmt::format("The enrollment key is saved to {}, and only you can read it. Pair "
                           "this machine with `corvane pair --kind server --credential-store file "
                           "--key-file {}`.\n",
                           shown, shown)))
    return std::unexpected(CliError::message("cannot print to standard output"));
  return {};
}

// `approve` and `roots`: one grant request, its answer printed.
Done grant_command(const Command::Variant& command, const std::optional<Path>& home_option) {
  auto home = home::Home::resolve(home_option);
  if (!home)
    return std::unexpected(CliError(CliError::Kind::Home, home.error().message()));
  // Each step uses the value of the one before, and the first failure ends the command. The home
  // is resolved earlier still, so a bad home is reported before a bad folder.
  CORVANE_TRY(request, grant::grant_request(command));
  CORVANE_TRY(answer, grant::ask_grant(*home, request));
  CORVANE_TRY(text, grant::said(answer));
  fmt::print("{}\n", text);
  return {};
}

Done owner_command(const Command::Variant& command, const std::optional<Path>& home_option) {
  // Home and places are resolved for every command that gets here, so either failure is reported
  // ahead of anything the command itself would say. Each arm below returns on its own, and none
  // falls through to the next.
  auto home = home::Home::resolve(home_option);
  if (!home)
    return std::unexpected(CliError(CliError::Kind::Home, home.error().message()));
  auto places = user_places();
  if (!places)
    return std::unexpected(std::move(places.error()));
  // The gateway serves the engine's session on standard input and output.
  if (const auto* asked = std::get_if<Command::Mcp>(&command)) {
    if (auto served = gateway::serve(*home, *places, asked->engine); !served)
      return std::unexpected(CliError(CliError::Kind::Gateway, served.error().message()));
    return {};
  }
  if (const auto* asked = std::get_if<Command::Daemon>(&command)) {
    const char* variable = std::getenv("CORVANE_SANDBOX");
    // The places are moved into the daemon and must not be used after this, which holds because
    // the arm returns directly. The sandbox option and the variable are both handed to
    // daemon_runtime; this arm does not choose between them.
    return daemon(*home, std::move(*places),
                  daemon_runtime(asked->sandbox,
                                 variable ? std::optional<std::string>(variable) : std::nullopt),
                  asked->health);
  }
  if (const auto* asked = std::get_if<Command::Pair>(&command)) {
    const corvane::pair::Request request{asked->cloud, asked->kind, asked->name, asked->store};
    // A key file selects enrolment, and expect_account is then not passed on. Without one, the
    // expected account goes to pair, which asks for it if it is unset.
    if (asked->key_file)
      return enroll(*home, *places, request, *asked->key_file);
    return pair(*home, *places, request, asked->expect_account);
  }
  if (const auto* asked = std::get_if<Command::Doctor>(&command)) {
    auto report = server::doctor(*home, *places, asked->json);
    if (!report)
      return std::unexpected(std::move(report.error()));
    if (!printed(report->text + "\n"))
      return std::unexpected(CliError::message("cannot print to standard output"));
    // The report has to be written before this failure is returned, because the failure's text
    // refers the user to the report's FAIL lines. The command then ends with 1 although the report
    // came out whole.
    if (report->failed)
      return std::unexpected(CliError(CliError::Kind::DoctorFailed, {}));
    return {};
  }
  if (const auto* asked = std::get_if<Command::Status>(&command)) {
    auto text = server::status(*home, *places, asked->json);
    if (!text)
      return std::unexpected(std::move(text.error()));
    if (!printed(*text + "\n"))
      return std::unexpected(CliError::message("cannot print to standard output"));
    return {};
  }
  if (const auto* asked = std::get_if<Command::Service>(&command)) {
    auto text = server::service(*home, *places, asked->action);
    if (!text)
      return std::unexpected(std::move(text.error()));
    // The action has already run by now, so an error here means only that its text could not be
    // written.
    if (!printed(*text + "\n"))
      return std::unexpected(CliError::message("cannot print to standard output"));
    return {};
  }
  if (const auto* asked = std::get_if<Command::Package>(&command)) {
    auto report = on_runtime([&](boost::asio::any_io_executor blocking) {
      return package::run(*home, *places, asked->harness, asked->registered, std::move(blocking));
    });
    // Two results are nested: the outer one fails when the runtime does, the inner one when the
    // packaging does. The outer must be tested first, since the inner exists only if the outer
    // succeeded.
    if (!report)
      return std::unexpected(std::move(report.error()));
    if (!*report)
      return std::unexpected(CliError(CliError::Kind::Package, report->error().message()));
    if (!printed((*report)->text() + "\n"))
      return std::unexpected(CliError::message("cannot print to standard output"));
    return {};
  }
  if (const auto* asked = std::get_if<Command::Uninstall>(&command)) {
    auto text = server::uninstall(*home, *places, asked->purge);
    if (!text)
      return std::unexpected(std::move(text.error()));
    if (!printed(*text + "\n"))
      return std::unexpected(CliError::message("cannot print to standard output"));
    return {};
  }
  if (std::holds_alternative<Command::Unpair>(command)) {
    auto text = unpair(*home, *places);
    if (!text)
      return std::unexpected(std::move(text.error()));
    if (!printed(*text + "\n"))
      return std::unexpected(CliError::message("cannot print to standard output"));
    return {};
  }
  // Like the daemon's arm, this returns the callee's result directly, and no text is printed here.
  if (const auto* asked = std::get_if<Command::Detect>(&command))
    return detect(*home, *places, asked->folder);
  // Whatever update returns is wrapped as a failure, so this command ends with 1 and the message
  // it was given.
  if (std::holds_alternative<Command::Update>(command))
    return std::unexpected(update());
  // This catches a command type that has an arm neither here nor in run, and names it by its
  // words.
  return std::unexpected(not_built(words_of(command)));
}

} // namespace

int run(const Command& command, const std::optional<Path>& home) {
  const auto& value = command.value;
  // The hook must not pass through finish: its statuses are 0 and 2, and a 1 would not carry the
  // deny.
  if (const auto* hook = std::get_if<Command::Hook>(&value))
    return hook_arm(*hook, home);
  if (const auto* box = std::get_if<Command::Box>(&value))
    return box_arm(*box, home);
  // The desktop's commands use the default home only, and resolve it themselves.
  if (const auto* desktop = std::get_if<Command::Desktop>(&value)) {
    // Without a request the host runs and its status is returned unchanged. With one, the request
    // is carried out and finish sets the status.
    if (!desktop->asked)
      return desktop::host();
    return finish(desktop::ask(*desktop->asked, STDIN_FILENO));
  }
  // No grant is written from the command line, so nothing is resolved for it.
  if (std::holds_alternative<Command::Grant>(value))
    return finish(std::unexpected(CliError(
        CliError::Kind::Trust,
        "a grant on this machine is written by `corvane grant`, the helper that runs as root")));
  // This stands ahead of the general path so that a home that cannot be resolved does not stop a
  // key from being saved.
  if (const auto* save = std::get_if<Command::KeySave>(&value))
    return finish(key_save(*save));
  // Both are passed on as the whole variant, because grant_request tells them apart itself.
  if (std::holds_alternative<Command::Approve>(value) ||
      std::holds_alternative<Command::Roots>(value))
    return finish(grant_command(value, home));
  return finish(owner_command(value, home));
}

} // namespace corvane::cli
