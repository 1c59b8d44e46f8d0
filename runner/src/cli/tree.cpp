#include "cli/tree.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/command.hpp"
#include "text/text.hpp"

namespace corvane::cli {

std::expected<engine::Engine, std::string> engine_named(std::string_view value) {
  if (value == "claude-code")
    return engine::Engine::ClaudeCode;
  if (value == "codex")
    return engine::Engine::Codex;
  return std::unexpected(
      fmt::format("Corvane drives no engine named {}: it knows claude-code and codex", value));
}

std::expected<CredentialStore, std::string> store_named(std::string_view value) {
  if (value == "keychain")
    return CredentialStore::Keychain;
  if (value == "file")
    return CredentialStore::File;
  return std::unexpected(fmt::format("no credential store is named {}: keychain or file", value));
}

std::expected<moment::Moment, std::string> moment_named(std::string_view value) {
  auto moment = moment::parse_moment(value);
  if (!moment)
    return std::unexpected(moment.error().message());
  return *moment;
}

std::expected<std::uint16_t, std::string> port_named(std::string_view value) {
  unsigned port = 0;
  auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (value.empty() || failed != std::errc{} || end != value.data() + value.size())
    return std::unexpected(fmt::format("{} is not a port number", value));
  if (port < 1 || port > 65535)
    return std::unexpected(fmt::format("{} is not in 1..=65535", value));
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
        return text::is_utf8(value) ? std::string() : std::string("invalid UTF-8 was found");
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
        return fmt::format("a value is required, and {} is not one: it begins with a dash", value);
      },
      "");
  return check;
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
CLI::Option* flag(CLI::App& app, const std::string& name) {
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
  text(*pair, "--kind")->check(CLI::IsMember({"device", "server"}));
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
  auto* print_settings = flag(*box, "--print-settings");
  flag(*box, "--resident");
  flag(*box, "--sealed")->excludes(reach);
  flag(*box, "--hold")->needs(print_settings);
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
  flag(*sub(*service, "unit"), "--system");
}

void hook(CLI::App& app) {
  auto* hook = sub(app, "hook");
  text(*hook, "moment")->required()->check(checked(moment_named));
  flag(*hook, "--guarded");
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
      ->check(CLI::IsMember(text::all_words<cli::desktop::Asked>()));
}

// The commands in the order the root lists them, with `help` last.
constexpr std::pair<std::string_view, void (*)(CLI::App&)> commands[] = {
    {"pair", pair},
    {"key", key},
    {"daemon", daemon},
    {"service", service},
    {"status", [](CLI::App& app) { flag(*sub(app, "status"), "--json"); }},
    {"doctor", [](CLI::App& app) { flag(*sub(app, "doctor"), "--json"); }},
    {"uninstall", [](CLI::App& app) { flag(*sub(app, "uninstall"), "--purge"); }},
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
  path(*app, "--home");
  // `help` shows the other commands, so it needs them all.
  bool known = only != "help" &&
               std::ranges::any_of(commands, [&](const auto& c) { return c.first == only; });
  for (const auto& [name, build] : commands)
    if (!known || name == only)
      build(*app);
  return app;
}

} // namespace corvane::cli
