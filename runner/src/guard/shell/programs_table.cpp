// The known programs table: embedded JSON, read once per process on first use.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "embedded/shell_programs.hpp"
#include "guard/shell/programs.hpp"
#include "json/json.hpp"

namespace corvane::guard::shell::programs {
namespace {

using json::Fields;
using json::JsonError;
using json::Result;
using json::Value;
using Strings = std::vector<std::string>;

// Option words as the table writes them (`-C`, `--directory`, `-chdir`): a dash and one
// character is a short flag, anything else a long option.
Result<Options> options_of(const Fields& f, std::string_view name) {
  CORVANE_TRY(words, f.or_default<Strings>(name, {}));
  Options out;
  for (auto& w : words) {
    // The word `--` also has two characters, but the second test sends it to the long options, so
    // no short flag is ever a dash.
    if (w.size() == 2 && w[0] == '-' && w[1] != '-')
      out.shorts.push_back(w[1]);
    else
      out.longs.push_back(std::move(w));
  }
  return out;
}

// Builds the error text for `shorts_of`: field `no_run` with the word `--help` gives "`no_run`
// takes short flags only, not `--help`".
std::string short_only(std::string_view field, std::string_view word) {
  return fmt::format("`{}` takes short flags only, not `{}`", field, word);
}

// Short flags only (`-s`, `-i`).
Result<std::string> shorts_of(const Fields& f, std::string_view name) {
  CORVANE_TRY(opts, options_of(f, name));
  // One long option refuses the whole field, and the error names the first one found.
  if (!opts.longs.empty())
    return std::unexpected(JsonError::invalid(short_only(name, opts.longs.front())));
  return opts.shorts;
}

// Tells three cases apart: a field absent or null keeps the default set, the string `always` sets
// that tag, and a list sets `any` with its options. An empty list is therefore not the same as no
// field.
Result<OptionSet> set_of(const Fields& f, std::string_view name) {
  const Value* v = f.get(name);
  OptionSet set;
  if (!v || v->is_null())
    return set;
  // The string form has to be settled before `options_of`, which reads the field as a list of
  // words.
  if (v->is_string()) {
    if (v->get_ref<const std::string&>() != "always")
      return std::unexpected(JsonError::invalid("an option set is `always` or a list"));
    set.tag = OptionSet::Tag::always;
    return set;
  }
  CORVANE_TRY(opts, options_of(f, name));
  set.tag = OptionSet::Tag::any;
  set.options = std::move(opts);
  return set;
}

// Reads `kind` first, since it decides which other fields are looked at and which member of `row`
// is filled. The `true` carries no meaning; failures travel in the `Result`.
Result<bool> family_into(const Value& v, Row& row) {
  CORVANE_TRY(f, Fields::of(v, "struct Family"));
  const Value* kind = f.get("kind");
  if (!kind)
    return std::unexpected(JsonError::missing("kind"));
  CORVANE_TRY(family, json::read<Family>(*kind));
  row.family = family;
  switch (family) {
  case Family::wrapper: {
    auto& w = row.wrapper;
    // Assigned only when the field is there, so a row without it keeps the default that `Row`
    // gives `direct`.
    if (f.has("direct")) {
      CORVANE_TRY(direct, shorts_of(f, "direct"));
      w.direct = std::move(direct);
    }
    CORVANE_TRY(split, options_of(f, "split"));
    CORVANE_TRY(code, options_of(f, "shell_code"));
    w.split = std::move(split);
    w.shell_code = std::move(code);
    if (const Value* bare = f.get("bare_shell"); bare && bare->is_string()) {
      if (bare->get_ref<const std::string&>() != "*")
        return std::unexpected(JsonError::invalid("`bare_shell` is `*` or a list"));
      w.bare_always = true;
    } else {
      // An absent `bare_shell` comes here too, as does a list; only a string takes the branch
      // above.
      CORVANE_TRY(shorts, shorts_of(f, "bare_shell"));
      w.bare_shell = std::move(shorts);
    }
    CORVANE_TRY(no_run, shorts_of(f, "no_run"));
    CORVANE_TRY(skip, f.or_default<std::uint32_t>("skip", 0));
    CORVANE_TRY(assignments, f.or_default("assignments", false));
    CORVANE_TRY(more, f.or_default("more_words", false));
    CORVANE_TRY(replace, f.or_default("replace", false));
    w.no_run = std::move(no_run);
    w.skip = skip;
    w.assignments = assignments;
    w.more_words = more;
    w.replace = replace;
    break;
  }
  case Family::interpreter: {
    auto& i = row.interpreter;
    CORVANE_TRY(code, options_of(f, "code"));
    CORVANE_TRY(file, options_of(f, "file"));
    CORVANE_TRY(interactive, shorts_of(f, "interactive"));
    CORVANE_TRY(info, f.or_default<Strings>("info", {}));
    CORVANE_TRY(first, f.or_default("first_operand_code", false));
    i.code = std::move(code);
    i.file = std::move(file);
    i.interactive = std::move(interactive);
    i.info = std::move(info);
    i.first_operand_code = first;
    break;
  }
  case Family::runner: {
    CORVANE_TRY(words, f.or_default<Strings>("code_words", {}));
    CORVANE_TRY(prefixes, f.or_default<Strings>("code_prefixes", {}));
    row.runner.code_words = std::move(words);
    row.runner.code_prefixes = std::move(prefixes);
    break;
  }
  case Family::refused: {
    // The reason has no default: a refused row without one makes the whole table fail to read.
    CORVANE_TRY(reason, f.required<std::string>("reason"));
    row.reason = std::move(reason);
    break;
  }
  // The remaining kinds carry no fields of their own here; `row.family` is set already.
  default:
    break;
  }
  return true;
}

// Builds one row from its JSON object. `names` and `family` must be present; most other fields
// fall back to a default. The first field that does not read ends the row, and with it the table.
Result<Row> row_of(const Value& v) {
  CORVANE_TRY(f, Fields::of(v, "struct Row"));
  Row row;
  CORVANE_TRY(names, f.required<Strings>("names"));
  row.names = std::move(names);
  const Value* family = f.get("family");
  if (!family)
    return std::unexpected(JsonError::missing("family"));
  CORVANE_TRY(family_ok, family_into(*family, row));
  (void)family_ok;
  CORVANE_TRY(own, f.or_default("own_words", true));
  row.own_words = own;
  if (const Value* m = f.get("moves")) {
    CORVANE_TRY(move, json::read<Move>(*m));
    row.moves = move;
  }
  CORVANE_TRY(links, set_of(f, "links"));
  CORVANE_TRY(reach, set_of(f, "reach"));
  // One JSON list feeds two members: its short flags go to `folder_flags`, its long options to
  // `folder_options`.
  CORVANE_TRY(folders, options_of(f, "folders"));
  row.links = std::move(links);
  row.reach = std::move(reach);
  row.folder_flags = std::move(folders.shorts);
  row.folder_options = std::move(folders.longs);
  CORVANE_TRY(subcommands, f.or_default<Strings>("subcommands", {}));
  CORVANE_TRY(variables, f.or_default<Strings>("variables", {}));
  CORVANE_TRY(flags, f.or_default<std::string>("flags", {}));
  CORVANE_TRY(value_flags, f.or_default<std::string>("value_flags", {}));
  CORVANE_TRY(attached, f.or_default<std::string>("attached_flags", {}));
  CORVANE_TRY(digits, f.or_default<std::string>("digit_flags", {}));
  CORVANE_TRY(long_flags, f.or_default<Strings>("long_flags", {}));
  CORVANE_TRY(long_options, f.or_default<Strings>("long_options", {}));
  row.subcommands = std::move(subcommands);
  row.variables = std::move(variables);
  row.flags = std::move(flags);
  row.value_flags = std::move(value_flags);
  row.attached_flags = std::move(attached);
  row.digit_flags = std::move(digits);
  row.long_flags = std::move(long_flags);
  row.long_options = std::move(long_options);
  if (const Value* quirks = f.get("quirks")) {
    if (!quirks->is_array())
      return std::unexpected(JsonError::type(*quirks, "a sequence"));
    for (const auto& q : *quirks) {
      CORVANE_TRY(quirk, json::read<Quirk>(q));
      // Each quirk sets the bit at its enum value, so values 0 and 2 give 1 | 4 = 5, and a
      // repeated quirk changes nothing. The mask is eight bits wide: an enum value above 7 would
      // be lost in the cast.
      row.quirks |= static_cast<std::uint8_t>(1U << static_cast<unsigned>(quirk));
    }
  }
  return row;
}

struct Table {
  std::vector<Row> rows; // the searched rows, then the versioned interpreter row
  // Each name of the searched rows to the first row that lists it; the views point into `rows`.
  std::unordered_map<std::string_view, std::size_t> by_name;
  // Set when the JSON did not read; `rows` and `by_name` are then empty.
  std::optional<std::string> error;
};

Result<std::vector<Row>> rows_of(std::string_view text) {
  CORVANE_TRY(doc, json::parse(text));
  CORVANE_TRY(f, Fields::of(doc, "struct Table"));
  const Value* listed = f.get("rows");
  const Value* versioned = f.get("versioned");
  if (!listed)
    return std::unexpected(JsonError::missing("rows"));
  if (!versioned)
    return std::unexpected(JsonError::missing("versioned"));
  if (!listed->is_array())
    return std::unexpected(JsonError::type(*listed, "a sequence"));
  std::vector<Row> rows;
  for (const auto& v : *listed) {
    CORVANE_TRY(row, row_of(v));
    rows.push_back(std::move(row));
  }
  // The versioned row must stay last: `table` leaves it out of the name index and `row` reaches it
  // with `back()`.
  CORVANE_TRY(last, row_of(*versioned));
  rows.push_back(std::move(last));
  return rows;
}

const Table& table() {
  // Initialising a local static is thread safe in C++, so concurrent first callers wait for one
  // load.
  static const Table loaded = [] {
    Table t;
    auto rows = rows_of(embedded::shell_programs());
    if (rows)
      t.rows = std::move(*rows);
    else
      t.error = "the known programs table does not read: " + rows.error().message();
    // Written as `i + 1 < size` because `size - 1` would wrap round on an empty table. `emplace`
    // leaves an existing key alone, which is what makes the first row listing a name win.
    for (std::size_t i = 0; i + 1 < t.rows.size(); ++i)
      for (const auto& n : t.rows[i].names)
        t.by_name.emplace(n, i);
    // The map's views survive this return because moving a vector hands over its buffer; copying
    // the table would leave them pointing into the old rows.
    return t;
  }();
  return loaded;
}

// An empty rest passes, and digits and dots may come in any order: `3.12` passes, `3-config` does
// not.
bool versioned_tail(std::string_view rest) {
  for (char c : rest)
    if (c != '.' && (c < '0' || c > '9'))
      return false;
  return true;
}

} // namespace

std::span<const Row> rows() noexcept {
  return table().rows;
}

std::optional<std::string> table_error() {
  return table().error;
}

// The row of a program name, or null when the name is unknown or the table did not read. The
// pointer stays valid for the rest of the process.
const Row* row(std::string_view name) noexcept {
  const auto& all = table().rows;
  if (all.empty())
    return nullptr;
  if (name.size() > 3 && name.ends_with(".exe"))
    name.remove_suffix(4);
  // Listed names are tried before the versioned patterns, so a row that lists `python3` itself
  // would win over the versioned row.
  if (auto at = table().by_name.find(name); at != table().by_name.end())
    return &all[at->second];
  // `python3.12` leaves the tail `3.12` and matches; `python-config` leaves `-config` and does
  // not.
  if ((name.size() > 5 && name.starts_with("python") && versioned_tail(name.substr(6))) ||
      (name.size() >= 4 && name.starts_with("pypy") && versioned_tail(name.substr(4))))
    return &all.back();
  return nullptr;
}

} // namespace corvane::guard::shell::programs
