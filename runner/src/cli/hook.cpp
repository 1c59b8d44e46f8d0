/*
 * Answers one hook call of an engine: it reads the JSON payload, asks the runner once over its
 * socket and shapes the answer for the engine's event. When no usable answer comes, a table by
 * moment stands in: the two tool moments are denied outright, a prompt or a turn's end is held
 * only if the call is guarded and the hold list names the moment, and the rest pass. Three sets of
 * texts tell why the runner gave no answer, without changing what is decided. Both entry points,
 * with a home or without, end in vendor_output, which alone knows the output forms.
 */
#include "cli/hook.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "embedded/hook_events.hpp"
#include "local/line.hpp"
#include "local/unix_socket.hpp"
#include "moment/waits.hpp"
#include "owner/owner.hpp"
#include "text/text.hpp"

namespace corvane::cli::hook {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view could_not_read =
    "Corvane could not read what the tool would do, so its laws cannot be checked: the tool is "
    "denied.";
constexpr std::string_view tool_unchecked =
    "Corvane is not running on this machine, so its laws cannot be checked: the tool is denied.";
constexpr std::string_view prompt_held =
    "Corvane is not running on this machine, so the laws that watch a prompt cannot be checked: "
    "the prompt is held back.";
constexpr std::string_view turn_unjudged =
    "Corvane is not running on this machine, so the laws this turn must meet cannot be judged: "
    "check your work against them once more before you stop.";
constexpr std::string_view blocked_without_reason = "A Corvane hook blocked this without a reason.";
// The same answers when the runner took the call and then went silent.
constexpr std::string_view tool_unanswered =
    "Corvane stopped answering on this machine, so its laws cannot be checked: the tool is "
    "denied.";
constexpr std::string_view prompt_unanswered =
    "Corvane stopped answering on this machine, so the laws that watch a prompt cannot be "
    "checked: the prompt is held back.";
constexpr std::string_view turn_unanswered =
    "Corvane stopped answering on this machine, so the laws this turn must meet cannot be "
    "judged: check your work against them once more before you stop.";

// The same answers when the runner met from inside a box runs another build, whose answer the
// relay does not take.
#define CORVANE_OTHER_BUILD                                                                        \
  "Corvane on this machine runs another build: restart it with `systemctl --user restart "         \
  "corvane`. Until then "
constexpr std::string_view tool_other_build =
    CORVANE_OTHER_BUILD "its laws cannot be checked, so the tool is denied.";
constexpr std::string_view prompt_other_build =
    CORVANE_OTHER_BUILD "the laws that watch a prompt cannot be checked: the prompt is held back.";
constexpr std::string_view turn_other_build =
    CORVANE_OTHER_BUILD "the laws this turn must meet cannot be judged: check your work against "
                        "them once more before you stop.";
#undef CORVANE_OTHER_BUILD

// One set of wordings for failed_closed, one text for each kind of deny. The constants below fill
// it by position, so swapping two members would still compile but show the wrong text. The views
// point at string literals, which last as long as the program.
struct Texts {
  std::string_view tool, prompt, turn;
};
constexpr Texts not_running_texts{tool_unchecked, prompt_held, turn_unjudged};
constexpr Texts stopped_texts{tool_unanswered, prompt_unanswered, turn_unanswered};
constexpr Texts other_build_texts{tool_other_build, prompt_other_build, turn_other_build};

// The fail-closed table, told in the texts of why the runner gave no answer.
Answer failed_closed(Moment moment, bool guarded, bool stop_hook_active,
                     std::span<const Moment> holds, const Texts& texts) {
  // Both conditions are needed: a guarded call whose moment is not on the list is let through, and
  // so is a listed moment on an unguarded call. With an empty list nothing is held.
  auto held = [&] { return guarded && std::ranges::find(holds, moment) != holds.end(); };
  switch (moment) {
  case Moment::BeforeTool:
  case Moment::Permission:
    // Neither guarded nor the hold list is consulted for a tool: without an answer it is denied in
    // every case.
    return {Decision::Deny, std::string(texts.tool), std::nullopt};
  case Moment::Prompt:
    if (held())
      return {Decision::Deny, std::string(texts.prompt), std::nullopt};
    break;
  case Moment::TurnEnd:
    // An engine already continuing after a stop hook is not kept going a second time.
    if (held() && !stop_hook_active)
      return {Decision::Deny, std::string(texts.turn), std::nullopt};
    break;
  default:
    break;
  }
  // Every moment that was not denied above gets a default-constructed answer.
  return {};
}

// The tables are indexed by the moment's enum value, so the moments must be numbered from zero
// without gaps, and all_moments must list each of them.
constexpr std::size_t moment_count = moment::all_moments.size();

// The engine's events by moment, from the built-in hook-events table as the build wrote it out:
// a hook call parses no table.
constexpr std::array<MomentEvents, moment_count> events_of(std::string_view engine) {
  // A moment without a row keeps an empty entry, with no firing event and no narrower ones, and
  // chosen_event then finds no name for it.
  std::array<MomentEvents, moment_count> out{};
  for (const auto& row : embedded::hook_events::rows) {
    if (row.engine != engine)
      continue;
    // A row whose word is no known moment is skipped. If two rows named the same engine and
    // moment, the later one would win.
    if (const auto m = text::from_word<Moment>(row.moment))
      out[static_cast<std::size_t>(*m)] = {row.fires, row.narrows};
  }
  return out;
}

// Being constexpr, both tables are built while compiling, so a hook call only indexes into them.
constexpr auto claude_code_events = events_of(text::to_word(Engine::ClaudeCode));
constexpr auto codex_events = events_of(text::to_word(Engine::Codex));

// The engine's name for the moment: the payload's own event when it counts as the moment,
// else the firing event.
std::optional<std::string> chosen_event(const MomentEvents& table,
                                        const std::optional<std::string>& given) {
  // The payload's name is trusted only if the table lists it. With a table that fires A and
  // narrows to B, a given B returns B, while a given C, or none, returns A.
  if (given) {
    if (table.fires == std::string_view(*given) ||
        std::ranges::find(table.narrows, std::string_view(*given)) != table.narrows.end())
      return *given;
  }
  if (table.fires)
    return std::string(*table.fires);
  return std::nullopt;
}

bool present(const std::optional<std::string>& text) {
  // An empty text counts as missing, so no blank context is written to the output.
  return text && !text->empty();
}

json::Value specific(json::Value inner) {
  json::Value output = json::Value::object();
  output["hookSpecificOutput"] = std::move(inner);
  return output;
}

// The context alone, for the moments where an answer only adds to what the engine knows.
std::optional<json::Value> context_only(const std::string& event, const Answer& answer) {
  if (!present(answer.context))
    return std::nullopt;
  return specific({{"hookEventName", event}, {"additionalContext", *answer.context}});
}

} // namespace

std::optional<MomentEvents> events(Engine engine, Moment moment) noexcept {
  // The index is not range-checked below, so the moment must be a real enumerator.
  auto at = static_cast<std::size_t>(moment);
  switch (engine) {
  case Engine::ClaudeCode:
    return claude_code_events[at];
  case Engine::Codex:
    return codex_events[at];
  // No table exists for this engine, so vendor_output gives nothing for it, whatever the answer.
  case Engine::Corvane:
    break;
  }
  return std::nullopt;
}

std::chrono::nanoseconds read_timeout(Moment moment) noexcept {
  return moment::waits_of(moment).relay;
}

std::chrono::nanoseconds read_timeout(Moment moment, Engine engine,
                                      const std::optional<std::string>& event) noexcept {
  // Without an event name the lookup gets an empty one. The view borrows from event, which
  // outlives the call.
  return moment::waits_of(moment, text::to_word(engine), event ? *event : std::string_view()).relay;
}

std::optional<json::Value> answer(const home::Home& home, Moment moment, Engine engine,
                                  bool guarded, int fd) {
  auto payload = read_payload(fd);
  if (!payload) {
    // With no payload there is nothing to ask the runner about. The tool moments are denied with a
    // text that names this cause; the others go through the table, with the stop flag taken as
    // false because it could not be read either.
    if (moment == Moment::BeforeTool || moment == Moment::Permission)
      return vendor_output(moment, engine, std::nullopt,
                           {Decision::Deny, std::string(could_not_read), std::nullopt});
    return vendor_output(moment, engine, std::nullopt,
                         unreached(moment, guarded, false, home.holds()));
  }
  // The event name and the stop flag must be taken here, since the payload is moved into the
  // request just below and cannot be used afterwards.
  auto event = event_name(*payload);
  bool stop = stop_hook_active(*payload);
  local::protocol::Request request{
      local::protocol::HookRequest{moment, engine, std::move(*payload)}};
  auto got = asked(home, request, read_timeout(moment, engine, event));
  if (!got) {
    // The kind of error picks only the wording. The same moment, guarded, stop and hold values
    // reach failed_closed on all three paths, so the decision is the same.
    if (got.error().kind() == local::LocalError::Kind::Stopped)
      return vendor_output(moment, engine, event, stopped(moment, guarded, stop, home.holds()));
    if (got.error().kind() == local::LocalError::Kind::OtherBuild)
      return vendor_output(moment, engine, event,
                           failed_closed(moment, guarded, stop, home.holds(), other_build_texts));
    return vendor_output(moment, engine, event, unreached(moment, guarded, stop, home.holds()));
  }
  return vendor_output(moment, engine, event, *got);
}

std::expected<Answer, local::LocalError> asked(const home::Home& home,
                                               const local::protocol::Request& request,
                                               std::chrono::nanoseconds read_timeout) {
  // Two limits run side by side. If the runner goes quiet at once, the call ends after the 10
  // seconds of silence_limit even where read_timeout is far longer; a runner that keeps sending
  // signs of life is held to read_timeout.
  return local::unix_socket::ask<Answer>(home, local::Endpoint::Runner, request, read_timeout,
                                         silence_limit);
}

std::optional<json::Value> unresolved(Moment moment, Engine engine, bool guarded, int fd) {
  // The payload is still read, because its event name shapes the output. If it cannot be read, the
  // event stays unset and the engine's firing event is used instead.
  auto payload = read_payload(fd);
  std::optional<std::string> event;
  bool stop = false;
  if (payload) {
    event = event_name(*payload);
    stop = stop_hook_active(*payload);
  }
  // With an empty hold list a prompt or a turn's end is never held here, while the tool moments
  // are still denied.
  return vendor_output(moment, engine, event, unreached(moment, guarded, stop, {}));
}

std::optional<json::Value> read_payload(int fd) {
  // Up to one byte past the limit, to tell a payload at the limit from a longer one.
  auto bytes = owner::read_whole(fd, payload_limit);
  // A payload of exactly 33,554,432 bytes passes and one of 33,554,433 is refused whole, never cut
  // short. A failed read ends the same way, so callers cannot tell the causes apart.
  if (!bytes || bytes->size() > payload_limit)
    return std::nullopt;
  // The local socket's reader: a fast path for plain JSON, the strict reader's verdict always.
  auto payload = local::line::read(*bytes);
  if (!payload)
    return std::nullopt;
  return std::move(*payload);
}

Answer unreached(Moment moment, bool guarded, bool stop_hook_active,
                 std::span<const Moment> holds) {
  return failed_closed(moment, guarded, stop_hook_active, holds, not_running_texts);
}

Answer stopped(Moment moment, bool guarded, bool stop_hook_active, std::span<const Moment> holds) {
  return failed_closed(moment, guarded, stop_hook_active, holds, stopped_texts);
}

std::optional<json::Value> vendor_output(Moment moment, Engine engine,
                                         const std::optional<std::string>& event,
                                         const Answer& answer) {
  auto table = events(engine, moment);
  // An engine without hooks, or a moment for which it has no event, gets no output, even if the
  // answer is a deny.
  if (!table)
    return std::nullopt;
  auto chosen = chosen_event(*table, event);
  if (!chosen)
    return std::nullopt;
  const std::string& v = *chosen;
  const bool deny = answer.decision == Decision::Deny;
  const bool allow = answer.decision == Decision::Allow;

  switch (moment) {
  case Moment::BeforeTool: {
    // An allow is written as a decision for Claude Code only. For Codex an allow is treated like
    // an undecided answer, and just its context is passed on.
    if (!deny && !(allow && engine == Engine::ClaudeCode))
      return context_only(v, answer);
    // The reason member is written in any case, as an empty text when the answer has none.
    json::Value inner = {{"hookEventName", v},
                         {"permissionDecision", deny ? "deny" : "allow"},
                         {"permissionDecisionReason", answer.reason.value_or("")}};
    if (present(answer.context))
      inner["additionalContext"] = *answer.context;
    return specific(std::move(inner));
  }
  case Moment::Permission:
    // This event takes a nested decision object, not the flat permissionDecision member used
    // above. The context is not sent, and an undecided answer prints nothing.
    if (allow)
      return specific({{"hookEventName", v}, {"decision", {{"behavior", "allow"}}}});
    if (deny)
      return specific(
          {{"hookEventName", v},
           {"decision", {{"behavior", "deny"}, {"message", answer.reason.value_or("")}}}});
    return std::nullopt;
  case Moment::Prompt:
  case Moment::TurnEnd:
    if (deny) {
      // Trimmed as the engines' users see it, by a strict decoder: an overlong or surrogate
      // form of a space is no space.
      std::string reason =
          answer.reason ? std::string(text::trimmed_white_space(*answer.reason)) : std::string();
      // A reason of white space alone counts as missing: two spaces trim to nothing and the stock
      // text is used, while " no " is sent as "no".
      if (reason.empty())
        reason = blocked_without_reason;
      // A block sits at the top level, without the hookSpecificOutput wrapper, so the event name
      // is not part of it.
      return json::Value{{"decision", "block"}, {"reason", std::move(reason)}};
    }
    // A turn's end has no form for context alone, so without a deny nothing is printed.
    if (moment == Moment::TurnEnd)
      return std::nullopt;
    return context_only(v, answer);
  case Moment::SessionStart:
  case Moment::AfterTool:
    // A decision has no effect at these two moments: even a deny yields only its context, if it
    // has one.
    return context_only(v, answer);
  default:
    return std::nullopt;
  }
}

bool stop_hook_active(const json::Value& payload) {
  // A missing member, or one that is not a boolean, such as the text "true", counts as false. The
  // tests run left to right, so the value is read only once it is known to be there and a boolean.
  if (!payload.is_object())
    return false;
  auto it = payload.find("stop_hook_active");
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

} // namespace corvane::cli::hook
