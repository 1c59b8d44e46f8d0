#pragma once

// What the Codex adapter takes from the turn: how the engine session opens. The turn module
// owns this vocabulary; the adapter names it here until the two meet.

#include <string>
#include <variant>

namespace corvane::run::codex::seam {

struct New {
  friend bool operator==(const New&, const New&) = default;
};
struct Resume {
  std::string native;
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Fork {
  std::string native;
  friend bool operator==(const Fork&, const Fork&) = default;
};
using Continuation = std::variant<New, Resume, Fork>;

} // namespace corvane::run::codex::seam
