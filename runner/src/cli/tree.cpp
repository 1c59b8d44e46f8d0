#include "cli/tree.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>
#include <vector>

// The parser library includes <iostream>; this file alone includes it, and `streams()` builds
// the streams once a command line is read against the tree (the library prints help and version
// on std::cout).
#include "text/streams_declared.hpp"
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/command.hpp"
#include "text/text.hpp"

namespace corvane::cli {

namespace {

// The standard streams, built on first use instead of at start-up (see the include above).
void streams() {
  static const std::ios_base::Init built;
}

} // namespace

std::expected<engine::Engine, std::string> engine_named(std::string_view value) {
  // The cloud's own engine is no engine of this machine.
  if (const auto named = text::from_word<engine::Engine>(value);
      named && *named != engine::Engine::Corvane)
    return *named;
  return std::unexpected(
      fmt::format("Corvane drives no engine named {}: it knows claude-code and codex", value));
}

std::expected<CredentialStore, std::string> store_named(std::string_view value) {
  if (const auto named = text::from_word<CredentialStore>(value))
    return *named;
  return std::unexpected(fmt::format("no credential store is named {}: keychain or file", value));
}

std::expected<moment::Moment, std::string> moment_named(std::string_view value) {
  auto moment = moment::parse_moment(value);
  if (!moment) {
    std::vector<std::string_view> known;
    for (auto each : moment::all_moments)
      known.push_back(moment::to_word(each));
    return std::unexpected(
        fmt::format("{}: it knows {}", moment.error().message(), fmt::join(known, ", ")));
  }
  return *moment;
}

std::expected<std::uint16_t, std::string> port_named(std::string_view value) {
  unsigned port = 0;
  auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (value.empty() || failed != std::errc{} || end != value.data() + value.size())
    return std::unexpected(
        fmt::format("{} is not a port: a port is a number from 1 to 65535", value));
  if (port < 1 || port > 65535)
    return std::unexpected(
        fmt::format("{} is not a port: a port is a number from 1 to 65535", value));
  return static_cast<std::uint16_t>(port);
}

namespace {

// A check the parser runs on one value; an empty result accepts it. No description, so the
// help shows no text for the argument.
template <class Check> CLI::Validator checked(Check check) {
  return CLI::Validator(
      [check](std::string& value) -> std::string {
        auto result = check(value);
        return result ? std::string() : result.error();
      },
      "");
}

const CLI::Validator& utf8() {
  static const CLI::Validator check(
      [](std::string& value) -> std::string {
        return text::is_utf8(value) ? std::string() : std::string("it is not valid UTF-8");
      },
      "");
  return check;
}

// The parser takes the word after an option as its value whatever it is, so `--folder --sealed`
// would name a folder "--sealed" and drop the flag. A word that begins with a dash is the next
// option or the separator, not a value; a lone "-" (standard input) still is one.
const CLI::Validator& no_option() {
  static const CLI::Validator check(
      [](std::string& value) -> std::string {
        if (value.size() < 2 || value.front() != '-')
          return {};
        if (value == "--")
          return std::string("the separator -- is no value");
        return fmt::format("{} begins with a dash and is no value", value);
      },
      "");
  return check;
}

// One of a fixed list of words; the refusal lists them all.
CLI::Validator one_of(std::vector<std::string_view> words) {
  return checked(
      [words = std::move(words)](const std::string& value) -> std::expected<void, std::string> {
        if (std::ranges::find(words, value) != words.end())
          return {};
        return std::unexpected(fmt::format("{} is not one of {}", value, fmt::join(words, ", ")));
      });
}

CLI::Option* value(CLI::App& app, const std::string& name) {
  auto* option = app.add_option(name);
  // Positional words are not checked: after `--` a word that begins with a dash is one.
  if (name.starts_with('-'))
    option->check(no_option());
  return option;
}
// A text value: UTF-8 before any other check.
CLI::Option* text(CLI::App& app, const std::string& name) {
  return value(app, name)->check(utf8());
}
// A path or platform text: any bytes.
CLI::Option* path(CLI::App& app, const std::string& name) {
  return value(app, name);
}
// Flags take no value (`--guarded=false` would count as given) and do not take the option
// defaults, so a repeat is refused here.
CLI::Option* flag_option(CLI::App& app, const std::string& name) {
  return app.add_flag(name)->disable_flag_override()->multi_option_policy(
      CLI::MultiOptionPolicy::Throw);
}
// Positional words, as many as are given.
CLI::Option* words(CLI::App& app, const std::string& name) {
  return app.add_option(name)->expected(-1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}
CLI::Option* repeatable(CLI::Option* option) {
  return option->take_all();
}

CLI::App* sub(CLI::App& app, const std::string& name) {
  return app.add_subcommand(name);
}

void pair(CLI::App& app) {
  auto* pair = sub(app, "pair");
  text(*pair, "--cloud");
  text(*pair, "--name");
  text(*pair, "--kind")->check(one_of({"device", "server"}));
  text(*pair, "--credential-store")->check(checked(store_named));
  auto* expect = text(*pair, "--expect-account");
  path(*pair, "--key-file")->excludes(expect);
  // Refused before dispatch: a key on a command line is readable by every local process.
  text(*pair, "--key")->group("");
}

void box(CLI::App& app) {
  auto* box = sub(app, "box");
  path(*box, "--sandbox");
  path(*box, "--folder")->required();
  repeatable(path(*box, "--write"));
  auto* reach = repeatable(text(*box, "--reach"));
  repeatable(path(*box, "--keep"));
  repeatable(path(*box, "--hide"));
  repeatable(path(*box, "--env"));
  auto* print_settings = flag_option(*box, "--print-settings");
  flag_option(*box, "--resident");
  flag_option(*box, "--sealed")->excludes(reach);
  flag_option(*box, "--hold")->needs(print_settings);
  // Every word after `--`; main refuses a positional word before the separator and an empty
  // list without --print-settings.
  words(*box, "argv");
}

} // namespace

CLI::Option* engine(CLI::App& app) {
  return text(app, "--engine")->required()->check(checked(engine_named));
}

namespace {

void key(CLI::App& app) {
  sub(*sub(app, "key")->require_subcommand(1), "save")->add_option("file");
}

void daemon(CLI::App& app) {
  auto* daemon = sub(app, "daemon");
  path(*daemon, "--sandbox");
  text(*daemon, "--health")->check(checked(port_named));
}

void service(CLI::App& app) {
  auto* service = sub(app, "service")->require_subcommand(1);
  sub(*service, "install");
  sub(*service, "remove");
  flag_option(*sub(*service, "unit"), "--system");
}

void hook(CLI::App& app) {
  auto* hook = sub(app, "hook");
  text(*hook, "moment")->required()->check(checked(moment_named));
  flag_option(*hook, "--guarded");
  engine(*hook);
}

void package(CLI::App& app) {
  auto* package = sub(app, "package");
  path(*package, "--harness");
  repeatable(path(*package, "--register"));
}

void approve(CLI::App& app) {
  auto* approve = sub(app, "approve");
  auto* layer = path(*approve, "--layer");
  text(*approve, "pin")->excludes(layer);
}

void roots(CLI::App& app) {
  auto* roots = sub(app, "roots")->require_subcommand(0, 1);
  path(*sub(*roots, "add"), "folder")->required();
  path(*sub(*roots, "remove"), "folder")->required();
}

void grant(CLI::App& app) {
  auto* grant = sub(app, "grant")->require_subcommand(1);
  for (std::string_view verb : text::all_words<GrantVerb>())
    text(*sub(*grant, std::string(verb)), "subject")->required();
}

void desktop(CLI::App& app) {
  auto* desktop = sub(app, "desktop")->require_subcommand(1)->group("");
  sub(*desktop, "host");
  text(*sub(*desktop, "ask"), "command")
      ->required()
      ->check(one_of(text::all_words<cli::desktop::Asked>()));
}

// The commands in the order the root lists them, with `help` last.
constexpr std::pair<std::string_view, void (*)(CLI::App&)> commands[] = {
    {"pair", pair},
    {"key", key},
    {"daemon", daemon},
    {"service", service},
    {"status", [](CLI::App& app) { flag_option(*sub(app, "status"), "--json"); }},
    {"doctor", [](CLI::App& app) { flag_option(*sub(app, "doctor"), "--json"); }},
    {"uninstall", [](CLI::App& app) { flag_option(*sub(app, "uninstall"), "--purge"); }},
    {"box", box},
    {"hook", hook},
    {"mcp", [](CLI::App& app) { engine(*sub(app, "mcp")); }},
    {"package", package},
    {"detect", [](CLI::App& app) { path(*sub(app, "detect"), "--folder"); }},
    {"unpair", [](CLI::App& app) { sub(app, "unpair"); }},
    {"update", [](CLI::App& app) { sub(app, "update"); }},
    {"approve", approve},
    {"roots", roots},
    {"grant", grant},
    {"desktop", desktop},
    // The parser's help command: `corvane help [command...]`.
    {"help", [](CLI::App& app) { words(*sub(app, "help"), "command"); }},
};

} // namespace

std::unique_ptr<CLI::App> command(std::string_view only) {
  streams();
  auto app = std::make_unique<CLI::App>("The Corvane runner", "corvane");
  // Inherited by every command made below: a global option may follow the command words, and
  // an option given twice is a parse error.
  app->fallthrough();
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app->require_subcommand(1);
  // The version belongs to the root alone. A command passes it up to the root like --home, so
  // it is checked as it is read: after a command word it is refused.
  app->add_flag_callback("-V,--version",
                         [root = app.get()] {
                           if (!root->get_subcommands().empty())
                             throw CLI::ExtrasError({"--version"});
                           throw CLI::CallForVersion(std::string("corvane ") + CORVANE_VERSION, 0);
                         })
      ->trigger_on_parse()
      ->disable_flag_override()
      ->configurable(false);
  // An empty home would be the current folder, which nobody means by it.
  path(*app, "--home")
      ->check(checked([](const std::string& value) -> std::expected<void, std::string> {
        if (value.empty())
          return std::unexpected(std::string("an empty path names no home folder"));
        return {};
      }));
  // `help` shows the other commands, so it needs them all.
  bool known = only != "help" &&
               std::ranges::any_of(commands, [&](const auto& c) { return c.first == only; });
  for (const auto& [name, build] : commands)
    if (!known || name == only)
      build(*app);
  return app;
}

// --- reading the matches --------------------------------------------------------------------
namespace {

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
  for (auto& value : many(matches, id))
    paths.emplace_back(std::move(value));
  return paths;
}

// The one selected sub-command of a command, or none.
const CLI::App* chosen(const CLI::App& app) {
  auto selected = app.get_subcommands();
  return selected.empty() ? nullptr : selected.front();
}

std::optional<Command::Variant> pair(const CLI::App& m) {
  // Without a keychain backend the file store is the only one that can keep a credential, so
  // it stands in for an absent choice; a named keychain still fails where there is none.
  const auto store_default =
      home::keychain::has_platform() ? CredentialStore::Keychain : CredentialStore::File;
  Command::Pair pair{one(m, "cloud"), one(m, "name"),           one(m, "kind"),
                     store_default,   one(m, "expect-account"), one_path(m, "key-file")};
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
  if (name == "unit")
    return Command::Service{flag(*action, "system") ? Command::ServiceAction::SystemUnit
                                                    : Command::ServiceAction::UserUnit};
  return std::nullopt;
}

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
  if (const auto named = text::from_word<GrantVerb>(verb->get_name()))
    return Command::Grant{*named, *subject};
  return std::nullopt;
}

std::optional<Command::Variant> desktop(const CLI::App& m) {
  const CLI::App* what = chosen(m);
  if (what == nullptr)
    return std::nullopt;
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

std::optional<std::string> one(const CLI::App& matches, std::string_view id) {
  const auto& results = argument(matches, id).results();
  if (results.empty())
    return std::nullopt;
  return results.front();
}

std::vector<std::string> many(const CLI::App& matches, std::string_view id) {
  return argument(matches, id).results();
}

bool flag(const CLI::App& matches, std::string_view id) {
  return argument(matches, id).count() > 0;
}

std::optional<boxed::Boxing> boxing(const CLI::App& box) {
  auto folder = one_path(box, "folder");
  if (!folder)
    return std::nullopt;
  boxed::Boxing request;
  request.asked =
      boxed::Asked{std::move(*folder),      many_paths(box, "write"), many(box, "reach"),
                   many_paths(box, "keep"), many_paths(box, "hide"),  flag(box, "resident"),
                   flag(box, "sealed")};
  request.env = many(box, "env");
  request.argv = many(box, "argv");
  request.sandbox = one_path(box, "sandbox");
  request.print_settings = flag(box, "print-settings");
  request.hold = flag(box, "hold");
  return request;
}

std::optional<Command> parsed(const CLI::App& root) {
  const CLI::App* first = chosen(root);
  if (first == nullptr)
    return std::nullopt;
  auto value = variant(*first);
  if (!value)
    return std::nullopt;
  return Command{std::move(*value)};
}

// --- the parser's reading and its reports ----------------------------------------------------

namespace {

constexpr std::string_view key_on_command_line =
    "an enrollment key on the command line is readable by every process on this machine: write "
    "it to a file only you can read and pass --key-file <file>, or pass --key-file - and give it "
    "on standard input";

// The innermost command the parse selected.
const CLI::App& deepest(const CLI::App& app) {
  const CLI::App* at = &app;
  for (auto selected = at->get_subcommands(); !selected.empty(); selected = at->get_subcommands())
    at = selected.front();
  return *at;
}

// The command's words from the program's name down: "corvane key save".
std::string path_of(const CLI::App& app) {
  std::string name = app.get_name();
  for (const CLI::App* up = app.get_parent(); up != nullptr; up = up->get_parent())
    name = up->get_name() + " " + name;
  return name;
}

std::string usage_of(const CLI::App& app) {
  return CLI::Formatter().make_usage(&app, path_of(app));
}

// The parser's report of a refused command line; such a command line always ends with 2.
int refused(const CLI::App& root, std::string_view message) {
  fmt::print(stderr, "error: {}\n\n{}\nFor more information, try '--help'.\n", message,
             usage_of(deepest(root)));
  return 2;
}

// The commands a command line could name at `app`, as the help lists them.
std::string commands_of(const CLI::App& app) {
  std::vector<std::string> names;
  // The hidden desktop command stays out of the root's list, as out of its help.
  const bool root = app.get_parent() == nullptr;
  for (const CLI::App* sub : app.get_subcommands([root](const CLI::App* one) {
         return one->get_name() != "help" && !(root && one->get_group().empty());
       }))
    names.push_back(sub->get_name());
  return fmt::format("{}", fmt::join(names, ", "));
}

// An argument as the command line spells it: an option with its dashes, a positional word in
// angle brackets. The parser names a flag without its dashes in some reports.
std::string spelled(const CLI::App& app, std::string name) {
  if (name.starts_with('-'))
    return name;
  for (const CLI::App* at = &app; at != nullptr; at = at->get_parent())
    if (at->get_option_no_throw("--" + name) != nullptr)
      return "--" + name;
  return "<" + name + ">";
}

// The text before `marker` in the parser's message, and what follows it.
std::optional<std::pair<std::string, std::string>> split(std::string_view message,
                                                         std::string_view marker) {
  const auto at = message.find(marker);
  if (at == std::string_view::npos)
    return std::nullopt;
  return std::pair{std::string(message.substr(0, at)),
                   std::string(message.substr(at + marker.size()))};
}

// The parser's refusal as one plain sentence of ours, naming the argument as it is spelled.
std::string reported(const CLI::ParseError& error, const CLI::App& root) {
  const CLI::App& at = deepest(root);
  const std::string message = error.what();
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    if (message.find("subcommand") != std::string::npos)
      return fmt::format("{} needs a command: one of {}", path_of(at), commands_of(at));
    if (auto parts = split(message, " is required"))
      return fmt::format("{} is required", spelled(at, parts->first));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    if (auto parts = split(message, " was given a disallowed flag override"))
      return fmt::format("{} takes no value", spelled(at, parts->first));
    if (auto parts = split(message, ": At Most "))
      return fmt::format("{} may be given only once", spelled(at, parts->first));
    if (auto parts = split(message, ": "); parts && parts->second.ends_with(" missing"))
      return fmt::format("{} needs a value", spelled(at, parts->first));
  }
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    if (auto parts = split(message, ": ")) {
      // The word after an option was the next option or the separator.
      if (parts->second.ends_with(" is no value"))
        return fmt::format("{} needs a value: {}", spelled(at, parts->first), parts->second);
      return fmt::format("{} cannot take that value: {}", spelled(at, parts->first), parts->second);
    }
  }
  if (dynamic_cast<const CLI::RequiresError*>(&error) != nullptr) {
    if (auto parts = split(message, " requires "))
      return fmt::format("{} can be given only together with {}", spelled(at, parts->first),
                         spelled(at, parts->second));
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
    if (auto parts = split(message, " excludes "))
      return fmt::format("{} and {} cannot be given together", spelled(at, parts->first),
                         spelled(at, parts->second));
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    if (auto parts = split(message, " not expected: ")) {
      const std::string first = parts->second.substr(0, parts->second.find(' '));
      return fmt::format("{} is not an argument of {}", first, path_of(at));
    }
  }
  return message;
}

// `corvane help [command...]`: the help of the named command.
int helped(const CLI::App& root, const CLI::App& help) {
  const CLI::App* at = &root;
  for (const auto& word : many(help, "command")) {
    try {
      at = at->get_subcommand(word);
    } catch (const CLI::OptionNotFound&) {
      return refused(
          root, fmt::format("unknown command {}: the commands are {}", word, commands_of(*at)));
    }
  }
  // Not `App::help`, which would show the help of the selected `help` command itself.
  fmt::print("{}", at->get_formatter()->make_help(at, path_of(*at), CLI::AppFormatMode::Normal));
  return 0;
}

// Every word of the command line after the first `--`.
std::vector<std::string> after_separator(int argc, char** argv) {
  std::vector<std::string> words;
  bool after = false;
  for (int i = 1; i < argc; ++i) {
    if (after)
      words.emplace_back(argv[i]);
    else
      after = std::strcmp(argv[i], "--") == 0;
  }
  return words;
}

} // namespace

std::expected<Invocation, int> parse_tree(int argc, char** argv) {
  auto root = command(argc > 1 ? std::string_view(argv[1]) : std::string_view());
  try {
    root->parse(argc, argv);
  } catch (const CLI::Success& done) {
    return std::unexpected(root->exit(done)); // help and version, on standard output
  } catch (const CLI::ParseError& error) {
    // A first word that names no command is left over before the missing command is noticed.
    auto left = root->remaining();
    if (root->get_subcommands().empty() && !left.empty()) {
      if (left.front().starts_with('-'))
        return std::unexpected(refused(*root, fmt::format("unknown option {}", left.front())));
      return std::unexpected(refused(*root, fmt::format("unknown command {}: the commands are {}",
                                                        left.front(), commands_of(*root))));
    }
    return std::unexpected(refused(*root, reported(error, *root)));
  }

  const CLI::App& first = *root->get_subcommands().front();
  if (first.get_name() == "help")
    return std::unexpected(helped(*root, first));
  if (first.get_name() == "pair" && flag(first, "key"))
    return std::unexpected(refused(*root, key_on_command_line));
  if (first.get_name() == "box") {
    // Every word of argv stands after the separator; a word before it is no argument of box.
    auto words = many(first, "argv");
    auto trailing = after_separator(argc, argv);
    if (words.size() > trailing.size())
      return std::unexpected(refused(
          *root, fmt::format("{} is not an argument of corvane box: the program to run and its "
                             "arguments follow --",
                             words.front())));
    if (words.empty() && !flag(first, "print-settings"))
      return std::unexpected(refused(*root, "the program to run is required after --"));
  }

  auto parsed_command = parsed(*root);
  if (!parsed_command)
    return std::unexpected(refused(*root, "unknown command"));
  auto home = one(*root, "home");
  return Invocation{std::move(*parsed_command),
                    home ? std::optional<std::filesystem::path>(*home) : std::nullopt};
}

} // namespace corvane::cli
