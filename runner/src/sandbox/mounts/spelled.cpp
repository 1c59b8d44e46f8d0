/*
 * Builds write-deny rules in three passes inside `denied`: kept places, then characters that could
 * spell a guarded name another way, then names under places where a box may create things. `under`
 * ties a place to the written folder that holds it, and the rest of the path becomes a glob
 * pattern through `folded_path`. Matching uses the folder's given path, while patterns are built
 * on its spelled path. The fold tables come from a scan of over a million code points, so they are
 * built once, shared by all callers and read-only afterwards; `fold_reach` is derived from the
 * mixed table.
 */
#include "sandbox/mounts/spelled.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "sandbox/policy/names.hpp"
#include "text/text.hpp"

namespace corvane::sandbox::mounts::spelled {

namespace {

// Empty text counts as ASCII. The cast matters where `char` is signed: a byte of 0x80 or more
// would be negative there and pass the comparison.
bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Tables {
  std::vector<Folding> folding;
  std::vector<Folding> mixed;
};

// Both tables in one scan of the code points above ASCII, surrogates left out.
const Tables& tables() {
  static std::once_flag once;
  static Tables built;
  std::call_once(once, [] {
    for (char32_t point = 0x80; point <= 0x10FFFF; ++point) {
      if (point >= 0xD800 && point <= 0xDFFF)
        continue;
      std::string one;
      if (!text::append_utf8(one, point))
        continue;
      std::string fold = policy::canonical_fold(one);
      // This must come before the ASCII test, which an empty fold would pass. An empty fold would
      // then occur in every name `denied` compares it with.
      if (fold.empty())
        continue;
      const bool some_ascii =
          std::ranges::any_of(fold, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      // A wholly ASCII fold lets one character stand for guarded text by itself. A partly ASCII
      // fold matters only beside other characters, so it goes to the mixed table, and a fold with
      // no ASCII goes to neither.
      if (is_ascii(fold))
        built.folding.push_back({point, std::move(fold)});
      else if (some_ascii)
        built.mixed.push_back({point, std::move(fold)});
    }
  });
  return built;
}

// Counts ASCII bytes up to the first non-ASCII byte, from either end. For a fold of "i" followed
// by one two-byte character the result is 1 from the start and 0 from the end.
std::size_t ascii_run(std::string_view fold, bool from_start) {
  std::size_t run = 0;
  if (from_start) {
    for (char c : fold) {
      if (static_cast<unsigned char>(c) >= 0x80)
        break;
      ++run;
    }
  } else {
    for (auto c = fold.rbegin(); c != fold.rend(); ++c) {
      if (static_cast<unsigned char>(*c) >= 0x80)
        break;
      ++run;
    }
  }
  return run;
}

// Empty components are kept, so "a//b" gives "a", "" and "b", and empty text gives one empty
// component.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    // At the last component `slash` is npos, and the huge count that results is cut by `substr` to
    // the end of the text.
    out.emplace_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos)
      return out;
    start = slash + 1;
  }
}

// Replaces every non-ASCII character by "*", together with the ASCII neighbours a mixed fold could
// absorb, since those letters may be spelled inside one character. With lead and trail both 1,
// "abécd" becomes "[aA]*[dD]": "b" is popped and "c" is skipped.
std::string folded_tail(std::string_view component) {
  const FoldReach reach = fold_reach();
  std::vector<std::string> pieces;
  std::size_t skip = 0;
  for (std::size_t at = 0; at < component.size();) {
    const auto scalar = text::decode_at(component, at);
    // At least one byte is consumed even if decoding reports length 0, so the loop ends.
    const std::size_t length = std::max<std::size_t>(scalar.length, 1);
    if (static_cast<unsigned char>(component[at]) < 0x80) {
      if (skip > 0)
        --skip;
      else
        pieces.push_back(folded_pattern(component.substr(at, 1)));
    } else {
      // A literal star is stored as "[*]", so a piece equal to "*" is a wildcard made here.
      // Popping stops at it, and neighbouring wildcards merge into one.
      for (std::size_t i = 0; i < reach.lead; ++i)
        if (!pieces.empty() && pieces.back() != "*")
          pieces.pop_back();
      if (pieces.empty() || pieces.back() != "*")
        pieces.emplace_back("*");
      skip = reach.trail;
    }
    at += length;
  }
  std::string out;
  for (const auto& piece : pieces)
    out += piece;
  return out;
}

// The rest of `path` below `base`, compared component by component, as text joined by "/".
std::optional<std::string> remainder(const Path& base, const Path& path) {
  auto b = base.begin();
  auto p = path.begin();
  // Empty components come from trailing separators. Skipping them on both sides makes "/a/b/" a
  // base of "/a/b/c", with "c" left over; equal paths leave an empty string, which differs from no
  // match.
  const auto skip_empty = [](Path::iterator& it, const Path::iterator& end) {
    while (it != end && it->empty())
      ++it;
  };
  for (;;) {
    skip_empty(b, base.end());
    skip_empty(p, path.end());
    if (b == base.end())
      break;
    if (p == path.end() || *b != *p)
      return std::nullopt;
    ++b;
    ++p;
  }
  std::string rest;
  for (; p != path.end(); ++p) {
    if (p->empty())
      continue;
    if (!rest.empty())
      rest += '/';
    rest += p->native();
  }
  return rest;
}

// A class of one character takes away its glob meaning, so "*" becomes "[*]".
std::string pattern_of_class(char c) {
  return std::string{'[', c, ']'};
}

} // namespace

const std::vector<Folding>& folding_to_ascii() {
  return tables().folding;
}

const std::vector<Folding>& mixed_folds() {
  return tables().mixed;
}

FoldReach fold_reach() {
  static std::once_flag once;
  static FoldReach reach;
  std::call_once(once, [] {
    for (const auto& mixed : mixed_folds()) {
      // The two maxima are taken separately and may come from different characters, so the reach
      // covers the widest case on each side.
      reach.lead = std::max(reach.lead, ascii_run(mixed.fold, true));
      reach.trail = std::max(reach.trail, ascii_run(mixed.fold, false));
    }
  });
  return reach;
}

std::string literal_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[')
      out += pattern_of_class(c);
    else
      out += c;
  }
  return out;
}

std::string folded_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') {
      out += pattern_of_class(c);
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      // Setting bit 0x20 lowers an ASCII letter, and subtracting it gives the capital: "G" (0x47)
      // becomes "g" (0x67), so the output is "[gG]". The range test above keeps other bytes out of
      // this step.
      const char lower = static_cast<char>(c | 0x20);
      out += std::string{'[', lower, static_cast<char>(lower - 0x20), ']'};
    } else {
      out += c;
    }
  }
  return out;
}

std::string folded_path(std::string_view relative) {
  const auto components = split(relative);
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0)
      out += '/';
    const auto& component = components[i];
    if (is_ascii(component))
      out += folded_pattern(component);
    else if (i + 1 < components.size())
      out += '*';
    else
      out += folded_tail(component);
  }
  return out;
}

std::optional<std::pair<Written, std::string>> under(const Path& path,
                                                     std::span<const Written> written) {
  const Written* best = nullptr;
  std::string rest;
  for (const auto& pair : written) {
    auto left = remainder(pair.given, path);
    if (!left || !text::is_utf8(*left))
      continue;
    // Every match is a prefix of the same path, so the longest given path is the innermost folder.
    // On equal length the later entry wins.
    if (!best || pair.given.native().size() >= best->given.native().size()) {
      best = &pair;
      rest = std::move(*left);
    }
  }
  if (!best)
    return std::nullopt;
  return std::pair{*best, std::move(rest)};
}

std::vector<std::string> created_powers(const Path& place) {
  if (!text::is_utf8(place.native()))
    return {};
  // The first "*" takes one component, so these patterns begin inside a folder below the place,
  // not directly in the place itself.
  const std::string base = literal_pattern(place.native()) + "/*/**/";
  std::vector<std::string> out;
  out.reserve(policy::protected_names.size() + 1);
  for (auto name : policy::protected_names)
    out.push_back(base + folded_pattern(name));
  out.push_back(base + folded_pattern(".corvane"));
  return out;
}

std::vector<Rule> denied(std::span<const Path> kept, std::span<const Written> written,
                         std::span<const Path> created) {
  std::vector<Rule> out;
  for (const auto& place : kept)
    out.push_back({true, place.native()});
  for (const auto& place : kept) {
    // No pattern is added for a place outside the written folders or for a written folder itself,
    // whose rest is empty. The literal rule above still stands for it.
    auto found = under(place, written);
    if (!found || found->second.empty() || !text::is_utf8(found->first.spelled.native()))
      continue;
    out.push_back(
        {false, literal_pattern(found->first.spelled.native()) + "/" + folded_path(found->second)});
  }
  // The names are folded in the same way as the table entries, so a plain substring search can
  // compare them.
  std::vector<std::string> controls;
  for (auto name : policy::protected_names)
    controls.push_back(policy::canonical_fold(name));
  for (auto names : {std::span<const std::string_view>(policy::engine_config_names),
                     std::span<const std::string_view>(policy::git_control_names),
                     std::span<const std::string_view>(policy::repository_markers)})
    for (auto name : names)
      controls.push_back(policy::canonical_fold(name));
  controls.push_back(policy::canonical_fold(".corvane"));
  for (const auto& pair : written) {
    if (!text::is_utf8(pair.spelled.native()))
      continue;
    const std::string base = literal_pattern(pair.spelled.native());
    std::vector<std::string> folded;
    for (const auto& place : kept) {
      auto left = remainder(pair.given, place);
      if (left && text::is_utf8(*left))
        folded.push_back(policy::canonical_fold(*left));
    }
    // An entry matters only if its fold appears in a control name or in the rest of a kept place
    // below this folder. This leaves out rules for characters that could not spell any of them.
    const auto occurs = [&](const std::string& fold) {
      const auto in = [&](const std::string& name) { return name.find(fold) != std::string::npos; };
      return std::ranges::any_of(controls, in) || std::ranges::any_of(folded, in);
    };
    for (const auto& entry : folding_to_ascii()) {
      if (!occurs(entry.fold))
        continue;
      std::string character;
      (void)text::append_utf8(character, entry.point);
      // Denies any name holding the character, at any depth below the folder. With a kept
      // "Makefile", an entry folding to "k" qualifies because "makefile" contains it.
      out.push_back({false, base + "/**/*" + character + "*"});
    }
  }
  for (const auto& root : created) {
    Path target = root;
    if (auto found = under(root, written)) {
      target = found->first.spelled;
      // Appending an empty path would add a trailing slash, and the pattern base would then hold
      // two in a row.
      if (!found->second.empty())
        target /= found->second;
    }
    for (auto& pattern : created_powers(target))
      out.push_back({false, std::move(pattern)});
  }
  return out;
}

} // namespace corvane::sandbox::mounts::spelled
