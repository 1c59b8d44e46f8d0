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

#include <fmt/core.h>

#include "cli/tree.hpp"

namespace corvane::cli {

namespace {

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
  return parse_tree(argc, argv);
}

// Defined by the program's own entry where it is linked as a static position-independent
// program: relocates the tables that the relay leaves unrelocated (runner/bin/start.c).
extern "C" void corvane_complete_image(void) __attribute__((weak));

int main(int argc, char** argv) {
  // Every command but the relay uses the late tables: relocated here, before any thread starts,
  // rather than at a first touch.
  if (corvane_complete_image && !(argc > 1 && std::string_view(argv[1]) == "hook"))
    corvane_complete_image();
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
