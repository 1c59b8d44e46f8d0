/*
 * Reads a "hook" resource into a gate and decides whether that gate applies at a session's site.
 * Reading is all or nothing: one member of the wrong shape fails the whole gate. Whether it fires
 * depends only on its workspace binding here; moment, event, matcher and condition are not looked
 * at.
 */
#include "harness/hook_gate.hpp"

#include <algorithm>
#include <array>

#include "harness/reading.hpp"

namespace corvane::harness {

namespace {

// The order is the precedence when a resource holds several of these keys: with both "url" and
// "prompt" as strings, the gate is an Http one.
constexpr std::array<std::pair<std::string_view, HookHandler::Kind>, 4> handler_keys = {{
    {"command", HookHandler::Kind::Command},
    {"url", HookHandler::Kind::Http},
    {"source", HookHandler::Kind::Code},
    {"prompt", HookHandler::Kind::Prompt},
}};

} // namespace

json::Result<HookGate> HookGate::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct HookGate"));
  HookGate gate;
  CORVANE_TRY(id, detail::present_or(fields, "id", std::string{}));
  CORVANE_TRY(name, detail::present_or(fields, "name", std::string{}));
  CORVANE_TRY(event, fields.optional<std::string>("event"));
  CORVANE_TRY(matcher, fields.optional<std::string>("matcher"));
  CORVANE_TRY(condition, fields.optional<std::string>("condition"));
  // Without this member the gate keeps its default, `HookFailure::Continue`.
  if (const json::Value* failure = fields.get("onFailure")) {
    CORVANE_TRY(word, json::read<HookFailure>(*failure));
    gate.on_failure = word;
  }
  CORVANE_TRY(timeout, fields.optional<std::uint64_t>("timeoutMs"));
  CORVANE_TRY(async, detail::present_or(fields, "async", false));
  CORVANE_TRY(workspace, fields.optional<Within>("workspace"));
  CORVANE_TRY(moment, fields.required<moment::Moment>("moment"));

  // A key whose value is not a string is passed over, so a numeric "command" beside a string "url"
  // still gives an Http handler.
  const auto* shape = std::find_if(handler_keys.begin(), handler_keys.end(), [&](const auto& key) {
    const json::Value* text = fields.get(key.first);
    return text && text->is_string();
  });
  if (shape == handler_keys.end())
    return std::unexpected(
        json::JsonError::invalid("data did not match any variant of untagged enum HookHandler"));

  gate.id = std::move(id);
  gate.name = std::move(name);
  gate.moment = moment;
  gate.event = std::move(event);
  gate.matcher = std::move(matcher);
  gate.condition = std::move(condition);
  // The lookup needs no check of its own, since the search above matched this key with a string
  // value.
  gate.handler = {shape->second, fields.get(shape->first)->get<std::string>()};
  gate.timeout_ms = timeout;
  gate.async = async;
  gate.workspace = std::move(workspace);
  return gate;
}

bool HookGate::fires_at(const Site& site) const {
  if (!workspace)
    return true;
  // The bound folders are worked out anew on each call; a caller that already has them uses the
  // other overload.
  return fires_at(site, workspace->on_this_machine(site.home));
}

bool HookGate::fires_at(const Site& site, std::span<const std::filesystem::path> bound) const {
  if (!workspace)
    return true;
  // A bound gate stays silent when the site has neither folders nor a working folder, whatever
  // `places` holds.
  if (site.folders.empty() && !site.cwd)
    return false;
  // One match between a place and a bound folder is enough. When no folder is bound on this
  // machine, nothing matches and the gate does not fire.
  return std::any_of(site.places.begin(), site.places.end(), [&](const auto& place) {
    return std::any_of(bound.begin(), bound.end(),
                       [&](const auto& folder) { return at_or_below(place, folder); });
  });
}

} // namespace corvane::harness
