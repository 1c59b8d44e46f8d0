#include "gateway/gate.hpp"

#include <array>
#include <utility>

#include "gateway/mcp.hpp"

namespace corvane::gateway::gate {

namespace {

bool is_id(const json::Value& v) {
  return v.is_number() || v.is_string();
}

// What a gateway's MCP client sends a server: its handshake, its listing and calls, pings and
// cancellations. Anything else comes from no gateway.
constexpr std::array<std::string_view, 4> sent_requests = {"initialize", "ping", "tools/list",
                                                           "tools/call"};
constexpr std::array<std::string_view, 2> sent_notifications = {"notifications/initialized",
                                                                "notifications/cancelled"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view m) {
  for (auto item : list)
    if (item == m)
      return true;
  return false;
}

const json::Value* member(const json::Value& object, const char* name) {
  if (!object.is_object())
    return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

} // namespace

Line read_line(const json::Value& message, std::optional<std::string_view> version) {
  if (!message.is_object())
    return Line{Line::Dropped{}};
  const auto* method = member(message, "method");
  if (!method || !method->is_string())
    return Line{Line::Passed{}}; // the gateway's answers to the server's requests
  const auto& name = method->get_ref<const std::string&>();
  const auto* id = member(message, "id");
  const auto* params = member(message, "params");
  if (!id) {
    if (!among(sent_notifications, name))
      return Line{Line::Dropped{}};
    if (name == "notifications/cancelled")
      if (const auto* request = params ? member(*params, "requestId") : nullptr;
          request && is_id(*request))
        return Line{Line::Cancelled{*request}};
    return Line{Line::Passed{}};
  }
  if (name == "tools/call") {
    if (!is_id(*id))
      return Line{Line::Dropped{}};
    const auto* tool = params ? member(*params, "name") : nullptr;
    if (!tool || !tool->is_string())
      return Line{Line::Malformed{*id}};
    Line::Call call{*id, tool->get<std::string>(), json::Value::object(), std::nullopt, false};
    if (const auto* arguments = member(*params, "arguments"))
      call.arguments = *arguments;
    call.progress = mcp::progress_token(*params);
    const auto asked = mcp::version_of(*params);
    call.typed = mcp::typed(asked ? std::optional<std::string_view>(*asked) : version);
    return Line{std::move(call)};
  }
  if (!among(sent_requests, name)) {
    if (!is_id(*id))
      return Line{Line::Dropped{}};
    return Line{Line::Unsent{*id, name}};
  }
  return Line{Line::Passed{}};
}

std::string line_of(const json::Value& message) {
  return json::compact(message) + "\n";
}

std::string refusal(const json::Value& id, std::string_view text, bool typed) {
  json::Value result{
      {"content", json::Value::array({{{"text", std::string(text)}, {"type", "text"}}})},
      {"isError", true}};
  if (typed)
    result["resultType"] = "complete";
  return line_of(json::Value{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

std::string malformed(const json::Value& id) {
  return line_of(json::Value{
      {"error", {{"code", mcp::invalid_params}, {"message", std::string(nameless_call)}}},
      {"id", id},
      {"jsonrpc", "2.0"}});
}

std::string progressed(const json::Value& token, std::uint64_t count) {
  return line_of(json::Value{{"jsonrpc", "2.0"},
                             {"method", "notifications/progress"},
                             {"params",
                              {{"message", std::string(waiting_message)},
                               {"progress", count},
                               {"progressToken", token}}}});
}

std::string unsent(const json::Value& id, std::string_view method) {
  return line_of(
      json::Value{{"error", {{"code", mcp::method_not_found}, {"message", std::string(method)}}},
                  {"id", id},
                  {"jsonrpc", "2.0"}});
}

} // namespace corvane::gateway::gate
