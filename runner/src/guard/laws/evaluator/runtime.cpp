/*
 * Evaluates the embedded script in a context and publishes its `CorvaneLaws` on the global object.
 */
#include "guard/laws/evaluator/runtime.hpp"

#include <string>

#include "embedded/law_runtime.hpp"

namespace corvane::guard::laws::evaluator {

std::string_view law_runtime_script() noexcept {
  return embedded::law_runtime();
}

std::expected<void, EvaluatorError> with_law_runtime(Context& context) {
  std::string script(law_runtime_script());
  // A top-level `const`, `let` or `class` makes no global property, hence the explicit assignment.
  script += ";globalThis.CorvaneLaws=CorvaneLaws;";
  auto done = context.evaluated(script, "law_runtime.js");
  if (!done)
    return std::unexpected(std::move(done.error()));
  return {};
}

} // namespace corvane::guard::laws::evaluator
