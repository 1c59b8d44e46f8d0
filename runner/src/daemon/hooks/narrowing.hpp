#pragma once

// Which of a moment's harness gates fire for one hook call: the engine's event, then each
// gate's matcher and condition. Pure functions of the gate and the call; every call compiles
// its expressions afresh.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "engine/engine.hpp"
#include "engine/hook.hpp"
#include "harness/hook_gate.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::daemon::hooks {

// The gates of the list that fire for the call, in the order given.
[[nodiscard]] std::vector<harness::HookGate> at_its_event(std::vector<harness::HookGate> gates,
                                                          const engine::hook::Call& call);

namespace narrowing {

enum class GlobMode { Word, Path };

// Whether the gate's matcher and condition name this call.
[[nodiscard]] bool reaches(const harness::HookGate& gate, const engine::hook::Call& call);
// The failure of a gate whose matcher cannot be compiled; none otherwise.
[[nodiscard]] std::optional<std::string> unreadable(const harness::HookGate& gate);
// Whether a matcher that narrows names the subject.
[[nodiscard]] bool matches_matcher(std::string_view matcher, std::string_view subject);
// A plain list of names, as opposed to a regular expression.
[[nodiscard]] bool listed(std::string_view matcher) noexcept;
// A whole-text pattern; none when it does not compile.
[[nodiscard]] std::unique_ptr<re2::RE2> glob(std::string_view text, GlobMode mode);
[[nodiscard]] bool matches_words(const std::vector<std::string>& pattern,
                                 const std::vector<std::string>& words);

} // namespace narrowing
} // namespace corvane::daemon::hooks
