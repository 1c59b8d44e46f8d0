/*
 * Ranks rulings by strictness, names their kinds and picks the stricter of two.
 */
#include "guard/laws/ruling.hpp"

namespace corvane::guard::laws {

int Ruling::rank() const noexcept {
  switch (kind) {
  case Kind::None:
    return 0;
  case Kind::Allow:
    return 1;
  case Kind::Ask:
    return 2;
  case Kind::Deny:
    return 3;
  }
  return 0;
}

std::string_view to_word(Ruling::Kind kind) noexcept {
  switch (kind) {
  case Ruling::Kind::None:
    return "none";
  case Ruling::Kind::Deny:
    return "deny";
  case Ruling::Kind::Ask:
    return "ask";
  case Ruling::Kind::Allow:
    return "allow";
  }
  return "none";
}

Ruling strictest(Ruling a, Ruling b) {
  // `b` wins only with a higher rank, so of two denies the law and message of `a` survive.
  return b.rank() > a.rank() ? std::move(b) : std::move(a);
}

} // namespace corvane::guard::laws
