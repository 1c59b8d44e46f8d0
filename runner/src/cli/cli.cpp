#include "cli/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "cli/command.hpp"
#include "cli/tree.hpp"

namespace corvane::cli {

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

// `corvane help [command...]`: the help of the named command.
int helped(const CLI::App& root, const CLI::App& help) {
  const CLI::App* at = &root;
  for (const auto& word : many(help, "command")) {
    try {
      at = at->get_subcommand(word);
    } catch (const CLI::OptionNotFound&) {
      return refused(root, fmt::format("unknown command {}", word));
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

// The hook relay's command line as packaging writes it, `hook <moment> --engine <engine>
// [--guarded] [--home <home>]` in any order, read without building the command tree: the relay
// starts at every tool call. Any other line, a repeat, an unknown word or a value the tree would
// refuse gives none, and the parser reads the line with its usual answers and errors.
std::optional<Invocation> relay_line(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "hook")
    return std::nullopt;
  std::optional<moment::Moment> moment;
  std::optional<engine::Engine> engine;
  std::optional<std::filesystem::path> home;
  bool guarded = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    // The word after an option, unless it is empty or could be an option or the separator.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc || argv[i + 1][0] == '\0' || argv[i + 1][0] == '-')
        return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (word == "--engine" && !engine) {
      auto given = value();
      if (!given)
        return std::nullopt;
      auto named = engine_named(*given);
      if (!named)
        return std::nullopt;
      engine = *named;
    } else if (word == "--home" && !home) {
      auto given = value();
      if (!given)
        return std::nullopt;
      home.emplace(*given);
    } else if (word == "--guarded" && !guarded) {
      guarded = true;
    } else if (!moment && !word.empty() && word.front() != '-') {
      auto named = moment::parse_moment(word);
      if (!named)
        return std::nullopt;
      moment = *named;
    } else {
      return std::nullopt;
    }
  }
  if (!moment || !engine)
    return std::nullopt;
  return Invocation{Command{Command::Hook{*moment, *engine, guarded}}, std::move(home)};
}

} // namespace

std::expected<Invocation, int> invoked(int argc, char** argv) {
  if (auto relay = relay_line(argc, argv))
    return std::move(*relay);
  auto root = command(argc > 1 ? std::string_view(argv[1]) : std::string_view());
  try {
    root->parse(argc, argv);
  } catch (const CLI::Success& done) {
    return std::unexpected(root->exit(done)); // help and version, on standard output
  } catch (const CLI::ParseError& error) {
    // A first word that names no command is left over before the missing command is noticed.
    auto left = root->remaining();
    if (root->get_subcommands().empty() && !left.empty())
      return std::unexpected(refused(*root, fmt::format("unknown command {}", left.front())));
    return std::unexpected(refused(*root, error.what()));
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
      return std::unexpected(refused(*root, fmt::format("unexpected argument {}", words.front())));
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

std::optional<int> relayed(int argc, char** argv) {
  auto relay = relay_line(argc, argv);
  if (!relay)
    return std::nullopt;
  const int status = run(relay->command, relay->home);
  std::fflush(nullptr);
  return status;
}

int main(int argc, char** argv) {
  // The tree and the matches are gone before the command runs.
  auto invocation = invoked(argc, argv);
  if (!invocation)
    return invocation.error();
  const int status = run(invocation->command, invocation->home);
  // The relay has written its answer and holds nothing to release: it ends without running the
  // static destructors, which it would otherwise pay for at every tool call. Under the address
  // sanitizer it ends normally, so that the leak check still runs.
#ifndef __SANITIZE_ADDRESS__
  if (std::holds_alternative<Command::Hook>(invocation->command.value)) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
#endif
  return status;
}

} // namespace corvane::cli
