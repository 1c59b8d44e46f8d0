/*
 * Turns what hook gates give back into one decision for the moment, and into an event for each
 * gate's run. Raw results enter through `said_of` (exit code and output streams) or `said_in_json`
 * (a body), and both hand JSON objects to `said_in_output`, which yields a list of typed
 * statements. `settled` folds the statements of several runs into one answer or ruling, while
 * `event_of` reports a single run by its strongest statement. The timeout helpers build on each
 * other: a gate's own limit, cut to the moment's cap, then widened by a margin. The functions
 * share no mutable state, so their results depend on their arguments.
 */
#include "daemon/hooks/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text/text.hpp"

namespace corvane::daemon::hooks::commands {

namespace {

using Kind = Said::Kind;

// What a block-shaped answer becomes at the moment; none where it means nothing.
std::optional<Kind> block_kind(Moment moment) {
  switch (moment) {
  case Moment::Prompt:
  case Moment::BeforeTool:
  case Moment::Permission:
  case Moment::TurnEnd:
    return Kind::Block;
  case Moment::AfterTool:
    // A block after the tool becomes context, so its text is passed on instead of denying;
    // `settled` would drop a Block statement at this moment.
    return Kind::Context;
  default:
    return std::nullopt;
  }
}

// Looks a path up without throwing: a missing step gives null, and so does a JSON exception. The
// result points into `value` and is valid only while that value lives unchanged.
const json::Value* at(const json::Value& value, std::string_view pointer) {
  try {
    json::Value::json_pointer path{std::string(pointer)};
    if (!value.contains(path))
      return nullptr;
    return &value.at(path);
  } catch (const json::Value::exception&) {
    return nullptr;
  }
}

// A value of another type counts as absent, so a numeric "reason" leads to the fallback text, not
// an error.
const std::string* text_at(const json::Value& value, std::string_view pointer) {
  const json::Value* found = at(value, pointer);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// A reason of only whitespace counts as missing: "  " gives the fallback, " no " gives "no".
std::string reason_or(const std::string* reason, std::string_view fallback) {
  if (reason) {
    auto trimmed = text::trimmed(*reason);
    if (!trimmed.empty())
      return std::string(trimmed);
  }
  return std::string(fallback);
}

bool one_of(Moment moment, std::initializer_list<Moment> moments) {
  return std::find(moments.begin(), moments.end(), moment) != moments.end();
}

std::string joined(const std::vector<std::string>& texts, std::string_view between) {
  std::string out;
  for (const auto& t : texts) {
    // The address test keeps the separator after an empty first text, when `out` is still empty:
    // {"", "b"} joined by "\n" gives "\nb".
    if (!out.empty() || &t != &texts.front())
      out += between;
    out += t;
  }
  return out;
}

} // namespace

// One answer can add several statements, because the checks are independent: a prompt answer with
// decision "block" and continue false yields Block, then Stop. Fields that mean nothing at the
// moment are skipped silently, and a non-object yields an empty list.
SaidList said_in_output(Moment moment, const json::Value& answer) {
  SaidList said;
  if (!answer.is_object())
    return said;
  if (const std::string* decision = text_at(answer, "/decision"); decision && *decision == "block")
    if (auto kind = block_kind(moment))
      said.push_back({*kind, reason_or(text_at(answer, "/reason"), block_default)});
  if (auto it = answer.find("continue");
      it != answer.end() && it->is_boolean() && !it->get<bool>() &&
      one_of(moment, {Moment::Prompt, Moment::BeforeTool, Moment::AfterTool, Moment::Permission}))
    said.push_back({Kind::Stop, reason_or(text_at(answer, "/stopReason"), block_default)});
  if (one_of(moment, {Moment::BeforeTool, Moment::Permission})) {
    // Two shapes are accepted; the flat field wins, and the nested one is read only when the flat
    // one is no string. Decision and reason fall back separately, so they may come from different
    // shapes.
    const std::string* decision = text_at(answer, "/hookSpecificOutput/permissionDecision");
    if (!decision)
      decision = text_at(answer, "/hookSpecificOutput/decision/behavior");
    const std::string* reason = text_at(answer, "/hookSpecificOutput/permissionDecisionReason");
    if (!reason)
      reason = text_at(answer, "/hookSpecificOutput/decision/message");
    if (decision) {
      // "ask" counts only before a tool; at permission it matches no branch and says nothing.
      if (*decision == "ask" && moment == Moment::BeforeTool)
        said.push_back({Kind::Ask, reason_or(reason, ask_default)});
      else if (*decision == "deny")
        said.push_back({Kind::Block, reason_or(reason, block_default)});
      else if (*decision == "allow")
        said.push_back({Kind::Allow, reason ? std::string(text::trimmed(*reason)) : ""});
    }
  }
  // Trimming only tests for emptiness here; the context is kept with its own whitespace.
  if (const std::string* context = text_at(answer, "/hookSpecificOutput/additionalContext");
      context && !text::trimmed(*context).empty() &&
      one_of(moment, {Moment::SessionStart, Moment::Prompt, Moment::AfterTool}))
    said.push_back({Kind::Context, *context});
  return said;
}

// Stricter than `said_of`: an empty body says nothing, but any other body that is not a JSON
// object is an error, plain text included.
std::expected<SaidList, HookError> said_in_json(Moment moment, std::string_view body) {
  auto trimmed = text::trimmed(body);
  if (trimmed.empty())
    return SaidList{};
  auto parsed = json::parse(trimmed);
  if (!parsed || !parsed->is_object())
    return std::unexpected(HookError::no_output());
  return said_in_output(moment, *parsed);
}

std::expected<SaidList, HookError> said_of(Moment moment, const Heard& heard) {
  if (!heard.code)
    return std::unexpected(HookError::signalled());
  if (*heard.code == 0) {
    auto out = text::trimmed(heard.stdout_text);
    if (out.empty())
      return SaidList{};
    // Only output opening with a brace is held to be JSON, and then a parse failure is an error.
    // Other text is context at session start and prompt, and is ignored elsewhere.
    if (out.front() == '{') {
      auto parsed = json::parse(out);
      if (!parsed)
        return std::unexpected(HookError::not_json(parsed.error().message()));
      return said_in_output(moment, *parsed);
    }
    if (one_of(moment, {Moment::SessionStart, Moment::Prompt}))
      return SaidList{{Kind::Context, std::string(out)}};
    return SaidList{};
  }
  // Exit code 2 blocks with stderr as the reason, and stdout is not read. Where a block means
  // nothing, the run counts as having said nothing. Other nonzero codes are errors, not blocks.
  if (*heard.code == 2) {
    auto kind = block_kind(moment);
    if (!kind)
      return SaidList{};
    auto err = text::trimmed(heard.stderr_text);
    return SaidList{{*kind, err.empty() ? std::string(block_default) : std::string(err)}};
  }
  return std::unexpected(HookError::exited(*heard.code));
}

std::optional<std::string> subject_of(std::string_view payload) {
  auto parsed = json::parse(payload);
  if (!parsed)
    return std::nullopt;
  return engine::hook::subject_of(*parsed);
}

// Any stop or block outranks asks, allows and contexts. Among the rest, an ask beats an allow, and
// the first of each kind in run order gives the ruling its id and text.
Settled settled(Moment moment, const std::vector<Ran>& runs) {
  std::vector<std::string> stops, blocks, contexts;
  bool blocking =
      one_of(moment, {Moment::Prompt, Moment::BeforeTool, Moment::Permission, Moment::TurnEnd});
  std::optional<guard::laws::Ruling> ask, allow;
  for (const auto& ran : runs)
    for (const auto& said : ran.said) {
      switch (said.kind) {
      case Kind::Stop:
        stops.push_back(said.text);
        break;
      case Kind::Block:
        if (blocking)
          blocks.push_back(said.text);
        break;
      case Kind::Ask:
        if (!ask)
          ask = guard::laws::Ruling::ask(ran.id, said.text);
        break;
      case Kind::Allow:
        if (!allow)
          allow = guard::laws::Ruling::allow(ran.id, said.text);
        break;
      case Kind::Context:
        contexts.push_back(said.text);
        break;
      }
    }
  Settled out;
  if (!stops.empty() || !blocks.empty()) {
    // Stop reasons come before block reasons whatever the run order: a first run blocking with "x"
    // and a second stopping with "y" give "y\nx" and set `ends`. The early return leaves contexts
    // and the ruling out.
    std::vector<std::string> reasons = stops;
    reasons.insert(reasons.end(), blocks.begin(), blocks.end());
    out.answer.decision = local::protocol::HookDecision::Deny;
    out.answer.reason = joined(reasons, "\n");
    out.ends = !stops.empty();
    return out;
  }
  out.ruling = ask ? *ask : allow ? *allow : guard::laws::Ruling::none();
  if (!contexts.empty() &&
      one_of(moment, {Moment::SessionStart, Moment::Prompt, Moment::AfterTool}))
    out.answer.context = joined(contexts, "\n\n");
  return out;
}

// Reports the first statement of the highest-ranking kind present, so the order of the table
// matters, not the order of `said`.
event::Event event_of(const Ran& ran, Moment moment, engine::Engine engine) {
  using event::HookVerdict;
  const auto first = [&](Kind kind) -> const Said* {
    for (const auto& said : ran.said)
      if (said.kind == kind)
        return &said;
    return nullptr;
  };
  // The kinds in the order they decide, each with the decision it gives.
  std::vector<std::pair<Kind, HookVerdict>> order = {{Kind::Stop, HookVerdict::End}};
  switch (moment) {
  case Moment::Prompt:
    order.insert(order.end(), {{Kind::Block, HookVerdict::Deny},
                               {Kind::Ask, HookVerdict::Ask},
                               {Kind::Allow, HookVerdict::Allow},
                               {Kind::Context, HookVerdict::AddContext}});
    break;
  case Moment::BeforeTool:
  case Moment::Permission:
    order.insert(order.end(), {{Kind::Block, HookVerdict::Deny},
                               {Kind::Ask, HookVerdict::Ask},
                               {Kind::Allow, HookVerdict::Allow}});
    break;
  case Moment::TurnEnd:
    order.insert(order.end(), {{Kind::Block, HookVerdict::KeepGoing},
                               {Kind::Ask, HookVerdict::Ask},
                               {Kind::Allow, HookVerdict::Allow}});
    break;
  case Moment::SessionStart:
  case Moment::AfterTool:
    order.insert(order.end(), {{Kind::Ask, HookVerdict::Ask},
                               {Kind::Allow, HookVerdict::Allow},
                               {Kind::Context, HookVerdict::AddContext}});
    break;
  default:
    order.insert(order.end(), {{Kind::Ask, HookVerdict::Ask}, {Kind::Allow, HookVerdict::Allow}});
    break;
  }
  HookVerdict decision = HookVerdict::None;
  // The failure text stays only when no listed kind was said; a match replaces it, even with an
  // empty text.
  std::optional<std::string> text = ran.failure;
  for (const auto& [kind, verdict] : order)
    if (const Said* said = first(kind)) {
      decision = verdict;
      text = said->text;
      break;
    }
  auto made = event::Event::make(event::Kind::Hook, engine, event::Source::Hook);
  made.at = ran.at;
  made.text = std::move(text);
  made.hook = event::HookAct{ran.id,   ran.name,    moment, ran.handler,
                             decision, ran.outcome, ran.ms, ran.subject};
  return made;
}

std::string_view kind_name(harness::HookHandler::Kind kind) noexcept {
  switch (kind) {
  case harness::HookHandler::Kind::Command:
    return "command";
  case harness::HookHandler::Kind::Http:
    return "http";
  case harness::HookHandler::Kind::Code:
    return "code";
  case harness::HookHandler::Kind::Prompt:
    return "prompt";
  }
  return "command";
}

std::chrono::milliseconds own_timeout(const harness::HookGate& gate) noexcept {
  using std::chrono::seconds;
  // The bound keeps a huge unsigned value from turning negative as signed milliseconds, which
  // would then win the minimum in `effective_timeout`. A configured 0 is kept and does not select
  // a default.
  if (gate.timeout_ms)
    return std::chrono::milliseconds(
        std::min<std::uint64_t>(*gate.timeout_ms, std::uint64_t(1) << 62));
  switch (gate.handler.kind) {
  case harness::HookHandler::Kind::Http:
    return seconds(10);
  case harness::HookHandler::Kind::Prompt:
    return seconds(30);
  default:
    return seconds(5);
  }
}

std::chrono::milliseconds moment_cap(Moment moment) noexcept {
  using std::chrono::seconds;
  switch (moment) {
  case Moment::BeforeTool:
  case Moment::Permission:
  case Moment::TurnEnd:
    return seconds(15);
  case Moment::SessionEnd:
    return seconds(0);
  default:
    return seconds(10);
  }
}

// A prompt gate without its own timeout has 30 s, which the before-tool cap cuts to 15 s; at
// session end the cap makes it 0.
std::chrono::milliseconds effective_timeout(const harness::HookGate& gate, Moment moment) noexcept {
  return std::min(own_timeout(gate), moment_cap(moment));
}

// The margin lies on top of the effective limit: 15 s before a tool gives 16 s, and 0 at session
// end gives 100 ms.
std::chrono::milliseconds guard_of(std::chrono::milliseconds effective, Moment moment) noexcept {
  using namespace std::chrono_literals;
  return effective + (moment == Moment::SessionEnd ? 100ms : 1000ms);
}

} // namespace corvane::daemon::hooks::commands
