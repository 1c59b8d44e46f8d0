#pragma once

// The programs the guard knows, and the reading of a known program's words: which folders it
// moves to, whether its words tell all it does, whether it may touch links, and what further
// code it runs. Nothing here runs a program or touches the disk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "guard/shell/words.hpp"
#include "text/words.hpp"

namespace corvane::guard::shell::programs {

// Why a program's further code cannot be read.
inline constexpr std::string_view reason_code =
    "a program is handed code to run in the call's own text";
inline constexpr std::string_view reason_input = "a program reads the code it runs from its input";
inline constexpr std::string_view reason_option =
    "a program is given an option Corvane does not know";

enum class Quirk : std::uint8_t {
  plus_options = 0,
  number_options = 1,
  free_longs = 2,
  mixed = 3,
  abbreviated = 4,
  old_bundle = 5,
  single_dash = 6,
  loose = 7,
};
inline constexpr text::Word<Quirk> quirk_words[] = {
    {"plus_options", Quirk::plus_options}, {"number_options", Quirk::number_options},
    {"free_longs", Quirk::free_longs},     {"mixed", Quirk::mixed},
    {"abbreviated", Quirk::abbreviated},   {"old_bundle", Quirk::old_bundle},
    {"single_dash", Quirk::single_dash},   {"loose", Quirk::loose},
};
constexpr text::Words<Quirk> enum_words(Quirk) noexcept {
  return {quirk_words};
}

enum class Family : std::uint8_t {
  ordinary = 0,
  wrapper = 1,
  shell = 2,
  interpreter = 3,
  source = 4,
  find = 5,
  git = 6,
  power_shell = 7,
  runner = 8,
  refused = 9,
};
inline constexpr text::Word<Family> family_words[] = {
    {"ordinary", Family::ordinary}, {"wrapper", Family::wrapper},
    {"shell", Family::shell},       {"interpreter", Family::interpreter},
    {"source", Family::source},     {"find", Family::find},
    {"git", Family::git},           {"power_shell", Family::power_shell},
    {"runner", Family::runner},     {"refused", Family::refused},
};
constexpr text::Words<Family> enum_words(Family) noexcept {
  return {family_words};
}

enum class Move : std::uint8_t { none, cd, push, stack };
inline constexpr text::Word<Move> move_words[] = {
    {"cd", Move::cd}, {"push", Move::push}, {"stack", Move::stack}};
constexpr text::Words<Move> enum_words(Move) noexcept {
  return {move_words};
}

// Short flags (one character each) and long options (with their dashes).
struct Options {
  std::string shorts;
  std::vector<std::string> longs;
};

// When an option set applies: never, always, or when any listed option is given.
struct OptionSet {
  enum class Tag : std::uint8_t { none, always, any };
  Tag tag = Tag::none;
  Options options;
};

struct WrapperData {
  std::optional<std::string> direct;
  Options split;
  Options shell_code;
  std::string bare_shell; // short flags
  bool bare_always = false;
  std::string no_run;
  std::size_t skip = 0;
  bool assignments = false;
  bool more_words = false;
  bool replace = false;
};

struct InterpreterData {
  Options code;
  Options file;
  std::string interactive;
  std::vector<std::string> info;
  bool first_operand_code = false;
};

struct RunnerData {
  std::vector<std::string> code_words;
  std::vector<std::string> code_prefixes;
};

struct Row {
  std::vector<std::string> names;
  Family family = Family::ordinary;
  WrapperData wrapper;
  InterpreterData interpreter;
  RunnerData runner;
  std::string reason; // `refused` only
  bool own_words = true;
  Move moves = Move::none;
  OptionSet links;
  OptionSet reach;
  std::string folder_flags;
  std::vector<std::string> folder_options;
  std::vector<std::string> subcommands;
  std::vector<std::string> variables;
  std::string flags;
  std::string value_flags;
  std::string attached_flags;
  std::string digit_flags;
  std::vector<std::string> long_flags;
  std::vector<std::string> long_options;
  std::uint8_t quirks = 0;

  [[nodiscard]] bool has(Quirk quirk) const noexcept {
    return (quirks >> static_cast<unsigned>(quirk)) & 1U;
  }
};

// The row of a program name (the last component of the program word), or none.
[[nodiscard]] const Row* row(std::string_view name) noexcept;

// The whole table in lookup order, the versioned interpreter row last. Empty when the embedded
// table could not be read, which `table_error` then explains.
[[nodiscard]] std::span<const Row> rows() noexcept;
[[nodiscard]] std::optional<std::string> table_error();

// --- reading a program's words ------------------------------------------------------------

struct Opt {
  enum class Kind : std::uint8_t { Short, Long };
  Kind kind = Kind::Short;
  char letter = 0;  // Short
  std::string name; // Long: dashes included, no `=value`

  [[nodiscard]] static Opt short_flag(char c) { return Opt{Kind::Short, c, {}}; }
  [[nodiscard]] static Opt long_option(std::string name) {
    return Opt{Kind::Long, 0, std::move(name)};
  }
  friend bool operator==(const Opt&, const Opt&) = default;
};

struct Parsed {
  std::vector<std::pair<Opt, std::optional<Word>>> opts;
  std::vector<std::size_t> operands;
  std::size_t end = 0;

  [[nodiscard]] bool has(std::string_view shorts) const;
  [[nodiscard]] bool has_long(std::span<const std::string> longs) const;
  // The value slot of the first matching Short, else of the first matching Long; none when
  // neither is given.
  [[nodiscard]] const std::optional<Word>* value(std::string_view shorts,
                                                 std::span<const std::string> longs) const;
  [[nodiscard]] std::vector<std::string> values(std::string_view shorts,
                                                std::span<const std::string> longs) const;
};

struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct File {
  friend bool operator==(const File&, const File&) = default;
};
struct Text {
  std::string code;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Commands {
  std::vector<std::vector<Word>> lists;
  // The text the program puts in place of a placeholder in the commands' words while it runs
  // (`{}` of `find -exec`); empty when none.
  std::string filled;
  friend bool operator==(const Commands&, const Commands&) = default;
};
struct Unreadable {
  std::string_view reason; // one of the static reason texts
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
struct Wrapped {
  std::vector<std::string> own;
  std::vector<Word> inner;
  bool assignments = false;
  bool more_words = false;
  // The placeholder the program fills in the inner command's words while it runs (`xargs -I`),
  // empty when none.
  std::string filled;
  friend bool operator==(const Wrapped&, const Wrapped&) = default;
};
using Code = std::variant<Nothing, File, Text, Commands, Unreadable, Wrapped>;

struct Reading {
  std::vector<std::string> folders;
  bool clear = false;
  bool links = false;
  Code code = Nothing{};
};

// `words` are the words after the program name.
[[nodiscard]] Reading read(std::string_view name, std::span<const Word> words);
[[nodiscard]] std::optional<Parsed> parsed(const Row& row, std::span<const Word> words);

[[nodiscard]] bool spelled(std::span<const std::string> longs, std::string_view word,
                           bool single_dash);
// The byte position just after the first flag of `shorts` in a short cluster, or none.
[[nodiscard]] std::optional<std::size_t> clustered(std::string_view shorts, std::string_view word);
[[nodiscard]] std::vector<std::string> scanned_moves(std::span<const Word> words,
                                                     std::string_view shorts,
                                                     std::span<const std::string> longs,
                                                     bool single_dash);
[[nodiscard]] bool folded(const OptionSet& set, const Parsed* parsed, std::span<const Word> words,
                          bool single_dash);
[[nodiscard]] bool reads_input(const Word& word);

} // namespace corvane::guard::shell::programs
