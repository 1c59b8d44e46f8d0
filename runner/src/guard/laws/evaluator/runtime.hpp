#pragma once

// The law runtime script, carried in the program as text.

#include <expected>
#include <string_view>

#include "guard/laws/evaluator/engine.hpp"
#include "guard/laws/evaluator/error.hpp"

namespace corvane::guard::laws::evaluator {

// The script; evaluating it declares `CorvaneLaws`.
[[nodiscard]] std::string_view law_runtime_script() noexcept;

// Evaluates the script in `context` and makes `CorvaneLaws` a property of the global object.
[[nodiscard]] std::expected<void, EvaluatorError> with_law_runtime(Context& context);

} // namespace corvane::guard::laws::evaluator
