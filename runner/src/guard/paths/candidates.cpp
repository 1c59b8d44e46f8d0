#include "guard/paths/candidates.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "guard/paths/links.hpp"
#include "guard/paths/text_parts.hpp"

namespace corvane::guard::paths {

namespace {

constexpr std::array<bool, 256> ascii_separators = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("\t\n\v\f\r \"'=;|&()<>`"))
    table[c] = true;
  return table;
}();

// Bytes of the separator at `at` (ASCII white space, a shell mark, or a multi-byte Unicode
// White_Space character), or 0. The multi-byte forms begin with a lead byte, so matching them
// bytewise agrees with decoding even in invalid UTF-8.
std::size_t separator_at(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<std::uint8_t>(text[i]) : std::uint8_t{0};
  };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80)
    return ascii_separators[lead] ? 1 : 0;
  const std::uint8_t b1 = byte(at + 1);
  const std::uint8_t b2 = byte(at + 2);
  switch (lead) {
  case 0xC2: // U+0085, U+00A0
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  case 0xE1: // U+1680
    return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
  case 0xE2: // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;
    }
    return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
  case 0xE3: // U+3000
    return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  default:
    return 0;
  }
}

// An ordered list without repeats. The set holds positions in the list, so each text is
// stored once.
class Unique {
public:
  Unique() : seen_(0, Hash{&list_}, Equal{&list_}) {}
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;

  void add(std::string text) {
    list_.push_back(std::move(text));
    if (!seen_.insert(list_.size() - 1).second)
      list_.pop_back();
  }
  std::vector<std::string> take() && { return std::move(list_); }

private:
  struct Hash {
    const std::vector<std::string>* list;
    std::size_t operator()(std::size_t at) const noexcept {
      return std::hash<std::string_view>{}((*list)[at]);
    }
  };
  struct Equal {
    const std::vector<std::string>* list;
    bool operator()(std::size_t a, std::size_t b) const noexcept {
      return (*list)[a] == (*list)[b];
    }
  };
  std::vector<std::string> list_;
  std::unordered_set<std::size_t, Hash, Equal> seen_;
};

template <class Visit> void each_piece(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t width = separator_at(text, at);
    if (width == 0) {
      ++at;
      continue;
    }
    if (at > start)
      visit(text.substr(start, at - start));
    at += width;
    start = at;
  }
  if (text.size() > start)
    visit(text.substr(start));
}

std::string_view trimmed_slashes(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/')
    folder.remove_suffix(1);
  return folder;
}

// A path's `plain` text with `\` read as `/`.
std::string slashed_plain(const std::filesystem::path& path) {
  std::string out = plain(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The same text, without a copy when the path's own text is it already: ASCII with no `\`
// (so no verbatim prefix either). Otherwise the text is made in `store`.
std::string_view slashed_view(const std::filesystem::path& path, std::string& store) {
  const std::string& native = path.native();
  if (ascii_without_backslash(native))
    return native;
  store = slashed_plain(path);
  return store;
}

bool home_form(std::string_view t, std::string_view form) {
  return t == form || (t.starts_with(form) && t.size() > form.size() && t[form.size()] == '/');
}

// The user's own name and home folder in the password database; none when not found.
const std::optional<std::pair<std::string, std::string>>& own_account() {
  static const std::optional<std::pair<std::string, std::string>> account =
      []() -> std::optional<std::pair<std::string, std::string>> {
    std::array<char, 16384> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr || found->pw_dir == nullptr)
      return std::nullopt;
    return std::pair<std::string, std::string>(found->pw_name, found->pw_dir);
  }();
  return account;
}

// A place that cannot be known: what follows it may stand anywhere.
std::string floating_rest(std::string_view rest) {
  std::string out(1, '$');
  out.append(rest);
  return out;
}

// What a path through a process's own folders leads to (`/proc/self/cwd`, `/proc/<pid>/root`,
// `/proc/self/fd/3`, `/dev/fd/3`), with what follows that component.
struct ProcessPath {
  enum class Leads : std::uint8_t { Folder, Root, Descriptor };
  Leads leads = Leads::Folder;
  // The process is the one reading the path (`self`, `thread-self`), not one named by number.
  bool own = false;
  std::string_view descriptor;
  std::string_view rest;
};

bool all_digits(std::string_view text) noexcept {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the folders held so far lead through, when they are a whole process path.
std::optional<ProcessPath> process_leads(std::span<const std::string_view> held,
                                         std::string_view rest) {
  using Leads = ProcessPath::Leads;
  const std::size_t depth = held.size();
  if (depth == 3 && held[0] == "dev" && held[1] == "fd")
    return ProcessPath{Leads::Descriptor, true, held[2], rest};
  if (depth < 3 || held[0] != "proc")
    return std::nullopt;
  const bool own = held[1] == "self" || held[1] == "thread-self";
  if (!own && !all_digits(held[1]))
    return std::nullopt;
  // `task/<tid>` leads to a thread of the same process.
  std::size_t at = 2;
  if (held[2] == "task") {
    if (depth < 5 || !all_digits(held[3]))
      return std::nullopt;
    at = 4;
  }
  if (depth == at + 1 && held[at] == "cwd")
    return ProcessPath{Leads::Folder, own, {}, rest};
  if (depth == at + 1 && held[at] == "root")
    return ProcessPath{Leads::Root, own, {}, rest};
  if (depth == at + 2 && held[at] == "fd")
    return ProcessPath{Leads::Descriptor, own, held[at + 1], rest};
  return std::nullopt;
}

// The process path `t` (rooted, `/` separators) goes through, or none. `.` and `..` are folded
// in the folders before the one it leads through, as everywhere in path reasoning.
std::optional<ProcessPath> process_path(std::string_view t) {
  if (!t.starts_with('/'))
    return std::nullopt;
  constexpr std::size_t room = 6;
  std::array<std::string_view, room> held{};
  // Folders deeper than `room` are counted, not kept: no process path passes through them.
  std::size_t depth = 0;
  std::size_t at = 0;
  while (at < t.size()) {
    while (at < t.size() && t[at] == '/')
      ++at;
    if (at >= t.size())
      break;
    const std::size_t end = std::min(t.find('/', at), t.size());
    const std::string_view c = t.substr(at, end - at);
    at = end;
    if (c == ".")
      continue;
    if (c == "..") {
      if (depth > 0)
        --depth;
      continue;
    }
    if (depth < room)
      held[depth] = c;
    ++depth;
    if (depth <= room) {
      if (auto found = process_leads(std::span(held).first(depth), t.substr(end)))
        return found;
    }
  }
  return std::nullopt;
}

enum class Through : std::uint8_t { Kept, Placed, Unknown };

// A path through a process's own folders stands for the tool's process, not the one reading
// it: its folder is the call's, its root `/`, its standard streams what they are. Another
// process's folders, and what a descriptor beyond the standard streams leads to, are unknown:
// what follows them may stand anywhere.
Through through_process(std::string& out, const Frame& frame) {
  Through through = Through::Kept;
  // A root may lead through the process's folders again; each turn removes one such step.
  for (int turn = 0; turn < 8; ++turn) {
    const auto found = process_path(out);
    if (!found)
      return through;
    std::string next;
    switch (found->leads) {
    case ProcessPath::Leads::Folder:
      if (found->own && frame.folder && !frame.lost) {
        next = trimmed_slashes(slashed_plain(*frame.folder));
        next.append(found->rest);
      } else {
        next = floating_rest(found->rest);
      }
      out = std::move(next);
      return Through::Placed;
    case ProcessPath::Leads::Root:
      if (!found->own) {
        out = floating_rest(found->rest);
        return Through::Placed;
      }
      next = found->rest.empty() ? std::string("/") : std::string(found->rest);
      out = std::move(next);
      through = Through::Placed;
      continue;
    case ProcessPath::Leads::Descriptor:
      if (found->own && found->descriptor.size() == 1 && found->descriptor[0] >= '0' &&
          found->descriptor[0] <= '2')
        return through;
      out = floating_rest(found->rest);
      return Through::Unknown;
    }
  }
  return through;
}

// Whether a rooted text may fold to a name in `/proc` or `/dev`: its first name begins with
// `p`, `d`, `/` or `.`, or a `..` may climb there from any folder. Most texts end here.
bool may_be_process(std::string_view out) noexcept {
  if (out.size() <= 3 || out[0] != '/')
    return false;
  if (out[1] == 'p' || out[1] == 'd' || out[1] == '/' || out[1] == '.')
    return true;
  // A dot is rare in a path, so one search for it settles most texts.
  for (std::size_t at = out.find('.'); at != std::string_view::npos; at = out.find('.', at + 2)) {
    if (out[at - 1] == '/' && at + 1 < out.size() && out[at + 1] == '.')
      return true;
  }
  return false;
}

// The other forms the shell expands to a folder: `~+` (the working folder), `~-` (the last
// one), `~name`, and `${HOME:-…}`, `${HOME-…}`, `${HOME:+…}`, `${HOME+…}`. None when `t` is
// none of them.
std::optional<std::string> home_expanded(std::string_view t, const Frame& frame) {
  if (t.starts_with('~') && t.size() > 1 && t[1] != '/') {
    const std::size_t end = std::min(t.find('/'), t.size());
    const std::string_view name = std::string_view(t).substr(1, end - 1);
    const std::string_view rest = std::string_view(t).substr(end);
    if (name == "+") {
      if (frame.folder && !frame.lost)
        return std::string(trimmed_slashes(slashed_plain(*frame.folder))) + std::string(rest);
      return floating_rest(rest);
    }
    if (name == "-")
      return floating_rest(rest);
    const auto& account = own_account();
    if (account && name == account->first)
      return std::string(trimmed_slashes(account->second)) + std::string(rest);
    return floating_rest(rest);
  }
  if (!t.starts_with("${HOME"))
    return std::nullopt;
  std::string_view form = std::string_view(t).substr(6);
  const bool colon = form.starts_with(':');
  if (colon)
    form.remove_prefix(1);
  if (form.empty() || (form.front() != '-' && form.front() != '+'))
    return std::nullopt;
  const bool alternate = form.front() == '+';
  // The word ends at the brace that closes the expansion.
  int depth = 1;
  std::size_t close = 1;
  for (; close < form.size() && depth > 0; ++close) {
    if (form[close] == '{')
      ++depth;
    else if (form[close] == '}')
      --depth;
  }
  if (depth != 0)
    return floating_rest("");
  const std::string_view word = form.substr(1, close - 2);
  const std::string_view rest = form.substr(close);
  if (!rest.empty() && rest.front() != '/')
    return floating_rest("");
  if (!alternate)
    return slashed_plain(frame.home) + std::string(rest);
  if (word.find_first_of("$`~*?[") != std::string_view::npos)
    return floating_rest(rest);
  return joined(std::string(word) + std::string(rest), frame);
}

// --- globs ------------------------------------------------------------------------------

struct Token {
  enum class Kind : std::uint8_t { Star, One, Class, Literal };
  Kind kind;
  char byte = 0;
  std::string_view members; // Class

  [[nodiscard]] bool takes(char c) const noexcept {
    switch (kind) {
    case Kind::One:
      return true;
    case Kind::Literal:
      return c == byte;
    case Kind::Class:
      // Ranges and POSIX classes (`[:alpha:]`) are not read: such a class may hold any byte.
      if (members.find('-') != std::string_view::npos ||
          members.find("[:") != std::string_view::npos)
        return true;
      if (members.starts_with('!') || members.starts_with('^')) {
        return members.find(c) == std::string_view::npos;
      }
      return members.find(c) != std::string_view::npos;
    case Kind::Star:
      return false;
    }
    return false;
  }
};

// The `]` that closes the class opening at `open`, as a glob reads it: a `]` first in the class
// is a member, and so is one that ends a POSIX class inside it. 0 when none closes it.
std::size_t class_end(std::string_view pattern, std::size_t open) {
  if (pattern[open] != '[')
    return 0;
  std::size_t at = open + 1;
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^'))
    ++at;
  if (at < pattern.size() && pattern[at] == ']')
    ++at;
  while (at < pattern.size()) {
    if (pattern.substr(at, 2) == "[:") {
      const std::size_t end = pattern.find(":]", at + 2);
      if (end == std::string_view::npos)
        return 0;
      at = end + 2;
    } else if (pattern[at] == ']') {
      return at;
    } else {
      ++at;
    }
  }
  return 0;
}

std::vector<Token> tokens_of(std::string_view pattern) {
  std::vector<Token> tokens;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    const char c = pattern[at];
    if (c == '*') {
      tokens.push_back({Token::Kind::Star, 0, {}});
    } else if (c == '?') {
      tokens.push_back({Token::Kind::One, 0, {}});
    } else if (const std::size_t close = class_end(pattern, at); c == '[' && close != 0) {
      tokens.push_back({Token::Kind::Class, 0, pattern.substr(at + 1, close - at - 1)});
      at = close;
    } else {
      tokens.push_back({Token::Kind::Literal, c, {}});
    }
  }
  return tokens;
}

bool glob_matches(std::string_view pattern, const std::vector<Token>& tokens,
                  std::string_view name) {
  // A hidden name is matched only by a pattern that spells its dot.
  if (name.starts_with('.') && !pattern.starts_with('.'))
    return false;
  std::size_t t = 0;
  std::size_t g = 0;
  std::optional<std::size_t> star;
  std::size_t star_from = 0;
  while (g < name.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::Kind::Star) {
      star = t++;
      star_from = g;
    } else if (t < tokens.size() && tokens[t].takes(name[g])) {
      ++t;
      ++g;
    } else if (star) {
      t = *star + 1;
      g = ++star_from;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::Kind::Star)
    ++t;
  return t == tokens.size();
}

} // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  return glob_matches(pattern, tokens_of(pattern), name);
}

namespace {

// The group that opens at the first `{` of `word`: where it closes, each comma at its own depth
// given to `comma`. None when the first `{` opens no group with a comma, so the word is taken
// as it stands.
template <class Comma>
std::optional<std::size_t> first_group(std::string_view word, std::size_t open, Comma&& comma) {
  std::size_t depth = 0;
  bool commas = false;
  for (std::size_t at = open; at < word.size(); ++at) {
    if (word[at] == '{') {
      ++depth;
    } else if (word[at] == '}') {
      if (depth == 1)
        return commas ? std::optional<std::size_t>(at) : std::nullopt;
      --depth;
    } else if (word[at] == ',' && depth == 1) {
      commas = true;
      comma(at);
    }
  }
  return std::nullopt;
}

// The pieces of one candidate, each a part of it, repeats included.
template <class Visit> void each_piece_of(std::string_view candidate, Visit&& visit) {
  visit(candidate);
  std::size_t from = 0;
  for (std::size_t at = 0; at <= candidate.size(); ++at) {
    if (at < candidate.size() && candidate[at] != ',' && candidate[at] != ':')
      continue;
    const std::string_view part = candidate.substr(from, at - from);
    if (!part.empty() && part != candidate)
      visit(part);
    from = at + 1;
  }
  // Values glued to short options, `-o/etc/x` or `-xf/etc/x`: every tail after the first flag.
  const bool long_option = candidate.size() >= 2 && candidate[1] == '-';
  if (candidate.starts_with('-') && !long_option) {
    const std::string_view rest = candidate.substr(1);
    for (std::size_t at = 1; at < rest.size(); ++at) {
      if ((static_cast<std::uint8_t>(rest[at]) & 0xC0) == 0x80)
        continue; // inside a character
      visit(rest.substr(at));
    }
  }
}

} // namespace

void BraceWords::expand(std::string_view text) {
  out_.clear();
  finished_.clear();
  run(
      text,
      [](void* self, std::string_view word) {
        auto& words = *static_cast<BraceWords*>(self);
        words.finished_.emplace_back(words.out_.size(), word.size());
        words.out_.append(word);
        return false;
      },
      this);
}

bool BraceWords::run(std::string_view text, bool (*visit)(void*, std::string_view), void* visitor) {
  waiting_.assign(text);
  starts_.assign(1, 0);
  std::size_t finished = 0;
  while (!starts_.empty()) {
    const std::size_t start = starts_.back();
    starts_.pop_back();
    // A word finished as it stands is given from where it waits.
    const std::string_view waiting = std::string_view(waiting_).substr(start);
    const std::size_t open = waiting.find('{');
    std::optional<std::size_t> close;
    if (finished + starts_.size() < brace_bound && open != std::string_view::npos) {
      commas_.clear();
      close = first_group(waiting, open, [&](std::size_t at) { commas_.push_back(at); });
    }
    if (!close) {
      ++finished;
      if (visit(visitor, waiting))
        return true;
      waiting_.resize(start);
      continue;
    }
    word_.assign(waiting);
    waiting_.resize(start);
    const std::string_view w = word_;
    const std::string_view before = w.substr(0, open);
    const std::string_view after = w.substr(*close + 1);
    std::size_t from = open + 1;
    commas_.push_back(*close);
    for (const std::size_t end : commas_) {
      starts_.push_back(waiting_.size());
      waiting_.append(before);
      waiting_.append(w.substr(from, end - from));
      waiting_.append(after);
      from = end + 1;
    }
  }
  return false;
}

void candidate_pieces(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  each_piece(text, [&](std::string_view piece) { out.push_back(piece); });
}

std::vector<std::string> candidates(std::string_view text) {
  Unique out;
  BraceWords words;
  each_piece(text, [&](std::string_view piece) {
    words.expand(piece);
    for (std::size_t i = 0; i < words.size(); ++i)
      out.add(std::string(words[i]));
  });
  return std::move(out).take();
}

std::vector<std::string> pieces(std::string_view candidate) {
  std::vector<std::string> out;
  each_piece_of(candidate, [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

std::size_t Placements::Hash::operator()(std::size_t at) const noexcept {
  return (*this)((*owner)[at]);
}

std::size_t Placements::Hash::operator()(std::string_view text) const noexcept {
  return std::hash<std::string_view>{}(text);
}

bool Placements::Equal::operator()(std::size_t a, std::size_t b) const noexcept {
  return (*owner)[a] == (*owner)[b];
}

bool Placements::Equal::operator()(std::string_view a, std::size_t b) const noexcept {
  return a == (*owner)[b];
}

bool Placements::Equal::operator()(std::size_t a, std::string_view b) const noexcept {
  return (*owner)[a] == b;
}

Placements::Placements() : seen_(0, Hash{this}, Equal{this}) {}

std::string_view Placements::kept(std::string_view text) {
  if (text.size() > block_size) {
    // A block of its own, put before the block in use, which stays the last.
    auto block = std::make_unique_for_overwrite<char[]>(text.size());
    std::memcpy(block.get(), text.data(), text.size());
    const std::string_view stored(block.get(), text.size());
    blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::move(block));
    return stored;
  }
  if (blocks_.empty() || used_ + text.size() > block_size) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
    used_ = 0;
  }
  char* const at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

void Placements::of(std::string_view text) {
  blocks_.clear();
  used_ = block_size;
  at_.clear();
  seen_.clear();
  // A candidate met again adds no piece that is not there already.
  each_piece(text, [&](std::string_view piece) {
    words_.expand(piece);
    for (std::size_t i = 0; i < words_.size(); ++i) {
      each_piece_of(words_[i], [&](std::string_view part) {
        if (seen_.find(part) != seen_.end())
          return;
        at_.push_back(kept(part));
        seen_.insert(at_.size() - 1);
      });
    }
  });
}

std::vector<std::string> placements(std::string_view text) {
  Placements found;
  found.of(text);
  std::vector<std::string> out;
  out.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i)
    out.emplace_back(found[i]);
  return out;
}

bool expands(std::string_view text) {
  const std::size_t open = text.find('{');
  return open != std::string_view::npos && first_group(text, open, [](std::size_t) {}).has_value();
}

std::vector<std::string> braces(std::string_view text) {
  BraceWords words;
  words.expand(text);
  std::vector<std::string> out;
  out.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i)
    out.emplace_back(words[i]);
  return out;
}

std::optional<std::pair<char, std::string_view>> rooted(std::string_view text) {
  if (text.starts_with('/'))
    return std::pair{'/', text.substr(1)};
  if (text.size() >= 2 && is_letter(text[0]) && text[1] == ':' &&
      (text.size() == 2 || text[2] == '/')) {
    return std::pair{upper(text[0]), text.substr(2)};
  }
  return std::nullopt;
}

static void placed_into(std::string_view text, const Frame& frame, std::string& out) {
  // Most texts hold no `\` and are read as they stand.
  std::string slashed;
  std::string_view t = text;
  if (text.find('\\') != std::string_view::npos) {
    slashed = with_slashes(text);
    t = slashed;
  }
  std::string folder_store;
  for (std::string_view form : {"~", "$HOME", "${HOME}"}) {
    if (home_form(t, form)) {
      const std::string_view home = slashed_view(frame.home, folder_store);
      const std::string_view rest = t.substr(form.size());
      out.assign(home);
      out.append(rest);
      return;
    }
  }
  if (auto expanded = home_expanded(t, frame)) {
    out = *std::move(expanded);
    return;
  }
  if (t.starts_with('/') || (frame.drives && drive_rooted(t, false)) || t.starts_with('$') ||
      t.starts_with('`')) {
    out.assign(t); // a variable or command cannot be placed
    return;
  }
  std::optional<std::string_view> folder;
  if (frame.folder && !frame.lost)
    folder = slashed_view(*frame.folder, folder_store);
  // `C:name` is taken from drive C's current folder, known only when it is ours.
  if (frame.drives && t.size() >= 2 && is_letter(t[0]) && t[1] == ':' &&
      (t.size() == 2 || t[2] != '/')) {
    const auto root = folder ? rooted(*folder) : std::nullopt;
    if (root && root->first == upper(t[0])) {
      out.assign(trimmed_slashes(*folder));
      out += '/';
    } else {
      out.assign("$/");
    }
    out.append(t.substr(2));
    return;
  }
  if (folder) {
    out.assign(trimmed_slashes(*folder));
    out += '/';
    out.append(t);
    return;
  }
  out.assign(t);
}

void joined_into(std::string_view text, const Frame& frame, std::string& out) {
  placed_into(text, frame, out);
  if (may_be_process(out))
    (void)through_process(out, frame);
}

bool through_descriptor(std::string_view text, const Frame& frame) {
  std::string out;
  placed_into(text, frame, out);
  return may_be_process(out) && through_process(out, frame) == Through::Unknown;
}

bool of_a_process(std::string_view text) {
  if (!may_be_process(text))
    return false;
  // The first folder left once `.` and `..` are folded.
  std::vector<std::string_view> held;
  for (std::string_view c : split(text, '/')) {
    if (c.empty() || c == ".")
      continue;
    if (c == "..") {
      if (!held.empty())
        held.pop_back();
      continue;
    }
    held.push_back(c);
  }
  return !held.empty() && (held.front() == "proc" || held.front() == "dev");
}

std::string joined(std::string_view text, const Frame& frame) {
  std::string out;
  joined_into(text, frame, out);
  return out;
}

std::optional<Place> place(std::string_view text, const Frame& frame) {
  const std::string j = joined(text, frame);
  const std::string d = frame.drives ? on_drive(j) : j;
  if (text.starts_with('~') && text.size() > 1 && !text.starts_with("~/"))
    return std::nullopt;
  if (!placed_absolute(d, frame.drives))
    return std::nullopt;
  if (frame.drives && is_unc(d))
    return std::nullopt;
  const auto parts = split(d, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_pattern(parts[i]))
      continue;
    if (i < 2)
      return std::nullopt; // a pattern right below the root or the drive
    std::string under;
    for (std::size_t k = 0; k < i; ++k) {
      if (k != 0)
        under += '/';
      under += parts[k];
    }
    return Place{Place::Kind::Under, std::move(under)};
  }
  return Place{Place::Kind::Exact, d};
}

bool covers(std::span<const std::string> named, std::span<const std::string> guarded, bool inside,
            bool above, bool patterns) {
  const std::size_t n = guarded.size();
  // Without patterns the parts compare one by one from the first.
  if (!patterns) {
    const std::size_t m = named.size();
    for (std::size_t i = 0; i < std::min(m, n); ++i) {
      if (named[i] != guarded[i])
        return false;
    }
    return m == n || (m > n ? inside : above);
  }
  // Two rows of position flags, the current and the next; most guarded places have few parts,
  // so the rows live on the stack.
  constexpr std::size_t stacked = 32;
  std::array<char, 2 * stacked> rows_here{};
  std::vector<char> rows_heap;
  char* at = rows_here.data();
  if (n + 1 > stacked) {
    rows_heap.assign(2 * (n + 1), 0);
    at = rows_heap.data();
  }
  char* next = at + n + 1;
  at[0] = 1;
  bool any = true;
  std::vector<Token> tokens;
  for (const std::string& part : named) {
    if (!any)
      return false;
    if (inside && at[n])
      return true; // gone past the whole guarded place, on inside it
    std::fill_n(next, n + 1, char{0});
    if (patterns && part == "**") {
      // Any number of parts, as a glob walks them: never into a hidden one, which only a part
      // that spells its dot reaches. The rest of the pattern is matched on from each.
      for (std::size_t k = 0; k <= n; ++k) {
        if (!at[k])
          continue;
        next[k] = 1;
        for (std::size_t j = k; j < n && !guarded[j].starts_with('.'); ++j)
          next[j + 1] = 1;
      }
    } else if (patterns && is_variable(part)) {
      // A variable stands for no part or for any number of parts.
      std::size_t low = 0;
      while (!at[low])
        ++low;
      for (std::size_t k = low; k <= n; ++k)
        next[k] = 1;
    } else {
      const bool glob = patterns && is_pattern(part);
      if (glob)
        tokens = tokens_of(part);
      for (std::size_t k = 0; k < n; ++k) {
        if (!at[k])
          continue;
        if (glob ? glob_matches(part, tokens, guarded[k]) : part == guarded[k])
          next[k + 1] = 1;
      }
    }
    std::swap(at, next);
    any = std::any_of(at, at + n + 1, [](char flag) { return flag != 0; });
  }
  if (at[n])
    return true;
  // On the way to the place only once a part of it is met: a pattern that stopped before its
  // first part (`packages/**`) names no folder of it.
  return above && std::any_of(at + 1, at + n + 1, [](char flag) { return flag != 0; });
}

} // namespace corvane::guard::paths
