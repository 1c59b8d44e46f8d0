/*
 * Reads the payload of an engine's hook call and condenses it to a short subject. `Call` copies
 * the text members but only points at the tool input and the payload, while `subject_of` works on
 * a raw payload and needs no `Call`.
 */
#include "engine/hook.hpp"

#include "text/text.hpp"

namespace corvane::engine::hook {

namespace {

// One null value with static storage, so a pointer to it stays good for calls without a tool
// input.
const json::Value& null_value() {
  static const json::Value null;
  return null;
}

// The member `key` of an object; none when the value is no object or lacks it.
const json::Value* member(const json::Value& value, const char* key) {
  if (!value.is_object())
    return nullptr;
  auto at = value.find(key);
  return at == value.end() ? nullptr : &*at;
}

std::optional<std::string> text_member(const json::Value& value, const char* key) {
  const json::Value* at = member(value, key);
  if (!at || !at->is_string())
    return std::nullopt;
  return at->get<std::string>();
}

} // namespace

Call::Call(Engine engine, moment::Moment moment, const json::Value& payload)
    : engine(engine), moment(moment), session(text_member(payload, "session_id")),
      tool(text_member(payload, "tool_name")), folder(text_member(payload, "cwd")),
      event(text_member(payload, "hook_event_name")), input_(member(payload, "tool_input")),
      payload_(&payload) {
  // Keeps `input_` from ever being null, because `input()` dereferences it without a check.
  if (!input_)
    input_ = &null_value();
}

Call Call::of(Engine engine, moment::Moment moment, const json::Value& payload) {
  return Call(engine, moment, payload);
}

std::optional<std::string> spoken(const json::Value& value) {
  std::string said;
  if (value.is_string()) {
    said = text::trimmed(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    std::string all;
    // Elements that are not strings are skipped: ["git", 7, "status"] gives "git status".
    for (const auto& element : value)
      if (element.is_string()) {
        if (!all.empty())
          all += ' ';
        all += element.get_ref<const std::string&>();
      }
    said = text::trimmed(all);
  }
  if (said.empty())
    return std::nullopt;
  return said;
}

std::optional<std::string> subject_of(const json::Value& payload) {
  if (!payload.is_object())
    return std::nullopt;
  const json::Value* input = member(payload, "tool_input");
  // Yields none for a missing object, a missing member or a blank text, so the loops below move on
  // to the next key: a blank "command" beside a "url" gives the url.
  const auto from = [](const json::Value* object, const char* key) -> std::optional<std::string> {
    const json::Value* at = object ? member(*object, key) : nullptr;
    return at ? spoken(*at) : std::nullopt;
  };
  // The order of the keys is their priority. The tool's input comes before the payload's own
  // members, so a call with the command "ls -la" is described by that and not by its tool name.
  for (const char* key : {"command", "url", "query", "pattern", "file_path", "path"})
    if (auto s = from(input, key))
      return s;
  for (const char* key : {"tool_name", "prompt", "trigger", "source"})
    if (auto s = from(&payload, key))
      return s;
  return std::nullopt;
}

} // namespace corvane::engine::hook
