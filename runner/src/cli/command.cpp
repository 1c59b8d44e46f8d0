/*
 * Turns the matches of a parsed command tree into one typed Command. `parsed` takes the selected
 * sub-command, `variant` picks a reader by its name, and the readers fetch values through `one`,
 * `many` and `flag`, which all go through `argument`. A missing required value or an unknown word
 * yields none, which travels unchanged up to the caller. An argument name that the tree does not
 * define ends the process instead, so names here and in the tree must change together.
 */
#include "cli/command.hpp"

#include <cstdlib>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

namespace corvane::cli {

namespace {

// Tries the id as a long option first, then as a positional: `engine` is found as `--engine`,
// while `moment` has no such option and is found by its bare name. The reference belongs to the
// matches and must not outlive them.
const CLI::Option& argument(const CLI::App& matches, std::string_view id) {
  const CLI::Option* option = matches.get_option_no_throw(fmt::format("--{}", id));
  if (option == nullptr)
    option = matches.get_option_no_throw(std::string(id));
  if (option == nullptr) {
    fmt::print(stderr, "corvane: the command tree has no argument {} on {}\n", id,
               matches.get_name());
    std::abort();
  }
  return *option;
}

std::optional<Path> one_path(const CLI::App& matches, std::string_view id) {
  auto value = one(matches, id);
  if (!value)
    return std::nullopt;
  return Path(*value);
}

std::vector<Path> many_paths(const CLI::App& matches, std::string_view id) {
  std::vector<Path> paths;
  // `many` returns a copy, so moving the strings out of it leaves the matches intact.
  for (auto& value : many(matches, id))
    paths.emplace_back(std::move(value));
  return paths;
}

// The one selected sub-command of a command, or none.
const CLI::App* chosen(const CLI::App& app) {
  auto selected = app.get_subcommands();
  return selected.empty() ? nullptr : selected.front();
}

// Without `--credential-store` the Keychain default stands; an unknown store name refuses the
// whole command rather than falling back to it. The values are placed by position and several
// share a type, so a swapped pair would still compile.
std::optional<Command::Variant> pair(const CLI::App& m) {
  Command::Pair pair{one(m, "cloud"),           one(m, "name"),           one(m, "kind"),
                     CredentialStore::Keychain, one(m, "expect-account"), one_path(m, "key-file")};
  if (auto store = one(m, "credential-store")) {
    auto named = store_named(*store);
    if (!named)
      return std::nullopt;
    pair.store = *named;
  }
  return pair;
}

std::optional<Command::Variant> daemon(const CLI::App& m) {
  Command::Daemon daemon{one_path(m, "sandbox"), std::nullopt};
  // No `--health` leaves the port unset, but a value that names no port refuses the command, so a
  // mistyped port never starts a daemon without its endpoint.
  if (auto health = one(m, "health")) {
    auto port = port_named(*health);
    if (!port)
      return std::nullopt;
    daemon.health = *port;
  }
  return daemon;
}

std::optional<Command::Variant> service(const CLI::App& m) {
  const CLI::App* action = chosen(m);
  if (action == nullptr)
    return std::nullopt;
  const auto& name = action->get_name();
  if (name == "install")
    return Command::Service{Command::ServiceAction::Install};
  if (name == "remove")
    return Command::Service{Command::ServiceAction::Remove};
  // `--system` is looked up only under `unit`: asking a sub-command that lacks the flag would
  // abort in `argument`.
  if (name == "unit")
    return Command::Service{flag(*action, "system") ? Command::ServiceAction::SystemUnit
                                                    : Command::ServiceAction::UserUnit};
  return std::nullopt;
}

// Shared by `hook` and `mcp`, which both need an engine. The moment and `--guarded` are read only
// after the `mcp` case has returned, so that command's tree need not define them.
std::optional<Command::Variant> with_engine(const CLI::App& m, bool hook) {
  auto engine = one(m, "engine");
  if (!engine)
    return std::nullopt;
  auto named = engine_named(*engine);
  if (!named)
    return std::nullopt;
  if (!hook)
    return Command::Mcp{*named};
  auto moment = one(m, "moment");
  if (!moment)
    return std::nullopt;
  auto at = moment_named(*moment);
  if (!at)
    return std::nullopt;
  return Command::Hook{*at, *named, flag(m, "guarded")};
}

std::optional<Command::Variant> roots(const CLI::App& m) {
  const CLI::App* operation = chosen(m);
  // Plain `roots` lists. With a sub-command the folder is read before the name is compared, so
  // each sub-command of `roots` must define a `folder` argument.
  if (operation == nullptr)
    return Command::Roots{Command::RootsOperation::List, {}};
  auto folder = one_path(*operation, "folder");
  if (!folder)
    return std::nullopt;
  if (operation->get_name() == "add")
    return Command::Roots{Command::RootsOperation::Add, *folder};
  if (operation->get_name() == "remove")
    return Command::Roots{Command::RootsOperation::Remove, *folder};
  return std::nullopt;
}

std::optional<Command::Variant> grant(const CLI::App& m) {
  const CLI::App* verb = chosen(m);
  if (verb == nullptr)
    return std::nullopt;
  auto subject = one(*verb, "subject");
  if (!subject)
    return std::nullopt;
  // The sub-command's own name is the verb's word, so a new verb needs its word in GrantVerb and a
  // sub-command with a `subject`, but no new branch here.
  if (const auto named = text::from_word<GrantVerb>(verb->get_name()))
    return Command::Grant{*named, *subject};
  return std::nullopt;
}

std::optional<Command::Variant> desktop(const CLI::App& m) {
  const CLI::App* what = chosen(m);
  if (what == nullptr)
    return std::nullopt;
  // `host` is carried as a Desktop without a command; `ask` always carries one, so an unknown word
  // must give none here or it would read as `host`.
  if (what->get_name() == "host")
    return Command::Desktop{std::nullopt};
  if (what->get_name() != "ask")
    return std::nullopt;
  auto word = one(*what, "command");
  if (!word)
    return std::nullopt;
  auto asked = desktop::named(*word);
  if (!asked)
    return std::nullopt;
  return Command::Desktop{*asked};
}

std::optional<Command::Variant> variant(const CLI::App& m) {
  const auto& name = m.get_name();
  if (name == "pair")
    return pair(m);
  if (name == "key") {
    const CLI::App* save = chosen(m);
    if (save == nullptr || save->get_name() != "save")
      return std::nullopt;
    return Command::KeySave{one_path(*save, "file")};
  }
  if (name == "daemon")
    return daemon(m);
  if (name == "service")
    return service(m);
  if (name == "status")
    return Command::Status{flag(m, "json")};
  if (name == "doctor")
    return Command::Doctor{flag(m, "json")};
  if (name == "uninstall")
    return Command::Uninstall{flag(m, "purge")};
  if (name == "hook")
    return with_engine(m, true);
  if (name == "mcp")
    return with_engine(m, false);
  if (name == "package")
    return Command::Package{one_path(m, "harness"), many_paths(m, "register")};
  if (name == "detect")
    return Command::Detect{one_path(m, "folder")};
  if (name == "unpair")
    return Command::Unpair{};
  if (name == "update")
    return Command::Update{};
  if (name == "approve")
    return Command::Approve{one(m, "pin"), one_path(m, "layer")};
  if (name == "roots")
    return roots(m);
  if (name == "grant")
    return grant(m);
  // The request is only gathered here; an empty program is refused later, by `boxed::run`, since
  // printing the settings needs none.
  if (name == "box") {
    auto request = boxing(m);
    if (!request)
      return std::nullopt;
    return Command::Box{std::move(*request)};
  }
  if (name == "desktop")
    return desktop(m);
  return std::nullopt;
}

} // namespace

// Gives the first value when there are several and none when there are none; an option whose
// repeats matter is read with `many`.
std::optional<std::string> one(const CLI::App& matches, std::string_view id) {
  const auto& results = argument(matches, id).results();
  if (results.empty())
    return std::nullopt;
  return results.front();
}

std::vector<std::string> many(const CLI::App& matches, std::string_view id) {
  return argument(matches, id).results();
}

// Tests the count, so a flag given twice is still simply set.
bool flag(const CLI::App& matches, std::string_view id) {
  return argument(matches, id).count() > 0;
}

std::optional<boxed::Boxing> boxing(const CLI::App& box) {
  auto folder = one_path(box, "folder");
  if (!folder)
    return std::nullopt;
  boxed::Boxing request;
  // The fields are filled by position. Write, keep and hide are all path lists and resident and
  // sealed are both flags, so a changed order in Asked would compile and silently give the box
  // other rules.
  request.asked =
      boxed::Asked{std::move(*folder),      many_paths(box, "write"), many(box, "reach"),
                   many_paths(box, "keep"), many_paths(box, "hide"),  flag(box, "resident"),
                   flag(box, "sealed")};
  // Entries stay as typed, `name` or `name=source`; `boxed::run` splits them and reads the
  // variables.
  request.env = many(box, "env");
  request.argv = many(box, "argv");
  request.sandbox = one_path(box, "sandbox");
  request.print_settings = flag(box, "print-settings");
  request.hold = flag(box, "hold");
  return request;
}

// None means that no sub-command was selected or that its reader refused a value; the two are not
// told apart here.
std::optional<Command> parsed(const CLI::App& root) {
  const CLI::App* first = chosen(root);
  if (first == nullptr)
    return std::nullopt;
  auto value = variant(*first);
  if (!value)
    return std::nullopt;
  return Command{std::move(*value)};
}

} // namespace corvane::cli
