/*
 * Answers the owner's commands about this machine's service, turning each outcome into text to
 * print or a `CliError`. `status` collects what it can into one JSON document, then prints that
 * document or hands it to `status_text`, so both forms rest on the same values. `doctor` runs an
 * asynchronous gathering to its end before it judges the facts. `service` resolves the running
 * program's path before it looks at the action. No command here leaves state in memory for the
 * next one.
 */
#include "cli/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "doctor/gather.hpp"
#include "feed/feed.hpp"
#include "home/home.hpp"
#include "local/protocol.hpp"
#include "local/unix_socket.hpp"
#include "places/places.hpp"
#include "provision/provision.hpp"
#include "sandbox/srt.hpp"
#include "service/service.hpp"
#include "trust/shown.hpp"
#include "update/update.hpp"

namespace corvane::cli::server {

namespace {

// Takes the result by value so that the text can be moved out; an error keeps its message and
// becomes `Kind::Service`.
std::expected<std::string, CliError>
or_cli(std::expected<std::string, service::ServiceError> done) {
  if (!done)
    return std::unexpected(CliError(CliError::Kind::Service, done.error().message()));
  return std::move(*done);
}

constexpr std::chrono::seconds status_wait{3};
constexpr std::string_view middle_dot = "\u00b7";

// The value as the terminal may show it: a text's hidden code points escaped, else `absent`.
std::string shown_text(const json::Value& document, std::string_view member,
                       std::string_view absent = "") {
  auto found = document.find(member);
  // A null member counts as absent too: `status` stores a null machine when it has neither an
  // answer nor a credential, and the text then says "not paired".
  if (found == document.end() || !found->is_string())
    return std::string(absent);
  return trust::shown(found->get_ref<const std::string&>());
}

// Gives a shared null for a missing member or a document that is no object, so lookups chain: with
// no "grants", asking that result for "approvals" is null again. The reference otherwise points
// into `document`, which must outlive it.
const json::Value& member_of(const json::Value& document, std::string_view member) {
  static const json::Value none;
  if (!document.is_object())
    return none;
  auto found = document.find(member);
  return found == document.end() ? none : *found;
}

// Labels fill ten columns and one space follows, so values line up at the twelfth. The longest
// label in use, "last poll", has nine characters; one over ten would push its value out of line.
std::string padded(std::string_view label, std::string_view value) {
  return fmt::format("{:<10} {}", label, value);
}

} // namespace

std::string status_text(const json::Value& document) {
  std::vector<std::string> lines;
  lines.push_back(padded("machine", shown_text(document, "machine", "not paired")));

  // "stopped" is the word `status` writes when no daemon answered, so it is tested before the
  // link. Other words, such as "draining", are printed as they come.
  const auto runner = shown_text(document, "runner");
  if (runner == "stopped")
    lines.push_back(padded(
        "runner", "stopped: start it with `systemctl --user start corvane` or `corvane daemon`"));
  else if (member_of(document, "connected") == json::Value(true))
    lines.push_back(padded("runner", fmt::format("{}, linked to the cloud", runner)));
  else
    lines.push_back(padded("runner", fmt::format("{}, not linked to the cloud", runner)));

  // `status` stores null both when the runner did not answer and when it has no last-heard age;
  // both print as "never".
  const auto& age = member_of(document, "lastPollAgeSeconds");
  lines.push_back(padded("last poll", age.is_number_unsigned()
                                          ? fmt::format("{}s ago", age.get<std::uint64_t>())
                                          : std::string("never")));
  lines.push_back(padded("version", fmt::format("{} {} channel {}", shown_text(document, "version"),
                                                middle_dot, shown_text(document, "channel"))));
  lines.push_back(padded("update", shown_text(document, "update")));

  // Entries that are not strings are skipped and each name is escaped by itself. The number
  // printed comes from the "running" member, not from this list: sessions a and b with running 2
  // give "2 running: a, b".
  std::vector<std::string> sessions;
  if (const auto& listed = member_of(document, "sessions"); listed.is_array())
    for (const auto& session : listed)
      if (session.is_string())
        sessions.push_back(trust::shown(session.get_ref<const std::string&>()));
  if (sessions.empty())
    lines.push_back(padded("sessions", "none running"));
  else
    lines.push_back(
        padded("sessions", fmt::format("{} running: {}", member_of(document, "running").dump(),
                                       fmt::join(sessions, ", "))));

  const auto& grants = member_of(document, "grants");
  const auto& approvals = member_of(grants, "approvals");
  const auto& roots = member_of(grants, "roots");
  // Both counts must be present. `status` leaves them null without a daemon's answer, which is
  // different from a true count of 0.
  if (approvals.is_number_unsigned() && roots.is_number_unsigned())
    lines.push_back(padded(
        "grants",
        fmt::format("{} approvals, {} roots {} next expiry: none, grants on this machine "
                    "do not expire",
                    approvals.get<std::uint64_t>(), roots.get<std::uint64_t>(), middle_dot)));
  else
    lines.push_back(padded("grants", "read by the running runner only"));

  const auto& unit = member_of(document, "service");
  // A null state reads as "unknown": active "active" with enabled null gives "corvane.service
  // active · unknown".
  auto word = [&](std::string_view member) {
    const auto& value = member_of(unit, member);
    return value.is_string() ? value.get<std::string>() : std::string("unknown");
  };
  if (member_of(unit, "installed") == json::Value(true))
    lines.push_back(padded("service", fmt::format("corvane.service {} {} {}", word("active"),
                                                  middle_dot, word("enabled"))));
  else
    lines.push_back(padded("service", "no corvane.service for this account"));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// A failed question to the daemon is no error here: it is reported as a stopped runner. A new
// field has to be added to the document and, to appear in the text form, to `status_text` as well.
std::expected<std::string, CliError> status(const home::Home& home, const places::Places& places,
                                            bool json) {
  std::optional<local::protocol::RunnerStatus> answered;
  auto asked = local::unix_socket::ask<local::protocol::GrantAnswer>(
      home, local::Endpoint::Grant,
      local::protocol::GrantRequest{local::protocol::GrantRequest::Status{}}, status_wait);
  // `answered` stays empty if the question failed or if the outcome holds another alternative than
  // `Status`; every later choice on `answered` treats the two alike.
  if (asked)
    if (auto* said = std::get_if<local::protocol::GrantAnswer::Status>(&asked->outcome))
      answered = std::move(said->status);
  std::optional<std::string> stored;
  // The stored name serves only when the daemon gave no answer; without a credential it stays
  // empty and becomes null.
  if (auto credential = home.held_in(false))
    stored = credential->machine_id;
  const auto unit = service::Service::of_user(places).state();

  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
  };
  json::Value document = json::Value::object();
  document["runner"] = !answered ? "stopped" : answered->draining ? "draining" : "running";
  document["machine"] = answered ? json::Value(answered->machine) : optional_text(stored);
  document["connected"] = answered && answered->connected;
  document["lastPollAgeSeconds"] = answered && answered->last_heard_age
                                       ? json::Value(*answered->last_heard_age)
                                       : json::Value(nullptr);
  document["version"] = CORVANE_VERSION;
  document["channel"] = feed::installed().value_or("none built in");
  document["update"] =
      "checked by `corvane update`; a package install updates through its package manager";
  document["sessions"] = answered ? json::Value(answered->sessions) : json::Value::array();
  document["running"] = answered ? answered->running : std::uint64_t{0};
  document["grants"] = {
      {"approvals", answered ? json::Value(answered->approvals) : json::Value(nullptr)},
      {"roots", answered ? json::Value(answered->roots) : json::Value(nullptr)},
      {"nextExpiry", nullptr}};
  document["service"] = {{"installed", unit.installed},
                         {"active", optional_text(unit.active)},
                         {"enabled", optional_text(unit.enabled)}};
  if (json)
    return json::pretty(document);
  return status_text(document);
}

std::expected<Doctored, CliError> doctor(const home::Home& home, const places::Places& places,
                                         bool json) {
  // Optional so that it can be declared outside the `try` and filled inside it; the `catch`
  // returns, so it holds a value when it is read below.
  std::optional<doctor::Facts> facts;
  try {
    boost::asio::io_context runtime(1);
    // Declared after `runtime`, so it is destroyed first. If an exception skips the `join` below,
    // the pool's destructor still stops and joins its thread.
    boost::asio::thread_pool blocking(1);
    auto gathered = boost::asio::co_spawn(
        runtime, doctor::gather(home, places, doctor::vetted(), blocking.get_executor()),
        boost::asio::use_future);
    // Runs the coroutine on this thread and returns when no work is left. It must come before
    // `get`, which would otherwise wait for a result nobody is producing; `get` also rethrows what
    // the coroutine threw.
    runtime.run();
    facts = gathered.get();
    blocking.join();
  } catch (const std::system_error& failed) {
    return std::unexpected(CliError(CliError::Kind::CloudRuntime, failed.what()));
  }
  const auto list = doctor::checks(*facts, home.path());
  // A failed check is still a successful result of `doctor`: one `Fail` verdict sets the flag,
  // whichever form is printed.
  Doctored out;
  for (const auto& check : list)
    out.failed = out.failed || check.verdict == doctor::Verdict::Fail;
  out.text = json ? doctor::rendered_json(list) : doctor::rendered(list);
  return out;
}

#ifndef CORVANE_INSTALLER_KEY
// Lets the assignment to `setup.key` compile when the build defines no key.
#define CORVANE_INSTALLER_KEY ""
#endif

// Both requests get the same `Setup`, and `state` only picks which function receives it. There is
// no `CliError` path: the caller gets whichever answer comes back as JSON.
std::string sandbox_answer(const home::Home& home, bool state) {
  provision::Setup setup;
  setup.channel = feed::installed();
  setup.installer_of = [](std::string_view channel) { return sandbox::installer_of(channel); };
  setup.hint = sandbox::install();
  setup.key = CORVANE_INSTALLER_KEY;
  setup.runtime = [](const home::Home& runner) { return doctor::runtime(runner); };
  auto answer = state ? provision::state(home, setup) : provision::install(home, setup);
  return json::compact(answer.to_json());
}

std::expected<std::string, CliError> service(const home::Home& home, const places::Places& places,
                                             Command::ServiceAction action) {
  // Every form names the program first: the unit must start this very file, links resolved.
  std::error_code failed;
  // The overload with an error code reports a failure instead of throwing. As this precedes the
  // switch, even `Remove` ends with `ProgramPlace` if the path cannot be resolved.
  const auto program = std::filesystem::canonical("/proc/self/exe", failed);
  if (failed)
    return std::unexpected(CliError(CliError::Kind::ProgramPlace, failed.message()));
  auto unit = service::Service::of_user(places);
  switch (action) {
  case Command::ServiceAction::Install: {
    // The home folder and the environment to carry are settled before `install`, so a failure in
    // either returns with no unit installed.
    if (auto ensured = home.ensure(); !ensured)
      return std::unexpected(CliError(CliError::Kind::Home, ensured.error().message()));
    auto carried = service::carried(service::process_environment());
    if (!carried)
      return or_cli(std::unexpected(std::move(carried.error())));
    return or_cli(unit.install(program, home.path(), *carried));
  }
  case Command::ServiceAction::Remove: {
    // The result has two layers: the outer one says whether the removal failed, the inner one
    // whether there was a unit at all. Finding none is a success with its own sentence, and
    // `**removed` is reached only after both tests.
    auto removed = unit.remove();
    if (!removed)
      return std::unexpected(CliError(CliError::Kind::Service, removed.error().message()));
    if (!*removed)
      return std::string("No Corvane service was installed for this account.");
    const auto& gone = **removed;
    if (gone.confirmed)
      return fmt::format("Stopped and removed {}.", gone.unit.string());
    return fmt::format("Removed {}; systemd did not confirm the stop, so check `systemctl --user "
                       "status corvane`.",
                       gone.unit.string());
  }
  // Always refused, with the service's own message as the reason.
  case Command::ServiceAction::SystemUnit:
    return std::unexpected(
        CliError(CliError::Kind::Service, service::ServiceError::never_root().message()));
  // Leaves the switch for the last return, which only renders the unit's text; this form neither
  // prepares the home folder nor installs.
  case Command::ServiceAction::UserUnit:
    break;
  }
  return or_cli(service::Unit{program, home.path(), std::nullopt, unit.systemd_version()}.text());
}

} // namespace corvane::cli::server

namespace corvane::cli {

// A fault in the built-in version string is reported ahead of the missing channel.
CliError update() {
  if (auto fault = update::semantic_version_fault(CORVANE_VERSION))
    return CliError::message(*fault);
  return CliError(CliError::Kind::Update,
                  update::UpdateError(update::UpdateError::Kind::NoChannel).message());
}

} // namespace corvane::cli
