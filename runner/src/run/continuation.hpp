#pragma once

// How a turn's engine session opens: new, resuming an engine session, or forking one.

#include <string>

namespace corvane::run {

struct Continuation {
  enum class Kind { New, Resume, Fork };
  Kind kind = Kind::New;
  std::string native; // for Resume and Fork

  bool operator==(const Continuation&) const = default;
};

} // namespace corvane::run
