/*
 * Turns one parsed line of Codex's output into session events. `events` picks by the line's type:
 * failures and finished turns become status events, and completed items go to `completed_item`,
 * which yields a reply or, through `item_events`, a tool event. `thread_started` and `acts` read
 * the same line independently of it, so callers may ask them in whatever order they like.
 */
#include "run/codex/stream.hpp"

#include <cstdint>
#include <string_view>

namespace corvane::run::codex::stream {

namespace {

using event::Event;
using event::Kind;
using event::Source;
constexpr auto codex = engine::Engine::Codex;

std::optional<std::string_view> type_of(const json::Value& value) {
  if (!value.is_object())
    return std::nullopt;
  auto at = value.find("type");
  if (at == value.end() || !at->is_string())
    return std::nullopt;
  // The view points into the value's own string, so it must not outlive or survive a change of
  // that value.
  return at->get_ref<const std::string&>();
}

// A member as text, the empty text when it is missing or no string.
std::string string_at(const json::Value& value, std::string_view key) {
  if (!value.is_object())
    return {};
  return event::text_of(value, key);
}

// A usage count: a non-negative integer, else 0.
std::uint64_t count_at(const json::Value& usage, std::string_view key) {
  if (!usage.is_object())
    return 0;
  auto at = usage.find(key);
  if (at == usage.end())
    return 0;
  if (at->is_number_unsigned())
    return at->get<std::uint64_t>();
  // Unsigned numbers were taken above, where counts beyond the signed range stay whole. What is
  // left here is signed: -3 becomes 0. A fraction such as 12.0 is no integer and also counts as 0.
  if (at->is_number_integer()) {
    auto signed_count = at->get<std::int64_t>();
    return signed_count < 0 ? 0 : static_cast<std::uint64_t>(signed_count);
  }
  return 0;
}

// The nested error's message wins over the line's own: with both `error.message` "a" and `message`
// "b" the text is "a". A nested message that is no string gives the fallback at once, without a
// look at the outer one.
std::string failure_text(const json::Value& line) {
  constexpr std::string_view fallback = "Codex failed";
  const json::Value::json_pointer pointer("/error/message");
  if (line.contains(pointer)) {
    const auto& found = line.at(pointer);
    return found.is_string() ? found.get<std::string>() : std::string(fallback);
  }
  auto at = line.find("message");
  if (at != line.end() && at->is_string())
    return at->get<std::string>();
  return std::string(fallback);
}

std::vector<Event> completed_item(const json::Value& line) {
  auto at = line.find("item");
  // A missing item becomes null, which has no type, so the line yields no event. The copy also
  // keeps the text behind `type` alive to the end of the function.
  const json::Value item = at == line.end() ? json::Value() : *at;
  auto type = type_of(item);
  if (!type)
    return {};
  if (*type == "agent_message")
    return {Event::make(Kind::Reply, codex, Source::Stream).with_text(string_at(item, "text"))};
  // The output is always set here, if only to the empty text; file changes and web searches pass
  // none at all.
  if (*type == "command_execution")
    return item_events("exec_command", json::Value{{"command", string_at(item, "command")}},
                       string_at(item, "aggregated_output"));
  if (*type == "file_change") {
    auto changes = item.find("changes");
    return item_events("apply_patch",
                       json::Value{{"changes", changes == item.end() ? json::Value() : *changes}},
                       std::nullopt);
  }
  if (*type == "web_search")
    return item_events("web_search", json::Value{{"query", string_at(item, "query")}},
                       std::nullopt);
  if (*type == "mcp_tool_call") {
    // Server "files" with tool "read" gives `mcp__files__read`.
    std::string name = "mcp__" + string_at(item, "server") + "__" + string_at(item, "tool");
    auto arguments = item.find("arguments");
    std::optional<std::string> output;
    if (auto result = item.find("result"); result != item.end()) {
      // `result->end()` stands for "no content" in both cases, so a result that is no object, or
      // has no `content`, is turned into text whole. Without a `result` the output stays unset.
      auto content = result->is_object() ? result->find("content") : result->end();
      output = event::content_text(content != result->end() ? *content : *result);
    }
    return item_events(name, arguments == item.end() ? json::Value() : *arguments,
                       std::move(output));
  }
  return {};
}

} // namespace

std::optional<std::string> thread_started(const json::Value& line) {
  if (type_of(line) != "thread.started")
    return std::nullopt;
  return event::present_text(line, "thread_id");
}

bool acts(const json::Value& line) {
  auto type = type_of(line);
  // A line without a type differs from all three words and ends here, so past this point the line
  // is known to be an object.
  if (type != "item.started" && type != "item.updated" && type != "item.completed")
    return false;
  auto item = line.find("item");
  // An item that is missing or has no type still counts as an act; only the type "error" is left
  // out.
  return item == line.end() || type_of(*item) != "error";
}

std::vector<Event> events(const json::Value& line) {
  auto type = type_of(line);
  if (!type)
    return {};
  if (*type == "error" || *type == "turn.failed")
    return {Event::status_event(codex, Source::Stream, event::Status::Failed)
                .with_text(failure_text(line))};
  if (*type == "turn.completed") {
    auto at = line.find("usage");
    // Without `usage` the counts are all 0, but the usage event is still made ahead of the done
    // status.
    const json::Value usage = at == line.end() ? json::Value() : *at;
    auto counted = Event::make(Kind::Usage, codex, Source::Stream);
    counted.usage = event::Usage{count_at(usage, "input_tokens"), count_at(usage, "output_tokens"),
                                 count_at(usage, "cached_input_tokens")};
    std::vector<Event> made;
    made.push_back(std::move(counted));
    made.push_back(Event::status_event(codex, Source::Stream, event::Status::Done));
    return made;
  }
  // Started and updated items yield nothing, so an item is reported once, when it completes,
  // although `acts` already counts them.
  if (*type == "item.completed")
    return completed_item(line);
  return {};
}

std::vector<Event> item_events(std::string_view tool, json::Value input,
                               std::optional<std::string> output) {
  std::vector<Event> made;
  made.push_back(
      Event::make(Kind::Tool, codex, Source::Stream)
          .with_tool(event::ToolAct::make(codex, tool, std::move(input), std::move(output))));
  return made;
}

} // namespace corvane::run::codex::stream
