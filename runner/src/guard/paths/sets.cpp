#include "guard/paths/sets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "guard/paths/candidates.hpp"
#include "guard/paths/text_parts.hpp"
#include "text/text.hpp"

namespace corvane::guard::paths {

namespace {

void add_once(std::vector<Spot>& spots, Spot spot) {
  if (std::find(spots.begin(), spots.end(), spot) == spots.end())
    spots.push_back(std::move(spot));
}

bool holds_any(std::string_view text, std::string_view marks) noexcept {
  for (const char c : text) {
    if (marks.find(c) != std::string_view::npos)
      return true;
  }
  return false;
}

// Relative handling, then the pattern mark. A spot led by a variable, or read in an unknown
// folder, may stand anywhere. A bare name read in a frame lost only to a command that may run
// anywhere is met as a name only: a place is met by its path, and a word such as `corvane`
// beside an unknown program is no path of one.
void adjusted(Spot& spot, const Frame& frame, bool path_like) {
  if (!spot.absolute) {
    if (!spot.parts.empty() &&
        (spot.parts.front().starts_with('$') || spot.parts.front().starts_with('`'))) {
      spot.parts.erase(spot.parts.begin());
      spot.floating = true;
    } else if (frame.lost &&
               (!frame.adrift || path_like ||
                std::find(spot.parts.begin(), spot.parts.end(), "..") != spot.parts.end())) {
      spot.floating = true;
    }
    if (spot.floating) {
      const auto kept = std::find_if(spot.parts.begin(), spot.parts.end(),
                                     [](const std::string& part) { return part != ".."; });
      spot.parts.erase(spot.parts.begin(), kept);
    }
  }
  spot.pattern = false;
  // A bare word without a separator (`*.json`) is compared literally.
  if (!path_like || spot.parts.empty())
    return;
  if (spot.absolute) {
    spot.pattern = std::any_of(spot.parts.begin(), spot.parts.end(),
                               [](const std::string& part) { return is_pattern(part); });
    return;
  }
  const std::string& first = spot.parts.front();
  spot.pattern = std::any_of(spot.parts.begin() + 1, spot.parts.end(),
                             [](const std::string& part) { return is_pattern(part); }) ||
                 (holds_any(first, "*?[") && !holds_any(first, "$`"));
}

bool names(const Spot& named, const Guarded& entry, bool above) {
  const bool loose = above || named.pattern;
  const std::span<const std::string> n = named.parts;
  const std::span<const std::string> g = entry.spot.parts;
  const auto call = [&](std::span<const std::string> a, std::span<const std::string> b) {
    return covers(a, b, entry.inside, loose, named.pattern);
  };
  // The name may stand anywhere in the named path.
  const auto anywhere = [&] {
    for (std::size_t s = 0; s < n.size(); ++s) {
      if (call(n.subspan(s), g))
        return true;
    }
    return false;
  };
  if (named.floating) {
    for (std::size_t k = 0; k < g.size(); ++k) {
      if (call(n, g.subspan(k)))
        return true;
    }
    return !entry.spot.absolute && anywhere();
  }
  if (named.absolute)
    return entry.spot.absolute ? call(n, g) : anywhere();
  return !entry.spot.absolute && anywhere();
}

// The spots one word (its braces expanded) may name in a frame, ready to be met with entries.
std::vector<Spot> spelled_word(const Set& set, std::string_view word, const Frame& frame,
                               const Resolutions& resolutions) {
  const bool path_like = holds_any(word, "/\\") || word.starts_with('~') || word.starts_with('$');
  std::vector<Spot> named = set.spots(word, frame, resolutions);
  for (Spot& spot : named)
    adjusted(spot, frame, path_like);
  // A link the line makes may put any tail of a path under another folder.
  if (frame.linked) {
    const std::size_t count = named.size();
    for (std::size_t i = 0; i < count; ++i) {
      for (Spot& tail : beyond_links(named[i]))
        add_once(named, std::move(tail));
    }
  }
  return named;
}

// Whether one of the spots names a place of the set.
bool meets(const Set& set, std::span<const Spot> named, bool above) {
  for (const Spot& spot : named) {
    if (spot.pattern || spot.floating) {
      for (const Guarded& entry : set.guarded) {
        if (names(spot, entry, above))
          return true;
      }
      continue;
    }
    // Compared part by part, a spot meets an absolute place only from the root, and a name
    // that counts anywhere only where one of its parts is the name's first.
    if (spot.absolute) {
      for (const std::size_t at : set.absolute_entries) {
        if (names(spot, set.guarded[at], above))
          return true;
      }
    }
    for (const std::string& part : spot.parts) {
      if (!part.empty() && !set.relative_first_bytes[static_cast<unsigned char>(part.front())])
        continue;
      const auto found = set.relative_by_first.find(part);
      if (found == set.relative_by_first.end())
        continue;
      for (const std::size_t at : found->second) {
        if (names(spot, set.guarded[at], above))
          return true;
      }
    }
  }
  return false;
}

// A plain absolute word, answered without making its spots: its joined text is rooted and
// clean, ASCII with no pattern mark or variable, read in a frame with no drive forms, links or
// lost folder, and found on disk as it is spelled. Its one spot is then its names lower-cased,
// neither a pattern nor floating, and is met with the entries as `meets` meets it. None when
// the word is not such a word.
std::optional<bool> plainly_named(const Set& set, std::string_view word, const Frame& frame,
                                  bool above, const Resolutions& resolutions, Trail& trail,
                                  std::string& j) {
  if (frame.drives || frame.linked || frame.lost)
    return std::nullopt;
  joined_into(word, frame, j);
  // A plain text has no `.` or `..` names, so only its first name can place it in `/proc` or
  // `/dev`, whose links lead through the process that reads them.
  if (j.starts_with("/proc") || j.starts_with("/dev"))
    return std::nullopt;
  const auto plain = trail.read(j, set.fences, hop_budget, resolutions);
  // A place found under another spelling has a second spot.
  if (!plain || plain->elsewhere)
    return std::nullopt;
  const std::span<const std::string_view> n = plain->names;
  const auto covered = [&](std::span<const std::string_view> a, const Guarded& entry) {
    const std::span<const std::string> g = entry.spot.parts;
    const std::size_t shared = std::min(a.size(), g.size());
    for (std::size_t i = 0; i < shared; ++i) {
      if (a[i] != g[i])
        return false;
    }
    return a.size() == g.size() || (a.size() > g.size() ? entry.inside : above);
  };
  if (set.absolute_tree.reaches(n, above))
    return true;
  for (const std::string_view part : n) {
    if (!set.relative_first_bytes[static_cast<unsigned char>(part.front())])
      continue;
    const auto found = set.relative_by_first.find(std::string(part));
    if (found == set.relative_by_first.end())
      continue;
    for (const std::size_t at : found->second) {
      for (std::size_t from = 0; from < n.size(); ++from) {
        if (covered(n.subspan(from), set.guarded[at]))
          return true;
      }
    }
  }
  return false;
}

// Whether one word of a text (its braces expanded) names a place of the set.
bool names_word(const Set& set, std::string_view word, const Frame& frame, bool above,
                const Resolutions& resolutions) {
  const std::vector<Spot> named = spelled_word(set, word, frame, resolutions);
  return meets(set, named, above);
}

} // namespace

void PartTree::add(std::span<const std::string> parts, bool inside) {
  std::uint32_t at = 0;
  for (const std::string& part : parts) {
    nodes[at].below = true;
    std::uint32_t child = nodes[at].first_child;
    while (child != 0 && nodes[child].part != part)
      child = nodes[child].next;
    if (child == 0) {
      child = static_cast<std::uint32_t>(nodes.size());
      Node node;
      node.part = part;
      node.next = nodes[at].first_child;
      nodes.push_back(std::move(node));
      nodes[at].first_child = child;
    }
    at = child;
  }
  nodes[at].ends = true;
  nodes[at].ends_inside = nodes[at].ends_inside || inside;
}

bool PartTree::reaches(std::span<const std::string_view> names, bool above) const noexcept {
  std::uint32_t at = 0;
  for (const std::string_view name : names) {
    // Past the whole of a place whose inside is guarded.
    if (nodes[at].ends_inside)
      return true;
    std::uint32_t child = nodes[at].first_child;
    while (child != 0 &&
           (nodes[child].part.size() != name.size() || std::string_view(nodes[child].part) != name))
      child = nodes[child].next;
    if (child == 0)
      return false;
    at = child;
  }
  return nodes[at].ends || (above && nodes[at].below);
}

Set Set::fenced(std::span<const std::filesystem::path> places) {
  Set set;
  for (const auto& place : places) {
    if (auto spot = lexical(text::lossy_utf8(place.native()), true)) {
      set.fences.push_back(*std::move(spot));
    }
  }
  return set;
}

void Set::guard(Guarded entry) {
  if (std::find(guarded.begin(), guarded.end(), entry) == guarded.end()) {
    const std::size_t at = guarded.size();
    if (entry.spot.absolute) {
      absolute_entries.push_back(at);
      absolute_tree.add(entry.spot.parts, entry.inside);
    } else if (!entry.spot.parts.empty()) {
      const std::string& first = entry.spot.parts.front();
      relative_by_first[first].push_back(at);
      if (!first.empty())
        relative_first_bytes[static_cast<unsigned char>(first.front())] = true;
    }
    guarded.push_back(std::move(entry));
  }
}

void Set::anchored(const std::filesystem::path& place, bool inside) {
  const std::string text = text::lossy_utf8(place.native());
  const Resolutions fresh;
  if (auto spot = lexical(text, true))
    guard({*std::move(spot), inside});
  if (auto spot = real_in(text, fences, hop_budget, true, fresh))
    guard({*std::move(spot), inside});
}

std::vector<Spot> Set::spots(std::string_view word, const Frame& frame,
                             const Resolutions& resolutions) const {
  const bool drives = frame.drives;
  // `d`, then `j` when the drive form differs: `texts.front()` is `d`.
  std::vector<std::string> texts;
  texts.reserve(2);
  texts.push_back(joined(word, frame));
  bool both = false;
  if (drives) {
    std::string d = on_drive(texts.front());
    both = d != texts.front();
    if (both)
      texts.insert(texts.begin(), std::move(d));
  }
  // Kept apart only when a variable needs its components: later texts may move `texts`.
  const std::string& joined_text = texts[both ? 1 : 0];
  const std::string j =
      joined_text.find_first_of("$`") == std::string::npos ? std::string() : joined_text;
  // A relative path from an unknown folder may start at the root of a drive mount
  // (`c/Users/...` read as `/c/Users/...`).
  if (drives && frame.lost && !placed_absolute(texts.front(), true) &&
      !texts.front().starts_with('$') && !texts.front().starts_with('`') &&
      !is_variable(std::string_view(texts.front()).substr(0, texts.front().find('/')))) {
    texts.push_back(on_drive("/" + texts.front()));
  }
  // A variable may expand to any folder, so what follows it may stand anywhere.
  const auto components = j.empty() ? std::vector<std::string_view>{} : split(j, '/');
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (!is_variable(components[i]))
      continue;
    std::string rest;
    for (std::size_t k = i + 1; k < components.size(); ++k) {
      if (k != i + 1)
        rest += '/';
      rest += components[k];
    }
    if (rest.empty())
      continue;
    texts.push_back("$/" + rest);
    if (drives)
      texts.push_back(on_drive("/" + rest));
  }
  // A UNC share may be any server's, this machine's included.
  if (drives && is_unc(texts.front())) {
    if (const std::size_t server_end = texts.front().find('/', 2);
        server_end != std::string::npos) {
      texts.push_back("$/" + texts.front().substr(server_end + 1));
    }
  }

  std::vector<Spot> out;
  for (const auto& spelled : texts) {
    if (auto spot = lexical(spelled, drives))
      add_once(out, *std::move(spot));
  }
  for (std::size_t i = 0; i < (both ? 2U : 1U); ++i) {
    // The links of `/proc` and `/dev` lead through the process that reads them, which is not
    // the tool's: the spelling stands as it is.
    if (of_a_process(texts[i]))
      continue;
    // A place that is spelled as it is found adds nothing new.
    auto spelled = real_text(texts[i], fences, hop_budget, drives, resolutions);
    if (!spelled || *spelled == texts[i])
      continue;
    if (auto spot = is_ascii(*spelled) ? lexical(*spelled, drives)
                                       : lexical(text::lossy_utf8(*spelled), drives))
      add_once(out, *std::move(spot));
  }
  return out;
}

const std::vector<Spot>& Spelled::of(const Set& set, std::string_view word, const Frame& frame,
                                     std::string_view frame_key, const Resolutions& resolutions) {
  if (!fenced_) {
    fences_ = set.fences;
    fenced_ = true;
  }
  if (&set != compared_) {
    compared_ = &set;
    same_fences_ = set.fences == fences_;
  }
  if (!same_fences_) {
    scratch_ = spelled_word(set, word, frame, resolutions);
    return scratch_;
  }
  key_.assign(frame_key);
  key_.push_back('\0');
  key_.append(word);
  if (auto found = memo_.find(key_); found != memo_.end())
    return found->second;
  return memo_.emplace(key_, spelled_word(set, word, frame, resolutions)).first->second;
}

bool Set::word_names(std::string_view word, const Frame& frame, bool above,
                     const Resolutions& resolutions, Spelled& spelled,
                     std::string_view frame_key) const {
  if (const auto plainly =
          plainly_named(*this, word, frame, above, resolutions, spelled.trail_, spelled.joined_))
    return *plainly;
  return meets(*this, spelled.of(*this, word, frame, frame_key, resolutions), above);
}

bool Set::named_by(std::string_view text, const Frame& frame, bool above,
                   const Resolutions& resolutions, Spelled& spelled,
                   std::string_view frame_key) const {
  if (text.find('{') == std::string_view::npos)
    return meets(*this, spelled.of(*this, text, frame, frame_key, resolutions), above);
  for (const auto& word : braces(text)) {
    if (meets(*this, spelled.of(*this, word, frame, frame_key, resolutions), above))
      return true;
  }
  return false;
}

bool Set::named_by(std::string_view text, const Frame& frame, bool above,
                   const Resolutions& resolutions) const {
  // Most texts hold no group, so there is nothing to expand.
  if (text.find('{') == std::string_view::npos)
    return names_word(*this, text, frame, above, resolutions);
  for (const auto& word : braces(text)) {
    if (names_word(*this, word, frame, above, resolutions))
      return true;
  }
  return false;
}

} // namespace corvane::guard::paths
