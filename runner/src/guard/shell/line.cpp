// Walking a shell line's syntax tree into simple commands, written paths, declarations and fed
// texts. The walk keeps its own stack so a deeply nested line cannot exhaust the machine's.

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "guard/shell/bytes.hpp"
#include "guard/shell/programs.hpp"
#include "guard/shell/reading.hpp"
#include "guard/shell/shell.hpp"
#include "text/text.hpp"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace corvane::guard::shell {
namespace {

// The node kinds the reading tells apart; every other kind is `other`.
enum class Kind : std::uint8_t {
  other,
  program,
  list,
  pipeline,
  command,
  command_name,
  word,
  number,
  string,
  string_content,
  raw_string,
  ansi_c_string,
  concatenation,
  simple_expansion,
  expansion,
  variable_name,
  special_variable_name,
  command_substitution,
  process_substitution,
  subshell,
  redirected_statement,
  file_redirect,
  file_descriptor,
  heredoc_redirect,
  heredoc_start,
  heredoc_body,
  heredoc_content,
  heredoc_end,
  herestring_redirect,
  comment,
  variable_assignment,
  variable_assignments,
  negated_command,
  declaration_command,
  unset_command,
  arithmetic_expansion, // not a known shape; named by the heredoc checks
};

constexpr std::array<std::pair<std::string_view, Kind>, 35> kind_names{{
    {"program", Kind::program},
    {"list", Kind::list},
    {"pipeline", Kind::pipeline},
    {"command", Kind::command},
    {"command_name", Kind::command_name},
    {"word", Kind::word},
    {"number", Kind::number},
    {"string", Kind::string},
    {"string_content", Kind::string_content},
    {"raw_string", Kind::raw_string},
    {"ansi_c_string", Kind::ansi_c_string},
    {"concatenation", Kind::concatenation},
    {"simple_expansion", Kind::simple_expansion},
    {"expansion", Kind::expansion},
    {"variable_name", Kind::variable_name},
    {"special_variable_name", Kind::special_variable_name},
    {"command_substitution", Kind::command_substitution},
    {"process_substitution", Kind::process_substitution},
    {"subshell", Kind::subshell},
    {"redirected_statement", Kind::redirected_statement},
    {"file_redirect", Kind::file_redirect},
    {"file_descriptor", Kind::file_descriptor},
    {"heredoc_redirect", Kind::heredoc_redirect},
    {"heredoc_start", Kind::heredoc_start},
    {"heredoc_body", Kind::heredoc_body},
    {"heredoc_content", Kind::heredoc_content},
    {"heredoc_end", Kind::heredoc_end},
    {"herestring_redirect", Kind::herestring_redirect},
    {"comment", Kind::comment},
    {"variable_assignment", Kind::variable_assignment},
    {"variable_assignments", Kind::variable_assignments},
    {"negated_command", Kind::negated_command},
    {"declaration_command", Kind::declaration_command},
    {"unset_command", Kind::unset_command},
    {"arithmetic_expansion", Kind::arithmetic_expansion},
}};

// Named symbols of the grammar mapped to kinds, built once: several symbols may share a name.
const std::vector<Kind>& kinds_by_symbol() {
  static const std::vector<Kind> table = [] {
    const TSLanguage* language = tree_sitter_bash();
    std::uint32_t count = ts_language_symbol_count(language);
    std::vector<Kind> out(count, Kind::other);
    for (std::uint32_t s = 0; s < count; ++s) {
      auto symbol = static_cast<TSSymbol>(s);
      if (ts_language_symbol_type(language, symbol) != TSSymbolTypeRegular)
        continue;
      std::string_view name = ts_language_symbol_name(language, symbol);
      for (const auto& [n, k] : kind_names)
        if (n == name)
          out[s] = k;
    }
    return out;
  }();
  return table;
}

Kind kind_of(TSNode node) {
  if (!ts_node_is_named(node))
    return Kind::other;
  const auto& table = kinds_by_symbol();
  TSSymbol s = ts_node_symbol(node);
  return s < table.size() ? table[s] : Kind::other;
}

// Cursors lent out one per nesting of child walks: a walk reuses the room an earlier walk at
// its nesting took, so walking a node's children costs no allocation.
class Cursors {
public:
  Cursors() = default;
  Cursors(const Cursors&) = delete;
  Cursors& operator=(const Cursors&) = delete;
  ~Cursors() {
    for (TSTreeCursor& c : pool_)
      ts_tree_cursor_delete(&c);
  }

  // A cursor at `node`, lent for the lease's life.
  class Lease {
  public:
    Lease(Cursors& owner, TSNode node) : owner_(owner) {
      if (owner_.lent_ == owner_.pool_.size())
        owner_.pool_.push_back(ts_tree_cursor_new(node));
      else
        ts_tree_cursor_reset(&owner_.pool_[owner_.lent_], node);
      cursor_ = &owner_.pool_[owner_.lent_++];
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { --owner_.lent_; }
    [[nodiscard]] TSTreeCursor* get() const noexcept { return cursor_; }

  private:
    Cursors& owner_;
    TSTreeCursor* cursor_;
  };

private:
  std::deque<TSTreeCursor> pool_; // a deque keeps lent cursors in place as it grows
  std::size_t lent_ = 0;
};

// One child of a command or of a redirected statement holding it, as the cursor met it.
struct Child {
  TSNode node;
  Kind kind; // `other` for anonymous children
  bool named;
  std::string_view field; // empty when it has none
  std::size_t holder;     // 0: the command itself; then the holding statements, inner first
};

// A word or number without pieces: the walk reads nothing of it.
bool leaf_word(TSNode node) {
  const Kind k = kind_of(node);
  return (k == Kind::word || k == Kind::number) && ts_node_child_count(node) == 0;
}

bool redirect_kind(Kind k) {
  return k == Kind::file_redirect || k == Kind::heredoc_redirect || k == Kind::herestring_redirect;
}

std::optional<TSNode> field(TSNode node, std::string_view name) {
  TSNode child =
      ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
  if (ts_node_is_null(child))
    return std::nullopt;
  return child;
}

bool expanding(Kind k) {
  return k == Kind::command_substitution || k == Kind::arithmetic_expansion ||
         k == Kind::simple_expansion || k == Kind::expansion;
}

// A stretch between two words that holds a line end other than a continuation.
bool broken(std::string_view gap) {
  for (std::size_t at = gap.find('\n'); at != std::string_view::npos; at = gap.find('\n', at + 1))
    if (at == 0 || gap[at - 1] != '\\')
      return true;
  return false;
}

class Reader {
public:
  Reader(std::string_view line, int depth, Script& script, Parser& parser)
      : line_(line), depth_(depth), script_(script), parser_(parser) {}

  bool walk(TSNode root);
  // Where bash and the grammar would read the line apart: false when the line must not read;
  // substitutions the grammar leaves as text give the script a program reason.
  bool faithful(TSNode root);
  // Code-bearing text met inside quotes or escapes, in a line that evaluates texts as
  // arithmetic or subscripts, may run while the line runs.
  void evaluated_text(std::size_t first_simple);

private:
  bool evaluating(TSNode node) const {
    std::string_view type = ts_node_type(node);
    return type == "test_command" || type == "subscript" ||
           (type == "compound_statement" && text(node).starts_with("(("));
  }
  bool heredocs_agree(TSNode redirect) const;
  void loop_into(TSNode node);
  bool substitution_read(TSNode root, std::size_t at, bool backquote);

  // The node's bytes; invalid UTF-8 reads as none.
  std::optional<std::string_view> bytes(TSNode node) const {
    std::uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
    if (end > line_.size() || start > end)
      return std::nullopt;
    std::string_view out = line_.substr(start, end - start);
    if (!text::is_utf8(out))
      return std::nullopt;
    return out;
  }
  std::string_view text(TSNode node) const { return bytes(node).value_or(std::string_view{}); }

  std::optional<std::string> word(TSNode node) const;
  bool homed(TSNode node, bool at_start) const;
  // `word` and `homed` of one node, its pieces met once.
  std::pair<std::optional<std::string>, bool> spelling(TSNode node, bool at_start) const;
  bool shape_ok(TSNode node, Kind kind) const;
  bool expansion_ok(std::string_view t) const;
  bool visit(TSNode node, Kind kind, const std::vector<TSNode>& ancestors);
  void written_step(TSNode node);
  bool command_into(TSNode node, const std::vector<TSNode>& ancestors);
  std::optional<std::string> fixed_input(std::span<const Child> held) const;
  void patch_inputs(TSNode node, const std::vector<TSNode>& ancestors,
                    const std::vector<Word>& words);
  bool redirects_in(std::span<const Child> held, std::vector<std::string>& out) const;
  void moved_words(TSNode redirect, std::vector<TSNode>& out) const;
  std::optional<std::vector<std::string>> redirect_written(TSNode node) const;

  // Named children (or all children) in order, while `f` gives true: linear in their number.
  template <class F> void each_child(TSNode node, bool named_only, F&& f) const {
    const Cursors::Lease lease(cursors_, node);
    TSTreeCursor* c = lease.get();
    if (ts_tree_cursor_goto_first_child(c)) {
      do {
        TSNode child = ts_tree_cursor_current_node(c);
        if (named_only && !ts_node_is_named(child))
          continue;
        if (!f(child))
          break;
      } while (ts_tree_cursor_goto_next_sibling(c));
    }
  }
  template <class F> bool any_named_child(TSNode node, F&& pred) const {
    bool found = false;
    each_child(node, true, [&](TSNode child) {
      found = pred(child);
      return !found;
    });
    return found;
  }
  std::optional<TSNode> first_named_child(TSNode node) const {
    std::optional<TSNode> out;
    each_child(node, true, [&](TSNode child) {
      out = child;
      return false;
    });
    return out;
  }
  // Every child with its field name (empty when it has none), in order.
  template <class F> void each_field_child(TSNode node, F&& f) const {
    const Cursors::Lease lease(cursors_, node);
    TSTreeCursor* c = lease.get();
    if (ts_tree_cursor_goto_first_child(c)) {
      do {
        const char* name = ts_tree_cursor_current_field_name(c);
        if (!f(ts_tree_cursor_current_node(c), std::string_view(name ? name : "")))
          break;
      } while (ts_tree_cursor_goto_next_sibling(c));
    }
  }
  // Every child of `node`, with its field, appended in order.
  void gathered(TSNode node, std::size_t holder, std::vector<Child>& out) const {
    each_field_child(node, [&](TSNode child, std::string_view f) {
      out.push_back(Child{child, kind_of(child), ts_node_is_named(child), f, holder});
      return true;
    });
  }

  std::string_view line_;
  int depth_;
  Script& script_;
  Parser& parser_; // for the code the line's commands hand to shells
  bool evaluates_ = false;
  bool quoted_code_ = false;
  // The children of the command being read and of its holding statements, kept between
  // commands so each command reuses the room.
  std::vector<Child> held_;
  std::vector<TSNode> nodes_; // the word nodes of the command being read
  // The command just read has only leaf words below it (a name of one word, plain words).
  bool leaves_only_ = false;
  mutable Cursors cursors_;
};

std::optional<std::string> Reader::word(TSNode node) const {
  Kind k = kind_of(node);
  auto t = bytes(node);
  if (!t)
    return std::nullopt;
  switch (k) {
  case Kind::word:
  case Kind::number: {
    for (std::size_t i = 0; i < t->size(); ++i) {
      char c = (*t)[i];
      if (c == '\\')
        ++i;
      else if (c == '*' || c == '?' || c == '[')
        return std::nullopt;
    }
    return unescaped(*t);
  }
  case Kind::string: {
    if (t->size() < 2 || !t->starts_with('"') || !t->ends_with('"'))
      return std::nullopt;
    if (any_named_child(node, [](TSNode c) { return kind_of(c) != Kind::string_content; }))
      return std::nullopt;
    return unescaped(t->substr(1, t->size() - 2));
  }
  case Kind::raw_string:
    if (t->size() < 2 || !t->starts_with('\'') || !t->ends_with('\''))
      return std::nullopt;
    return std::string(t->substr(1, t->size() - 2));
  case Kind::ansi_c_string:
    if (t->size() < 3 || !t->starts_with("$'") || !t->ends_with('\''))
      return std::nullopt;
    return ansi_c_decoded(t->substr(2, t->size() - 3));
  case Kind::command_name:
  case Kind::concatenation: {
    bool braces = t->find(',') != std::string_view::npos || t->find("..") != std::string_view::npos;
    std::optional<std::string> out = std::string{};
    each_child(node, true, [&](TSNode child) {
      if (braces && kind_of(child) == Kind::word && text(child).starts_with('{')) {
        out.reset();
        return false;
      }
      auto piece = word(child);
      if (!piece) {
        out.reset();
        return false;
      }
      *out += *piece;
      return true;
    });
    return out;
  }
  default:
    return std::nullopt;
  }
}

std::pair<std::optional<std::string>, bool> Reader::spelling(TSNode node, bool at_start) const {
  const Kind k = kind_of(node);
  const auto t = bytes(node);
  if ((k != Kind::command_name && k != Kind::concatenation) || !t)
    return {word(node), homed(node, at_start)};
  // The pieces in order: the value is built while every piece has one, and the first piece
  // that is homed settles `homed`.
  const bool braces =
      t->find(',') != std::string_view::npos || t->find("..") != std::string_view::npos;
  std::optional<std::string> out = std::string{};
  bool found = false, first = true;
  each_child(node, true, [&](TSNode child) {
    if (out) {
      std::optional<std::string> piece;
      if (!(braces && kind_of(child) == Kind::word && text(child).starts_with('{')))
        piece = word(child);
      if (piece)
        *out += *piece;
      else
        out.reset();
    }
    if (!found)
      found = homed(child, first && at_start);
    first = false;
    return out.has_value() || !found;
  });
  return {std::move(out), found};
}

bool Reader::homed(TSNode node, bool at_start) const {
  switch (kind_of(node)) {
  case Kind::word: {
    std::string_view t = text(node);
    return (at_start && t.starts_with('~')) || t.find("=~") != std::string_view::npos ||
           t.find(":~") != std::string_view::npos;
  }
  case Kind::command_name:
  case Kind::concatenation: {
    bool first = true, found = false;
    each_child(node, true, [&](TSNode child) {
      found = homed(child, first && at_start);
      first = false;
      return !found;
    });
    return found;
  }
  default:
    return false;
  }
}

// `${name}`, `${name-d}`, `${name:-d}`, `${name+a}`, `${name:+a}` read; other forms do not.
bool Reader::expansion_ok(std::string_view t) const {
  if (!t.starts_with("${"))
    return false;
  std::size_t i = 2;
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (i < t.size() && name_char(t[i]))
    ++i;
  std::string_view name = t.substr(2, i - 2);
  if (name.empty())
    return false;
  bool digits = std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits && name[0] >= '0' && name[0] <= '9')
    return false;
  std::string_view after = t.substr(i);
  return after.starts_with('}') || after.starts_with(":-") || after.starts_with('-') ||
         after.starts_with(":+") || after.starts_with('+');
}

bool Reader::shape_ok(TSNode node, Kind kind) const {
  switch (kind) {
  case Kind::other:
  case Kind::arithmetic_expansion:
    return false;
  case Kind::variable_assignment: {
    auto name = field(node, "name");
    return name && kind_of(*name) == Kind::variable_name && is_free(text(*name));
  }
  case Kind::expansion:
    return expansion_ok(text(node));
  case Kind::declaration_command:
  case Kind::unset_command: {
    std::optional<TSNode> keyword;
    each_child(node, false, [&](TSNode child) {
      keyword = child;
      return false;
    });
    if (!keyword)
      return false;
    auto letters = declarer(text(*keyword));
    if (!letters)
      return false;
    return !any_named_child(node, [&](TSNode child) {
      std::string_view t = text(child);
      switch (kind_of(child)) {
      case Kind::word:
        return !(flags_within(t, *letters) || is_free(t));
      case Kind::variable_name:
        return !is_free(t);
      case Kind::variable_assignment:
        return false;
      default:
        return true;
      }
    });
  }
  default:
    return true;
  }
}

bool Reader::walk(TSNode root) {
  // `path` holds the named nodes from the root down to the current node's parent; the walk
  // never descends into anonymous nodes, so the cursor's depth always equals `path.size()`.
  // `commands[i]` counts the command nodes among `path[0..i]`.
  std::vector<TSNode> path;
  std::vector<std::size_t> commands;
  auto enter = [&](TSNode node) -> std::optional<bool> {
    if (!ts_node_is_named(node))
      return false;
    if (path.size() >= tree_depth_limit)
      return std::nullopt;
    Kind kind = kind_of(node);
    std::size_t outer = commands.empty() ? 0 : commands.back();
    if (kind == Kind::command && outer >= command_nesting_limit)
      return std::nullopt;
    if (!visit(node, kind, path))
      return std::nullopt;
    // Below a command of leaf words the walk would meet nothing it reads; it goes on
    // beside it, unless the words would be past the depth bound.
    if (kind == Kind::command && leaves_only_ && path.size() + 2 < tree_depth_limit)
      return false;
    path.push_back(node);
    commands.push_back(outer + (kind == Kind::command ? 1 : 0));
    return true;
  };
  if (!enter(root))
    return false;
  TSTreeCursor c = ts_tree_cursor_new(root);
  std::unique_ptr<TSTreeCursor, void (*)(TSTreeCursor*)> owned(&c, ts_tree_cursor_delete);
  std::size_t depth = 0;
  bool descend = true;
  for (;;) {
    if (descend && ts_tree_cursor_goto_first_child(&c)) {
      ++depth;
      path.resize(depth);
      commands.resize(depth);
      auto entered = enter(ts_tree_cursor_current_node(&c));
      if (!entered)
        return false;
      descend = *entered;
      continue;
    }
    for (;;) {
      if (depth == 0)
        return true;
      path.resize(depth);
      commands.resize(depth);
      if (ts_tree_cursor_goto_next_sibling(&c)) {
        auto entered = enter(ts_tree_cursor_current_node(&c));
        if (!entered)
          return false;
        descend = *entered;
        break;
      }
      ts_tree_cursor_goto_parent(&c);
      --depth;
    }
  }
}

// A `for` loop's variable and the words it goes over; the loop still makes the line opaque.
void Reader::loop_into(TSNode node) {
  auto variable = field(node, "variable");
  if (!variable)
    return;
  Loop loop{std::string(text(*variable)), std::nullopt};
  each_field_child(node, [&](TSNode child, std::string_view f) {
    if (f == "value") {
      if (!loop.values)
        loop.values.emplace();
      auto value = word(child);
      loop.values->push_back(value ? *std::move(value) : std::string(text(child)));
    }
    return true;
  });
  script_.loops.push_back(std::move(loop));
}

bool Reader::visit(TSNode node, Kind kind, const std::vector<TSNode>& ancestors) {
  if (!shape_ok(node, kind))
    script_.opaque = true;
  // `${x@P}` expands the value as a prompt, running the substitutions it holds.
  if (kind == Kind::expansion && text(node).find("@P") != std::string_view::npos)
    script_.program_because(programs::reason_code);
  switch (kind) {
  case Kind::command:
    return command_into(node, ancestors);
  case Kind::heredoc_redirect:
    return heredocs_agree(node);
  case Kind::heredoc_body:
    if (any_named_child(node, [](TSNode c) { return expanding(kind_of(c)); }))
      script_.word_because(reason_word);
    else
      fed_into(text(node), script_);
    break;
  case Kind::file_redirect:
    written_step(node);
    break;
  case Kind::herestring_redirect:
    if (auto first = first_named_child(node)) {
      if (auto value = word(*first))
        fed_into(*value, script_);
      else
        script_.word_because(reason_word);
    }
    break;
  case Kind::declaration_command:
  case Kind::unset_command:
    evaluates_ = true; // `declare -n`, `unset 'a[…]'`: names may carry subscripts
    script_.declared.emplace_back(text(node));
    each_child(node, true, [&](TSNode child) {
      std::string_view name = assigned_name(text(child));
      if (kind_of(child) != Kind::variable_assignment)
        script_.path_changed = script_.path_changed || steers_lookup(name);
      if (carries_code(name))
        script_.program_because(programs::reason_code);
      return true;
    });
    break;
  case Kind::variable_assignment: {
    std::string_view name = assigned_name(text(node));
    if (carries_code(name))
      script_.program_because(programs::reason_code);
    if (ancestors.empty() || kind_of(ancestors.back()) != Kind::command) {
      script_.declared.emplace_back(text(node));
      script_.path_changed = script_.path_changed || steers_lookup(name);
    }
    break;
  }
  case Kind::other:
    if (evaluating(node))
      evaluates_ = true;
    if (std::string_view(ts_node_type(node)) == "for_statement")
      loop_into(node);
    break;
  case Kind::arithmetic_expansion:
    evaluates_ = true;
    break;
  case Kind::expansion:
    if (text(node).starts_with("${!"))
      evaluates_ = true;
    break;
  default:
    break;
  }
  return true;
}

void Reader::written_step(TSNode node) {
  enum class Class { write, duplicate, read, close, unknown };
  std::optional<std::string_view> op;
  each_child(node, false, [&](TSNode child) {
    if (ts_node_is_named(child))
      return true;
    op = ts_node_type(child);
    return false;
  });
  Class cls = Class::unknown;
  if (op) {
    if (*op == ">" || *op == ">>" || *op == ">|" || *op == "&>" || *op == "&>>")
      cls = Class::write;
    else if (*op == ">&")
      cls = Class::duplicate;
    else if (*op == "<" || *op == "<&")
      cls = Class::read;
    else if (*op == "<&-" || *op == ">&-")
      cls = Class::close;
  }
  if (cls == Class::unknown) {
    script_.word_because(reason_redirect);
    return;
  }
  if (cls == Class::read || cls == Class::close)
    return;
  auto target = field(node, "destination");
  if (!target)
    return;
  auto value = word(*target);
  if (!value) {
    script_.word_because(reason_word);
    script_.written.emplace_back(text(*target));
    return;
  }
  if (cls == Class::duplicate &&
      (*value == "-" || (!value->empty() &&
                         std::ranges::all_of(*value, [](char c) { return c >= '0' && c <= '9'; }))))
    return;
  if (*value == "/dev/null")
    return;
  script_.written.push_back(std::move(*value));
}

bool Reader::command_into(TSNode node, const std::vector<TSNode>& ancestors) {
  // The command's children, then those of each redirected statement whose redirects are
  // this command's, each met once.
  std::vector<Child>& held = held_;
  held.clear();
  gathered(node, 0, held);
  leaves_only_ = std::ranges::all_of(held, [](const Child& child) {
    return !child.named || leaf_word(child.node) ||
           (child.kind == Kind::command_name && ts_node_child_count(child.node) == 1 &&
            leaf_word(ts_node_child(child.node, 0)));
  });

  // The first child in the "name" field.
  std::optional<TSNode> name;
  for (const Child& child : held)
    if (child.field == "name") {
      name = child.node;
      break;
    }
  if (!name)
    return false;
  // A reserved word taken for a program name: bash starts a compound command the grammar
  // did not see.
  if (reserved(text(*name)))
    return false;

  // The name, then every argument, in order.
  std::vector<TSNode>& nodes = nodes_;
  nodes.clear();
  nodes.push_back(*name);
  for (const Child& child : held)
    if (child.field == "argument")
      nodes.push_back(child.node);

  // The redirected statements whose redirects are this command's: climbing, each one whose
  // body is the node just left, up to the first command. The grammar hands a redirect every
  // word after its target (`rm 2>/dev/null -rf x`); the shell gives them to the command that
  // ends the redirected body, so they join that command's words.
  bool ends_body = true;
  TSNode left = node;
  std::size_t holder = 0;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    Kind k = kind_of(*it);
    if (k == Kind::command)
      break;
    if (k == Kind::redirected_statement) {
      auto body = field(*it, "body");
      if (!body || !ts_node_eq(*body, left))
        break;
      const std::size_t first = held.size();
      gathered(*it, ++holder, held);
      ends_body = ends_body && ts_node_end_byte(*body) == ts_node_end_byte(node);
      if (ends_body)
        for (std::size_t at = first; at < held.size(); ++at)
          if (held[at].named)
            moved_words(held[at].node, nodes);
    }
    left = *it;
  }

  // A descriptor number or `{name}` written against a redirect belongs to the redirect.
  std::vector<std::uint32_t> redirect_starts;
  for (const Child& child : held)
    if (redirect_kind(child.kind))
      redirect_starts.push_back(ts_node_start_byte(child.node));
  if (!redirect_starts.empty())
    std::erase_if(nodes, [&](TSNode n) {
      if (ts_node_eq(n, *name) ||
          std::ranges::find(redirect_starts, ts_node_end_byte(n)) == redirect_starts.end())
        return false;
      std::string_view t = text(n);
      bool digits =
          !t.empty() && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
      return digits || (t.size() > 2 && t.front() == '{' && t.back() == '}' &&
                        is_free(t.substr(1, t.size() - 2)));
    });

  std::vector<Word> words;
  words.reserve(nodes.size());
  std::uint32_t last_end = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TSNode n = nodes[i];
    std::uint32_t start = ts_node_start_byte(n);
    bool continued = i > 0 && start == last_end + 2 && line_.substr(last_end, 2) == "\\\n";
    // Words of one command never stand on two lines but through a continuation: where the
    // grammar joins lines bash keeps apart, the line does not read.
    if (i > 0 && start > last_end && broken(line_.substr(last_end, start - last_end)))
      return false;
    last_end = ts_node_end_byte(n);
    auto [value, is_homed] = spelling(n, !continued);
    std::string piece = value ? std::move(*value) : std::string(text(n));
    if (continued) {
      Word& w = words.back();
      w.text += piece;
      w.fixed = w.fixed && value.has_value();
      w.homed = w.homed || is_homed;
      continue;
    }
    words.push_back(Word{std::move(piece), value.has_value(), is_homed});
  }

  patch_inputs(node, ancestors, words);

  std::vector<std::string> assignments;
  for (const Child& child : held)
    if (child.holder == 0 && child.kind == Kind::variable_assignment)
      assignments.emplace_back(text(child.node));

  std::optional<std::vector<std::string>> tokens = std::vector<std::string>{};
  if (!redirects_in(held, *tokens))
    tokens.reset();

  return simple_into(std::move(words), std::move(assignments), std::move(tokens), depth_, script_,
                     fixed_input(held), parser_);
}

// The text a command reads on its standard input from its last here-document or here-string,
// when that text is known before the line runs.
std::optional<std::string> Reader::fixed_input(std::span<const Child> held) const {
  std::optional<std::string> input;
  bool fed = false;
  for (const Child& c : held) {
    if (c.kind == Kind::heredoc_redirect) {
      fed = true;
      input.reset();
      bool quoted = false;
      each_child(c.node, true, [&](TSNode part) {
        Kind pk = kind_of(part);
        if (pk == Kind::heredoc_start)
          quoted = text(part).find_first_of("'\"\\") != std::string_view::npos;
        if (pk != Kind::heredoc_body)
          return true;
        const std::string_view body = text(part);
        // An unquoted body is expanded first: its backslashes change what runs.
        const bool expands =
            any_named_child(part, [](TSNode n) { return expanding(kind_of(n)); }) ||
            (!quoted && body.find('\\') != std::string_view::npos);
        if (!expands)
          input = std::string(body);
        return false;
      });
    } else if (c.kind == Kind::herestring_redirect) {
      fed = true;
      input.reset();
      if (auto first = first_named_child(c.node))
        input = word(*first);
    }
  }
  return fed ? input : std::nullopt;
}

// What is fed to `patch` or `apply_patch` must name its files in headers the reading knows.
void Reader::patch_inputs(TSNode node, const std::vector<TSNode>& ancestors,
                          const std::vector<Word>& words) {
  if (words.empty())
    return;
  std::string_view program = words.front().text;
  std::size_t cut = program.find_last_of("/\\");
  if (cut != std::string_view::npos)
    program.remove_prefix(cut + 1);
  if (program != "apply_patch" && program != "patch")
    return;

  std::vector<TSNode> holders{node};
  if (!ancestors.empty() && kind_of(ancestors.back()) == Kind::redirected_statement)
    holders.push_back(ancestors.back());
  bool gathered = false, unfit = false;
  for (TSNode holder : holders) {
    each_child(holder, true, [&](TSNode child) {
      std::optional<std::string> input;
      Kind k = kind_of(child);
      if (k == Kind::heredoc_redirect) {
        each_child(child, true, [&](TSNode part) {
          if (kind_of(part) != Kind::heredoc_body)
            return true;
          input = std::string(text(part));
          return false;
        });
      } else if (k == Kind::herestring_redirect) {
        if (auto first = first_named_child(child))
          input = word(*first);
      } else {
        return true;
      }
      gathered = true;
      if (!input || headers(*input).empty())
        unfit = true;
      return true;
    });
  }
  if (gathered && unfit)
    script_.word_because(reason_patch);
}

bool Reader::redirects_in(std::span<const Child> held, std::vector<std::string>& out) const {
  for (const Child& child : held) {
    if (!redirect_kind(child.kind))
      continue;
    auto tokens = redirect_written(child.node);
    if (!tokens)
      return false;
    out.insert(out.end(), std::make_move_iterator(tokens->begin()),
               std::make_move_iterator(tokens->end()));
  }
  return true;
}

// A file redirect's words after its first target, and a here-document's words after its
// delimiter, are the command's words, not the redirect's.
bool moved(Kind redirect, std::string_view field_name, bool& target_seen) {
  if (redirect == Kind::heredoc_redirect)
    return field_name == "argument";
  if (redirect != Kind::file_redirect || field_name != "destination")
    return false;
  return std::exchange(target_seen, true);
}

void Reader::moved_words(TSNode redirect, std::vector<TSNode>& out) const {
  Kind k = kind_of(redirect);
  if (k != Kind::file_redirect && k != Kind::heredoc_redirect)
    return;
  bool target_seen = false;
  each_field_child(redirect, [&](TSNode child, std::string_view f) {
    if (moved(k, f, target_seen))
      out.push_back(child);
    else if (k == Kind::heredoc_redirect)
      moved_words(child, out);
    return true;
  });
}

std::optional<std::vector<std::string>> Reader::redirect_written(TSNode node) const {
  std::optional<std::vector<std::string>> out = std::vector<std::string>{};
  std::string pending;
  const Kind self = kind_of(node);
  bool target_seen = false;
  each_field_child(node, [&](TSNode child, std::string_view f) {
    if (moved(self, f, target_seen))
      return true;
    if (!ts_node_is_named(child)) {
      out->push_back(pending + ts_node_type(child));
      pending.clear();
      return true;
    }
    switch (kind_of(child)) {
    case Kind::list:
    case Kind::command:
    case Kind::pipeline:
    case Kind::redirected_statement:
      return true;
    case Kind::heredoc_start:
    case Kind::heredoc_end:
      out->emplace_back(text(child));
      return true;
    case Kind::heredoc_body:
      if (any_named_child(child, [](TSNode c) { return expanding(kind_of(c)); }))
        break;
      out->emplace_back(text(child));
      return true;
    case Kind::file_redirect:
      if (auto inner = redirect_written(child)) {
        out->insert(out->end(), inner->begin(), inner->end());
        return true;
      }
      break;
    case Kind::file_descriptor:
      pending = text(child);
      return true;
    default:
      if (homed(child, true))
        break;
      if (auto value = word(child)) {
        out->push_back(std::move(*value));
        return true;
      }
      break;
    }
    out.reset();
    return false;
  });
  return out;
}

// Bytes bash reads as letters that the grammar takes for blanks.
bool grammar_blank(char c) {
  return c == '\r' || c == '\v' || c == '\f';
}

// The byte at `at` follows an odd run of backslashes.
bool escaped(std::string_view line, std::size_t at) {
  std::size_t n = 0;
  while (n < at && line[at - 1 - n] == '\\')
    ++n;
  return n % 2 == 1;
}

// A here-document delimiter as the shell takes it: quotes removed, escapes resolved.
std::string delimiter(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\'' || c == '"')
      continue;
    if (c == '\\' && i + 1 < raw.size())
      c = raw[++i];
    out += c;
  }
  return out;
}

bool Reader::heredocs_agree(TSNode redirect) const {
  std::optional<TSNode> start, body, end;
  bool strip_tabs = false;
  each_child(redirect, false, [&](TSNode child) {
    if (!ts_node_is_named(child)) {
      strip_tabs = strip_tabs || std::string_view(ts_node_type(child)) == "<<-";
      return true;
    }
    Kind k = kind_of(child);
    if (k == Kind::heredoc_start && !start)
      start = child;
    else if (k == Kind::heredoc_body && !body)
      body = child;
    else if (k == Kind::heredoc_end && !end)
      end = child;
    return true;
  });
  if (!start || !end)
    return false;
  std::string_view raw = text(*start);
  if (raw.empty() || raw.find('\n') != std::string_view::npos)
    return false;
  const std::string delim = delimiter(raw);
  // The body begins on a line of its own; bash ends it at the first line that is exactly the
  // delimiter (leading tabs dropped under `<<-`).
  std::size_t at = ts_node_start_byte(body ? *body : *end);
  while ((strip_tabs || !body) && at > 0 && line_[at - 1] == '\t')
    --at;
  if (at == 0 || at > line_.size() || line_[at - 1] != '\n')
    return false;
  // With an unquoted delimiter bash joins a line ending in an unescaped backslash to the next
  // before it compares: `x\` then `EOF` is the line `xEOF`, and `E\` then `OF` ends the body.
  const bool joins = raw.find_first_of("'\"\\") == std::string_view::npos;
  const auto continued = [&](std::size_t from, std::size_t stop) {
    std::size_t slashes = 0;
    while (stop > from + slashes && line_[stop - 1 - slashes] == '\\')
      ++slashes;
    return slashes % 2 == 1;
  };
  std::string joined;
  while (at <= line_.size()) {
    std::size_t stop = std::min(line_.find('\n', at), line_.size());
    bool spans = false;
    joined.clear();
    while (joins && stop < line_.size() && continued(at, stop)) {
      joined.append(line_.substr(at, stop - 1 - at));
      spans = true;
      at = stop + 1;
      stop = std::min(line_.find('\n', at), line_.size());
    }
    std::size_t from = at;
    if (spans) {
      joined.append(line_.substr(at, stop - at));
      std::string_view logical = joined;
      while (strip_tabs && logical.starts_with('\t'))
        logical.remove_prefix(1);
      // Bash ends the body on a line the grammar does not take for its end.
      if (logical == delim)
        return false;
    } else {
      while (strip_tabs && from < stop && line_[from] == '\t')
        ++from;
      if (line_.substr(from, stop - from) == delim)
        return ts_node_start_byte(*end) == from && ts_node_end_byte(*end) == stop;
    }
    if (stop == line_.size())
      return false;
    at = stop + 1;
  }
  return false;
}

bool Reader::substitution_read(TSNode root, std::size_t at, bool backquote) {
  auto span = static_cast<std::uint32_t>(at);
  for (TSNode n = ts_node_named_descendant_for_byte_range(root, span, span + 1);
       !ts_node_is_null(n); n = ts_node_parent(n)) {
    Kind k = kind_of(n);
    std::uint32_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
    switch (k) {
    case Kind::command_substitution:
      if (start == span || (backquote && end == span + 1))
        return true;
      break;
    case Kind::arithmetic_expansion:
      if (start == span)
        return true;
      break;
    case Kind::raw_string:
    case Kind::ansi_c_string:
      quoted_code_ = true;
      return true;
    case Kind::comment:
      return true;
    case Kind::heredoc_body: {
      TSNode redirect = ts_node_parent(n);
      std::optional<TSNode> opener;
      if (!ts_node_is_null(redirect))
        each_child(redirect, true, [&](TSNode child) {
          if (kind_of(child) != Kind::heredoc_start)
            return true;
          opener = child;
          return false;
        });
      if (opener && text(*opener).find_first_of("'\"\\") != std::string_view::npos) {
        quoted_code_ = true;
        return true;
      }
      return false;
    }
    default:
      break;
    }
  }
  if (escaped(line_, at)) {
    quoted_code_ = true;
    return true;
  }
  return false;
}

bool Reader::faithful(TSNode root) {
  for (std::size_t i = line_.find_first_of("\r\v\f`$#"); i != std::string_view::npos;
       i = line_.find_first_of("\r\v\f`$#", i + 1)) {
    char c = line_[i];
    auto span = static_cast<std::uint32_t>(i);
    if (grammar_blank(c)) {
      // Literal inside quotes, a here-document body or a comment, unless a substitution
      // nearer to it holds commands again.
      bool literal = false;
      for (TSNode n = ts_node_named_descendant_for_byte_range(root, span, span + 1);
           !ts_node_is_null(n) && !literal; n = ts_node_parent(n)) {
        Kind k = kind_of(n);
        if (k == Kind::command_substitution || k == Kind::process_substitution)
          break;
        literal = k == Kind::raw_string || k == Kind::string || k == Kind::ansi_c_string ||
                  k == Kind::heredoc_body || k == Kind::comment;
      }
      if (!literal)
        return false;
    } else if (c == '`' || (c == '$' && i + 1 < line_.size() && line_[i + 1] == '(')) {
      if (!substitution_read(root, i, c == '`'))
        script_.program_because(programs::reason_code);
    } else if (c == '#' && i >= 2 && line_[i - 1] == '\n' && line_[i - 2] == '\\' &&
               !escaped(line_, i - 2)) {
      // bash joins `a\` and `#b` into one word; the grammar starts a comment.
      TSNode n = ts_node_named_descendant_for_byte_range(root, span, span + 1);
      if (kind_of(n) == Kind::comment && ts_node_start_byte(n) == span)
        return false;
    }
  }
  return true;
}

void Reader::evaluated_text(std::size_t first_simple) {
  if (!quoted_code_)
    return;
  bool evaluates = evaluates_;
  for (std::size_t i = first_simple; i < script_.simples.size() && !evaluates; ++i)
    evaluates = names_variables(script_.simples[i].program);
  if (evaluates)
    script_.program_because(programs::reason_code);
}

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

} // namespace

void Parser::Deleter::operator()(TSParser* p) const {
  ts_parser_delete(p);
}

TSParser* Parser::get() {
  if (!parser_ && !failed_) {
    std::unique_ptr<TSParser, Deleter> made(ts_parser_new());
    if (made && ts_parser_set_language(made.get(), tree_sitter_bash()))
      parser_ = std::move(made);
    else
      failed_ = true;
  }
  return parser_.get();
}

bool read_into(std::string_view line, int depth, Script& script, Parser& parser) {
  if (depth > depth_limit)
    return false;
  if (line.size() > line_limit)
    return false;
  TSParser* p = parser.get();
  if (p == nullptr)
    return false;
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(p, nullptr, line.data(), static_cast<std::uint32_t>(line.size())));
  if (!tree)
    return false;
  TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root))
    return false;
  Reader reader(line, depth, script, parser);
  const std::size_t first_simple = script.simples.size();
  if (!reader.faithful(root) || !reader.walk(root))
    return false;
  reader.evaluated_text(first_simple);
  return true;
}

Parser& thread_parser() {
  // One per thread, kept from call to call: making a parser allocates its stacks and tables
  // anew. A parse is over before its tree is walked, so a nested read may take it up again.
  thread_local Parser parser;
  return parser;
}

bool read_into(std::string_view line, int depth, Script& script) {
  return read_into(line, depth, script, thread_parser());
}

std::optional<Script> parse(std::string_view line) {
  Script script;
  if (!read_into(line, 0, script))
    return std::nullopt;
  return settled(std::move(script));
}

} // namespace corvane::guard::shell
