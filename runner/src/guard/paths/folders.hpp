#pragma once

// Working folders of a read script: what the walk reads of a script, taken from any script
// type that carries the shell reading's fields. The frames themselves are `Frame::moved_to`,
// `Frame::started` and `Frame::walked`.

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "guard/paths/spot.hpp"

namespace corvane::guard::paths {

// Holds `CDPATH` in any ASCII case.
[[nodiscard]] bool mentions_search_path(std::string_view text) noexcept;

// The fields of a read shell line the walk needs.
template <class S>
concept ReadScript = requires(const S& script) {
  { script.links } -> std::convertible_to<bool>;
  { script.opaque } -> std::convertible_to<bool>;
  script.written;
  script.declared;
  script.fed;
  requires requires(const typename decltype(script.simples)::value_type& simple) {
    { simple.program } -> std::convertible_to<std::string_view>;
    simple.wrapper_words;
    simple.words;
    simple.assignments;
    simple.folders;
  };
};

// Whether any text of the script names `CDPATH`, which makes a relative `cd` target a search.
template <ReadScript S> [[nodiscard]] bool names_a_search_path(const S& script) {
  const auto any_of = [](const auto& texts) {
    for (const auto& text : texts) {
      if (mentions_search_path(text))
        return true;
    }
    return false;
  };
  for (const auto& simple : script.simples) {
    if (mentions_search_path(simple.program) || any_of(simple.wrapper_words) ||
        any_of(simple.words) || any_of(simple.assignments)) {
      return true;
    }
  }
  return any_of(script.written) || any_of(script.declared) || any_of(script.fed);
}

// The walk of a script; it holds views of the script's texts, so it lives no longer.
template <ReadScript S> [[nodiscard]] Walk walk_of(const S& script) {
  Walk walk{static_cast<bool>(script.links),
            static_cast<bool>(script.opaque),
            names_a_search_path(script),
            {}};
  walk.folders.reserve(script.simples.size());
  for (const auto& simple : script.simples) {
    for (const auto& folder : simple.folders)
      walk.folders.emplace_back(folder);
  }
  return walk;
}

// `Frame::walked` over a read script; none walks nothing.
template <ReadScript S>
[[nodiscard]] std::vector<Frame> walked(const Frame& start, const S* script) {
  if (script == nullptr)
    return Frame::walked(start, nullptr);
  const Walk walk = walk_of(*script);
  return Frame::walked(start, &walk);
}

} // namespace corvane::guard::paths
