/*
 * Wraps texts that are already final as fixed words, so a `~` or `$` in them is plain text.
 */
#include "guard/shell/words.hpp"

#include <utility>

namespace corvane::guard::shell {

Word Word::fixed_word(std::string text) {
  return Word{std::move(text), true, false};
}

std::vector<Word> of_words(const std::vector<std::string>& texts) {
  std::vector<Word> words;
  words.reserve(texts.size());
  for (const auto& text : texts)
    words.push_back(Word::fixed_word(text));
  return words;
}

} // namespace corvane::guard::shell
