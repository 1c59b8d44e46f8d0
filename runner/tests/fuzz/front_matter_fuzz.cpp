// libFuzzer target over the front matter of skill and agent files: any text ends in none or a
// definition, within the parser's depth guard, and the names it gives hold no unsendable
// character and keep to their limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "import/front_matter.hpp"
#include "text/text.hpp"

namespace import = corvane::import;
namespace text = corvane::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view given(reinterpret_cast<const char*>(data), size);
  auto definition = import::definition_of(given);
  if (!definition)
    return 0;
  if (text::trimmed_white_space(definition->body) != definition->body)
    __builtin_trap(); // a body left untrimmed
  for (const auto& [key, ignored] : definition->keys) {
    if (auto line = definition->line(key); line && line->empty())
      __builtin_trap(); // an empty line where none was due
    if (auto listed = definition->list(key))
      for (const auto& item : *listed)
        if (item.empty())
          __builtin_trap(); // an empty list entry
    const std::string shown = import::shown(key);
    if (text::utf16_length(shown) > import::shown_limit || text::holds_unspeakable(shown))
      __builtin_trap(); // a shown name past its limit or with a control in it
  }
  if (definition->named("fallback").empty() || text::holds_unspeakable(definition->named("x")))
    __builtin_trap(); // a name that cannot be shown
  return 0;
}
