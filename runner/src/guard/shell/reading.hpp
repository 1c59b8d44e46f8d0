#pragma once

// The reading of one line and of the code it hands to shells, inside the line reading: the
// levels are read one after another, so they share one parser.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/shell/shell.hpp"

struct TSParser;

namespace corvane::guard::shell {

class Parser {
public:
  // The parser with the bash language set, made on first need; none when that fails.
  [[nodiscard]] TSParser* get();

private:
  struct Deleter {
    void operator()(TSParser* p) const;
  };
  std::unique_ptr<TSParser, Deleter> parser_;
  bool failed_ = false;
};

// This thread's parser, for a reading that starts afresh.
[[nodiscard]] Parser& thread_parser();

[[nodiscard]] bool read_into(std::string_view line, int depth, Script& script, Parser& parser);
[[nodiscard]] bool simple_into(std::vector<Word> words, std::vector<std::string> assignments,
                               std::optional<std::vector<std::string>> redirects, int depth,
                               Script& script, const std::optional<std::string>& input,
                               Parser& parser);

} // namespace corvane::guard::shell
