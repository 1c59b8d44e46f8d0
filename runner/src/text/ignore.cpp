/*
 * Reads ignore patterns in the style of `.gitignore` and judges paths by them. `Rules::parsed`
 * takes a whole text and passes over lines that yield no pattern, while `Rules::added` takes one
 * line and explains why it is refused; both build the pattern in `pattern_of`. `verdict` asks
 * `wild` about each pattern from the last to the first, and `matched` does the matching, calling
 * itself at stars and `bracket` at bracket expressions.
 */
#include "text/ignore.hpp"

#include <cctype>
#include <cstring>
#include <string>

namespace corvane::text::ignore {

namespace {

// Abort means the glob itself is unreadable. The star loops pass it straight up, since trying
// another position in the text could not help.
enum class Match { Yes, No, Abort };

// The bracket expression at `p` (just after "["): whether `c` is in it; `p` moves past "]".
// Abort when the bracket never closes; `flaw`, when given, learns why a bracket is unreadable,
// a backwards range included, which matches nothing but does not abort.
Match bracket(const char*& p, const char* pe, unsigned char c, std::string* flaw = nullptr) {
  auto abort = [flaw](const char* why) {
    if (flaw)
      *flaw = why;
    return Match::Abort;
  };
  bool negated = false;
  if (p < pe && (*p == '!' || *p == '^')) {
    negated = true;
    ++p;
  }
  bool found = false;
  bool first = true;
  // A "]" in first place is an ordinary member, also after a negation: `[]a]` holds "]" and "a".
  while (p < pe && (*p != ']' || first)) {
    first = false;
    if (*p == '[' && p + 1 < pe && p[1] == ':') {
      const char* end = static_cast<const char*>(std::memchr(p + 2, ':', pe - p - 2));
      // Without a closing ":]" the "[" is taken as an ordinary member below.
      if (end && end + 1 < pe && end[1] == ']') {
        std::string_view cls(p + 2, end - p - 2);
        int (*test)(int) = cls == "alnum"    ? ::isalnum
                           : cls == "alpha"  ? ::isalpha
                           : cls == "blank"  ? ::isblank
                           : cls == "cntrl"  ? ::iscntrl
                           : cls == "digit"  ? ::isdigit
                           : cls == "graph"  ? ::isgraph
                           : cls == "lower"  ? ::islower
                           : cls == "print"  ? ::isprint
                           : cls == "punct"  ? ::ispunct
                           : cls == "space"  ? ::isspace
                           : cls == "upper"  ? ::isupper
                           : cls == "xdigit" ? ::isxdigit
                                             : nullptr;
        if (!test)
          return abort("it names an unknown character class");
        if (test(c))
          found = true;
        p = end + 2;
        continue;
      }
    }
    unsigned char low = static_cast<unsigned char>(*p);
    if (low == '\\') {
      if (++p >= pe)
        return abort("a bracket is never closed");
      low = static_cast<unsigned char>(*p);
    }
    ++p;
    unsigned char high = low;
    // A "-" just before the closing "]" is no range: `[a-]` holds "a" and "-", while `[a-c]` holds
    // three letters.
    if (p + 1 < pe && *p == '-' && p[1] != ']') {
      ++p;
      high = static_cast<unsigned char>(*p);
      if (high == '\\') {
        if (++p >= pe)
          return abort("a bracket is never closed");
        high = static_cast<unsigned char>(*p);
      }
      ++p;
      if (flaw && high < low && flaw->empty())
        *flaw = "a range in it runs backwards";
    }
    if (c >= low && c <= high)
      found = true;
  }
  if (p >= pe)
    return abort("a bracket is never closed");
  ++p; // the closing "]"
  return found != negated ? Match::Yes : Match::No;
}

// `ps` stays at the start of the whole glob through every recursion, so that a "**" can be told to
// stand at the beginning.
Match matched(const char* ps, const char* p, const char* pe, const char* t, const char* te,
              bool pathname) {
  while (p < pe) {
    if (*p == '*') {
      const char* q = p;
      while (q < pe && *q == '*')
        ++q;
      const bool across =
          !pathname || ((q - p) >= 2 && (p == ps || p[-1] == '/') && (q == pe || *q == '/'));
      if (across && pathname && q < pe) {
        // "**/": no folder, or any number of whole folders.
        for (const char* s = t;;) {
          Match m = matched(ps, q + 1, pe, s, te, pathname);
          if (m != Match::No)
            return m;
          const char* slash = static_cast<const char*>(std::memchr(s, '/', te - s));
          if (!slash)
            return Match::No;
          s = slash + 1;
        }
      }
      if (q == pe)
        return across || !std::memchr(t, '/', te - t) ? Match::Yes : Match::No;
      for (const char* s = t;; ++s) {
        Match m = matched(ps, q, pe, s, te, pathname);
        if (m != Match::No)
          return m;
        if (s == te || (!across && *s == '/'))
          return Match::No;
      }
    }
    if (t == te)
      return Match::No;
    const auto c = static_cast<unsigned char>(*t);
    if (*p == '?') {
      if (pathname && c == '/')
        return Match::No;
      ++p;
    } else if (*p == '[') {
      ++p;
      Match m = bracket(p, pe, c);
      if (m == Match::Abort)
        return m;
      // A negated bracket would otherwise take a slash: `a[!b]c` must not match `a/c`.
      if (m == Match::No || (pathname && c == '/'))
        return Match::No;
    } else {
      if (*p == '\\' && ++p == pe)
        return Match::Abort;
      if (static_cast<unsigned char>(*p) != c)
        return Match::No;
      ++p;
    }
    ++t;
  }
  return t == te ? Match::Yes : Match::No;
}

// Why the glob cannot be read as written, or empty.
std::string flaw_of(std::string_view glob) {
  std::string flaw;
  const char* p = glob.data();
  const char* pe = p + glob.size();
  while (p < pe && flaw.empty()) {
    if (*p == '\\') {
      // An escaped character is skipped as a pair, so `\[` opens no bracket. Brackets are read
      // with a zero byte for their form alone; an abort sets `flaw` and so ends the loop.
      if (p + 1 == pe)
        return "it ends in a backslash that escapes nothing";
      p += 2;
    } else if (*p == '[') {
      ++p;
      (void)bracket(p, pe, 0, &flaw);
    } else {
      ++p;
    }
  }
  return flaw;
}

} // namespace

// The glob must cover the whole text, and an unreadable glob counts as no match.
bool wild(std::string_view glob, std::string_view text, bool pathname) {
  const char* ps = glob.data();
  return matched(ps, ps, ps + glob.size(), text.data(), text.data() + text.size(), pathname) ==
         Match::Yes;
}

Rules Rules::parsed(std::string_view text, bool drop_cr) {
  Rules rules;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (drop_cr && line.ends_with('\r'))
      line.remove_suffix(1);
    if (auto pattern = pattern_of(line))
      rules.patterns_.push_back(std::move(*pattern));
  }
  return rules;
}

std::expected<void, std::string> Rules::added(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(std::string("it holds a line break"));
  if (line.empty() || line.front() == '#')
    return {};
  if (auto flaw = flaw_of(line); !flaw.empty())
    return std::unexpected(std::move(flaw));
  // A line such as "!" or "/" has no flaw but yields no pattern; it is accepted and adds nothing.
  if (auto pattern = pattern_of(line))
    patterns_.push_back(std::move(*pattern));
  return {};
}

// Peels the line from the outside in: `!/build/` becomes the glob `build`, negated, for folders
// only and anchored.
std::optional<Rules::Pattern> Rules::pattern_of(std::string_view line) {
  if (line.empty() || line.front() == '#')
    return std::nullopt;
  // Trailing blanks go unless a backslash keeps the last one.
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    std::size_t slashes = 0;
    for (std::size_t i = end - 1; i > 0 && line[i - 1] == '\\'; --i)
      ++slashes;
    if (slashes % 2 == 1)
      break;
    --end;
  }
  line = line.substr(0, end);
  Pattern pattern;
  if (!line.empty() && line.front() == '!') {
    pattern.negated = true;
    line.remove_prefix(1);
  }
  if (line.empty())
    return std::nullopt;
  // A pattern ending in a lone backslash matches nothing.
  {
    std::size_t slashes = 0;
    for (std::size_t i = line.size(); i > 0 && line[i - 1] == '\\'; --i)
      ++slashes;
    if (slashes % 2 == 1)
      return std::nullopt;
  }
  // Taken off before the search for a slash, so `build/` matches at any depth while `a/build/` is
  // anchored.
  if (line.back() == '/') {
    pattern.folder_only = true;
    line.remove_suffix(1);
    if (line.empty())
      return std::nullopt;
  }
  if (line.find('/') != std::string_view::npos) {
    pattern.anchored = true;
    if (line.front() == '/')
      line.remove_prefix(1);
  }
  if (line.empty())
    return std::nullopt;
  pattern.glob = std::string(line);
  return pattern;
}

// The last matching pattern decides: after `*.log` and `!keep.log`, `keep.log` gives false and
// `x.log` true. None means no pattern spoke. Parent folders are not considered: `build/` gives
// none for `build/x`, so a caller must ask about the folders themselves.
std::optional<bool> Rules::verdict(std::string_view relative, bool folder) const {
  const auto slash = relative.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->folder_only && !folder)
      continue;
    if (it->anchored ? wild(it->glob, relative, true) : wild(it->glob, name, true))
      return !it->negated;
  }
  return std::nullopt;
}

} // namespace corvane::text::ignore
