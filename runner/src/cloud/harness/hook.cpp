#include "cloud/harness/hook.hpp"

#include "cloud/harness/harness.hpp"
#include "text/url.hpp"

namespace corvane::cloud::harness::hook {

namespace {

using json::Value;

// The handler's view key and text, by the action's type.
std::optional<std::pair<std::string, std::string>> handler_of(const Value& spec,
                                                              const Value& action) {
  auto type = text_member(action, "type");
  if (!type)
    return std::nullopt;
  if (*type == "command") {
    if (text_member(spec, "where") == "sandbox")
      return std::nullopt;
    auto command = text_member(action, "command");
    if (!command)
      return std::nullopt;
    auto line = command_line(*command, member(action, "args"));
    if (!line)
      return std::nullopt;
    return std::pair{std::string("command"), std::move(*line)};
  }
  if (*type == "prompt") {
    auto prompt = text_member(action, "prompt");
    if (!prompt)
      return std::nullopt;
    return std::pair{std::string("prompt"), std::move(*prompt)};
  }
  if (*type == "http") {
    auto url = text_member(action, "url");
    if (!url)
      return std::nullopt;
    auto parsed = text::url::parse(*url);
    if (!parsed || parsed->scheme() != "https" ||
        parsed->host_kind() == text::url::HostKind::None ||
        parsed->host_kind() == text::url::HostKind::Empty)
      return std::nullopt;
    return std::pair{std::string("url"), parsed->href()};
  }
  if (*type == "code") {
    auto source = text_member(action, "source");
    if (!source)
      return std::nullopt;
    return std::pair{std::string("source"), std::move(*source)};
  }
  return std::nullopt;
}

// A whole number from 0 up: nlohmann reads 1500.0 as a float and -1 as signed.
bool is_count(const Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

} // namespace

std::optional<std::string> command_line(std::string_view command, const Value* args) {
  std::string line(command);
  if (!args || !args->is_array())
    return line;
  for (const auto& arg : *args) {
    if (!arg.is_string())
      return std::nullopt;
    line += " '";
    for (char c : arg.get_ref<const std::string&>()) {
      if (c == '\'')
        line += "'\\''";
      else
        line += c;
    }
    line += '\'';
  }
  return line;
}

std::optional<Value> view(std::string_view id, std::string_view name, const Value& spec) {
  const Value* action = member(spec, "action");
  if (!action)
    return std::nullopt;
  auto handler = handler_of(spec, *action);
  if (!handler)
    return std::nullopt;
  auto moment = text_member(spec, "moment");
  if (!moment)
    return std::nullopt;
  Value view = labelled(id, "hook", name);
  view["moment"] = *moment;
  for (const char* key : {"event", "matcher", "condition"}) {
    const Value* copied = member(spec, key);
    view[key] = copied ? *copied : Value(nullptr);
  }
  view["onFailure"] = text_member(spec, "onFailure").value_or("continue");
  const Value* timeout = member(spec, "timeoutMs");
  view["timeoutMs"] = timeout && is_count(*timeout) ? *timeout : Value(nullptr);
  const Value* async = member(spec, "async");
  view["async"] = async && async->is_boolean() ? *async : Value(false);
  view[handler->first] = std::move(handler->second);
  return view;
}

} // namespace corvane::cloud::harness::hook
