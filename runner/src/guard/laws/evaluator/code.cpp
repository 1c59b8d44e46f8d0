/*
 * Runs one piece of JavaScript against one JSON value and reports how it ended as a JSON object. A
 * request is read into a SandboxRun, its time limit is settled, and a runtime made for this run
 * alone loads the module and calls its default export. Failures inside the engine travel back as
 * text and become "threw" or "timed_out" at the end, so callers get an exit object in each case.
 * The JSON text entry adds parsing in front and an outer time cap.
 */
#include "guard/laws/evaluator/code.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "guard/laws/evaluator/engine.hpp"

namespace corvane::guard::laws::evaluator {

namespace {

// The turn goes in as text and is parsed inside the engine, and the answer comes out as text, so
// no native object crosses over. `undefined` is turned into null because JSON.stringify gives no
// text for it.
constexpr std::string_view caller_source =
    "(law, turn) => Promise.resolve(law(JSON.parse(turn))).then((value) => "
    "JSON.stringify(value === undefined ? null : value))";

json::Value threw(std::string reason) {
  return {{"exit", "threw"}, {"reason", std::move(reason)}};
}

// The law's result read back as JSON, or the failure's text.
std::expected<json::Value, std::string> ran(Context& context, const SandboxRun& run) {
  auto law = context.module_default(run.source, "law.js");
  if (!law)
    return std::unexpected(law.error().text());
  if (!law->is_function())
    return std::unexpected(
        std::string("A code law exports a default function that takes the turn"));
  auto caller = context.evaluated(caller_source, "<caller>");
  if (!caller)
    return std::unexpected(caller.error().text());
  auto turn = context.text(json::compact(run.value));
  if (!turn)
    return std::unexpected(turn.error().text());
  auto answer = context.called(*caller, {std::cref(*law), std::cref(*turn)},
                               "A code law settles before its turn ends");
  if (!answer)
    return std::unexpected(answer.error().text());
  auto value = json::parse(*answer);
  if (!value)
    return std::unexpected(value.error().message());
  return std::move(*value);
}

} // namespace

json::Result<SandboxRun> SandboxRun::from_json(const json::Value& v) {
  auto fields = json::Fields::of(v, "struct SandboxRun");
  if (!fields)
    return std::unexpected(std::move(fields.error()));
  auto source = fields->required<std::string>("source");
  if (!source)
    return std::unexpected(std::move(source.error()));
  const json::Value* submission = fields->get("submission");
  if (submission == nullptr)
    return std::unexpected(json::JsonError::missing("submission"));
  auto inner = json::Fields::of(*submission, "struct SandboxSubmission");
  if (!inner)
    return std::unexpected(std::move(inner.error()));
  auto timeout = fields->required<std::uint64_t>("timeoutMs");
  if (!timeout)
    return std::unexpected(std::move(timeout.error()));
  const json::Value* value = inner->get("value");
  return SandboxRun{std::move(*source), value != nullptr ? *value : json::Value(), *timeout};
}

json::Value exit_of(const SandboxRun& run, std::optional<std::chrono::microseconds> cap) {
  using std::chrono::microseconds;
  // The longest limit whose milliseconds still fit once multiplied by 1000; anything above it is
  // held at the maximum instead of overflowing.
  constexpr auto max_ms = static_cast<std::uint64_t>(microseconds::max().count()) / 1000;
  microseconds limit = run.timeout_ms > max_ms
                           ? microseconds::max()
                           : microseconds(static_cast<microseconds::rep>(run.timeout_ms * 1000));
  if (cap && *cap < limit)
    limit = *cap;

  // The clock starts before the runtime exists, so loading the module spends the same limit as
  // calling the law.
  auto deadline = std::make_shared<Deadline>();
  deadline->set_after(limit);
  auto runtime = Runtime::limited(code_memory_limit, code_stack_limit, deadline);
  if (!runtime)
    return threw("the code law engine did not start");
  auto context = runtime->context();
  if (!context)
    return threw("the code law engine did not start");
  auto result = ran(*context, run);
  if (result)
    return {{"exit", "returned"}, {"returned", std::move(*result)}};
  // An interruption arrives as an ordinary failure, so the clock tells the two apart: any failure
  // seen at or after the deadline reads as timed_out.
  if (deadline->elapsed() >= deadline->cell())
    return {{"exit", "timed_out"}};
  return threw(std::move(result.error()));
}

json::Value code_exit(std::string source, json::Value value, std::chrono::microseconds limit) {
  // Rounds down to whole milliseconds: 1500 microseconds become 1 ms, and a zero or negative limit
  // becomes 0.
  auto ms = limit.count() <= 0 ? 0 : static_cast<std::uint64_t>(limit.count()) / 1000;
  return exit_of(SandboxRun{std::move(source), std::move(value), ms}, std::nullopt);
}

std::string host_sandbox(std::string_view request, const Deadline& deadline) {
  // A deadline that has already passed leaves 0 and so caps the run at nothing, while an unset one
  // sets no cap. The clamp keeps the unsigned remainder within the signed type.
  std::optional<std::chrono::microseconds> cap;
  if (deadline.is_set())
    cap = std::chrono::microseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(deadline.left(), std::numeric_limits<std::int64_t>::max())));
  auto parsed = json::parse(request);
  if (!parsed)
    return json::compact(threw(parsed.error().message()));
  auto run = SandboxRun::from_json(*parsed);
  if (!run)
    return json::compact(threw(run.error().message()));
  return json::compact(exit_of(*run, cap));
}

} // namespace corvane::guard::laws::evaluator
