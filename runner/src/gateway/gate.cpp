/*
 * Sorts each JSON-RPC message from the gateway into a Line that says how to treat it, and builds
 * the newline-terminated replies for calls that go no further. In the other direction it learns
 * from the server's answers: Seen notes the id of each tools/list request, and learn later matches
 * a result to that id before recording tool hints and definition digests. A request therefore has
 * to be noted before its answer is learned from. Digests are taken over a canonical text, so equal
 * definitions compare equal however their members were ordered.
 */
#include "gateway/gate.hpp"

#include <array>
#include <utility>

#include <cmath>
#include <cstdio>

#include <fmt/core.h>

#include "digest/digest.hpp"
#include "gateway/mcp.hpp"
#include "redact/spelling.hpp"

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

// The pointer refers into the given object and lives only as long as it does. A member holding
// JSON null still gives a non-null pointer, so "id": null counts as present and is then turned
// down by is_id where that is checked.
const json::Value* member(const json::Value& object, const char* name) {
  if (!object.is_object())
    return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

} // namespace

// The order of the tests matters: a message without a method is an answer, one without an id is a
// notification, and only then is it read as a request. A tools/call lacking an id is thus judged
// as a notification and dropped, since no reply could be addressed to its sender.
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
    // A cancellation with no usable requestId falls through and is passed on like any other
    // permitted notification.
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
    // The id is already known to be usable here, so a call without a string name can be answered
    // with an error instead of being dropped. Past this test params is certainly non-null, because
    // the tool name was found inside it.
    if (!tool || !tool->is_string())
      return Line{Line::Malformed{*id}};
    Line::Call call{*id, tool->get<std::string>(), json::Value::object(), std::nullopt, false};
    if (const auto* arguments = member(*params, "arguments"))
      call.arguments = *arguments;
    call.progress = mcp::progress_token(*params);
    // A version named in the call's own params takes precedence over the one handed in by the
    // caller, which serves only as the fallback.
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

// Compact JSON escapes line breaks inside strings, so the appended newline is the only one and
// marks the end of the message.
std::string line_of(const json::Value& message) {
  return json::compact(message) + "\n";
}

// The refusal travels as a successful JSON-RPC response whose result has isError set, not as a
// protocol error, so the client receives the text as the tool's output. The resultType member is
// added only when typed is set.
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

namespace {

// Used for keys and string values alike, so both are escaped by the same rule and the digest
// cannot differ between them.
void canonical_text(const std::string& text, std::string& out) {
  out += '"';
  out += redact::spelling::json_escaped(text);
  out += '"';
}

} // namespace

// Appends to out without clearing it, which lets the recursion build nested values in one buffer.
// Array order is kept, so reordering an array changes the text while reordering an object's
// members does not. Any change to the spelling here changes every digest built from it.
void canonical(const json::Value& value, std::string& out) {
  switch (value.type()) {
  case json::Value::value_t::object: {
    // The library keeps an object's members in byte order of their keys already.
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first)
        out += ',';
      first = false;
      canonical_text(key, out);
      out += ':';
      canonical(member, out);
    }
    out += '}';
    return;
  }
  case json::Value::value_t::array: {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first)
        out += ',';
      first = false;
      canonical(element, out);
    }
    out += ']';
    return;
  }
  case json::Value::value_t::string:
    canonical_text(value.get_ref<const std::string&>(), out);
    return;
  case json::Value::value_t::number_float: {
    const double number = value.get<double>();
    // Whole floats below the limit are written without fraction or exponent, so 2.0 becomes "2",
    // the same as the integer 2. Negative zero compares equal to 0 and is replaced by 0.0, giving
    // "0" and not "-0". A value such as 0.5 or 1e21 fails the test and keeps the library's
    // spelling.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e21) {
      out += fmt::format("{:.0f}", number == 0 ? 0.0 : number);
      return;
    }
    out += json::compact(value);
    return;
  }
  default:
    out += json::compact(value);
  }
}

// Only the members copied here reach the digest, so a change to any other member of the tool goes
// unnoticed by it. An absent title and a null title both become null and digest alike.
std::optional<json::Value> definition_of(const json::Value& tool) {
  if (!tool.is_object())
    return std::nullopt;
  auto name = tool.find("name");
  if (name == tool.end() || !name->is_string())
    return std::nullopt;
  auto copied = [&](const char* member) {
    auto found = tool.find(member);
    return found == tool.end() ? json::Value() : *found;
  };
  json::Value out{{"annotations", copied("annotations")},
                  {"description", copied("description")},
                  {"name", *name},
                  {"outputSchema", copied("outputSchema")},
                  {"title", copied("title")}};
  // Unlike the members above, inputSchema is left out when absent, so a tool without a schema
  // digests differently from one whose schema is null.
  if (auto schema = tool.find("inputSchema"); schema != tool.end())
    out["inputSchema"] = *schema;
  return out;
}

std::string digest_of(const json::Value& definition) {
  std::string text;
  canonical(definition, text);
  return digest::sha256(text);
}

guard::tools::Hints hints_of(const json::Value& tool) {
  guard::tools::Hints hints;
  const auto* annotations = member(tool, "annotations");
  if (!annotations || !annotations->is_object())
    return hints;
  // A flag that is absent or not a boolean leaves the default from Hints in place; the string
  // "true" changes nothing.
  auto flag = [&](const char* name, bool& into) {
    if (const auto* found = member(*annotations, name); found && found->is_boolean())
      into = found->get<bool>();
  };
  flag("readOnlyHint", hints.read_only);
  flag("destructiveHint", hints.destructive);
  flag("openWorldHint", hints.open_world);
  return hints;
}

// The first digest for a tool is kept, and repeating it has no effect. A different one turns the
// entry to Varied for good: listing A, B, A stays Varied, because a Varied entry holds no digest
// to match.
void Definitions::listed(const std::string& tool, const std::string& digest) {
  if (auto found = tools_.find(tool); found != tools_.end()) {
    const auto* held = std::get_if<Defined::Digest>(&found->second.state);
    if (!held || held->hex != digest)
      found->second = Defined{Defined::Varied{}};
    return;
  }
  // At the cap no new name is added, but tools already held are still compared above. Reaching the
  // cap exactly does not set full_; the next unknown name does.
  if (tools_.size() >= learned_tools) {
    full_ = true;
    return;
  }
  tools_.emplace(tool, Defined{Defined::Digest{digest}});
}

Defined Definitions::of(const std::string& tool) const {
  if (auto found = tools_.find(tool); found != tools_.end())
    return found->second;
  // Once a name has been turned away, an unknown tool may have been listed, so it can no longer be
  // reported as Unlisted.
  if (full_)
    return Defined{Defined::Unrecorded{}};
  return Defined{Defined::Unlisted{}};
}

void Seen::asked_to_list(const json::Value& message) {
  const auto* method = member(message, "method");
  const auto* id = member(message, "id");
  if (!method || *method != "tools/list" || !id || !is_id(*id))
    return;
  if (asked.size() >= asked_lists)
    return;
  // The id is stored as JSON text, which keeps the number 1 and the string "1" apart.
  asked.insert(json::compact(*id));
}

std::vector<std::pair<std::string, guard::tools::Hints>> learn(const json::Value& message,
                                                               Seen& seen) {
  std::vector<std::pair<std::string, guard::tools::Hints>> out;
  const auto* result = member(message, "result");
  if (!result)
    return out;
  // Read before the id check, so the version is taken from any result that carries one, not just
  // from an answer to tools/list.
  if (const auto* version = member(*result, "protocolVersion"); version && version->is_string())
    seen.version = version->get<std::string>();
  const auto* id = member(message, "id");
  // Erasing both tests and consumes the id, so a second answer under it teaches nothing unless the
  // list is asked for again.
  if (!id || seen.asked.erase(json::compact(*id)) == 0)
    return out;
  const auto* tools = member(*result, "tools");
  if (!tools || !tools->is_array())
    return out;
  for (const auto& tool : *tools) {
    auto definition = definition_of(tool);
    if (!definition)
      continue;
    // Indexing a const value needs the key to exist; definition_of has just confirmed that name is
    // present and a string.
    const std::string name = tool["name"].get<std::string>();
    seen.sighted.saw(name, hints_of(tool));
    seen.definitions.listed(name, digest_of(*definition));
    // The hints handed back are those combined over the sightings so far, not merely this entry's
    // own, so a name listed twice in one answer can appear twice in the output.
    if (auto combined = seen.sighted.hints(name))
      out.emplace_back(name, *combined);
  }
  return out;
}

} // namespace corvane::gateway::gate
