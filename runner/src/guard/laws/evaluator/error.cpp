/*
 * Builds an error's message from its kind, adding the stored text only for the two kinds that
 * carry one.
 */
#include "guard/laws/evaluator/error.hpp"

#include <fmt/format.h>

namespace corvane::guard::laws::evaluator {

std::string EvaluatorError::message() const {
  switch (kind_) {
  case Kind::DidNotStart:
    return fmt::format("the law engine did not start: {}", text_);
  case Kind::Failed:
    return fmt::format("the law engine failed: {}", text_);
  case Kind::Stopped:
    return "the law engine stopped";
  case Kind::Busy:
    return "the law engine is busy";
  case Kind::TimedOut:
    return "the law engine did not answer in time";
  }
  // Reached only if `kind_` matches no case above; the message is then empty.
  return {};
}

} // namespace corvane::guard::laws::evaluator
