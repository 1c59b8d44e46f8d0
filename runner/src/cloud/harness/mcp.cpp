#include "cloud/harness/mcp.hpp"

#include "cloud/harness/harness.hpp"

namespace corvane::cloud::harness::mcp {

using json::Value;

Value plain_env(const Value* env) {
  Value plain = Value::object();
  if (!env || !env->is_array())
    return plain;
  for (const auto& entry : *env) {
    if (text_member(entry, "type") != "plain")
      continue;
    auto key = text_member(entry, "key");
    auto value = text_member(entry, "value");
    if (!key || !value)
      continue;
    plain[*key] = std::move(*value);
  }
  return plain;
}

std::optional<Value> view(std::string_view id, std::string_view name, const Value& spec) {
  const Value* place = member(spec, "place");
  if (!place || text_member(*place, "type") != "machine")
    return std::nullopt;
  auto command = text_member(*place, "command");
  if (!command)
    return std::nullopt;
  Value view = labelled(id, "mcp-server", name);
  view["transport"] = "stdio";
  view["command"] = std::move(*command);
  for (const char* key : {"args", "reads", "connects"}) {
    const Value* copied = member(*place, key);
    view[key] = copied ? *copied : Value::array();
  }
  view["env"] = plain_env(member(*place, "env"));
  const Value* auto_allow = member(spec, "autoAllow");
  view["autoAllow"] = auto_allow ? *auto_allow : Value("nothing");
  const Value* tools = member(spec, "tools");
  view["tools"] = tools ? *tools : Value::array();
  return view;
}

} // namespace corvane::cloud::harness::mcp
