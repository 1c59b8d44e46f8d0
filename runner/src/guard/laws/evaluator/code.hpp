#pragma once

// Code laws and code hooks: a module whose default export judges one value, run in a fresh
// runtime of its own with small limits, no host function and no module loader. How the run
// ended comes back as an exit object: {"exit":"returned","returned":…},
// {"exit":"threw","reason":…} or {"exit":"timed_out"}.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::guard::laws::evaluator {

class Deadline;

// A request to run code.
struct SandboxRun {
  std::string source;
  json::Value value; // the submission's "value"; null when absent
  std::uint64_t timeout_ms = 0;

  // "source", "submission" (an object) and "timeoutMs" required; other keys skipped.
  [[nodiscard]] static json::Result<SandboxRun> from_json(const json::Value& v);
};

// Runs the request under its own time limit, shortened to `cap` when that is shorter.
[[nodiscard]] json::Value exit_of(const SandboxRun& run,
                                  std::optional<std::chrono::microseconds> cap);

// The code hooks' entry: the source judged on `value` within `limit`.
[[nodiscard]] json::Value code_exit(std::string source, json::Value value,
                                    std::chrono::microseconds limit);

// The law thread's host function: a request's JSON text in, the exit's compact JSON text out,
// capped by what is left of the law thread's running deadline.
[[nodiscard]] std::string host_sandbox(std::string_view request, const Deadline& deadline);

} // namespace corvane::guard::laws::evaluator
