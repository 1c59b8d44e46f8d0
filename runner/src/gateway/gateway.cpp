#include "gateway/gateway.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "embedded/gateway_confirmations.hpp"
#include "gateway/mcp.hpp"
#include "harness/label_rule.hpp"
#include "local/protocol.hpp"
#include "local/unix_socket.hpp"
#include "process/pool.hpp"
#include "process/runtime.hpp"

namespace corvane::gateway {

namespace {

namespace asio = boost::asio;
using engine::capabilities::Concept;

constexpr std::chrono::seconds cloud_call_timeout{40};

json::Value text_property(std::string_view description) {
  return json::Value{{"type", "string"}, {"description", std::string(description)}};
}

json::Value schema(json::Value properties, std::vector<std::string> required) {
  return json::Value{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

json::Value read_only() {
  return json::Value{{"readOnlyHint", true}};
}

// Every concept the table lists with a word other than "never" asks first; an unreadable table
// makes every cloud tool ask.
const std::optional<std::map<std::string, std::string>>& confirmed() {
  static const auto table = []() -> std::optional<std::map<std::string, std::string>> {
    auto value = json::parse(embedded::gateway_confirmations());
    if (!value || !value->is_object())
      return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, word] : value->items()) {
      if (!word.is_string())
        return std::nullopt;
      out.emplace(key, word.get<std::string>());
    }
    return out;
  }();
  return table;
}

std::string engine_name(engine::Engine engine) {
  return std::string(text::to_word(engine));
}

bool is_tool_content(const json::Value& item) {
  if (!item.is_object())
    return false;
  auto type = item.find("type");
  return type != item.end() && type->is_string();
}

} // namespace

std::string GatewayError::message() const {
  switch (kind_) {
  case Kind::Runtime:
    return fmt::format("cannot start the gateway's runtime: {}", detail_);
  case Kind::Stdio:
    return fmt::format("the gateway could not speak MCP on its stdio: {}", detail_);
  case Kind::Stopped:
    return fmt::format("the gateway stopped unexpectedly: {}", detail_);
  case Kind::NotRunning:
    return fmt::format("Corvane is not running on this machine: {}", detail_);
  case Kind::Lost:
    return fmt::format("the question to the runner was lost: {}", detail_);
  case Kind::Start:
    return fmt::format("it could not be started: {}", detail_);
  case Kind::Sandbox:
    return detail_;
  case Kind::Handshake:
    return fmt::format("it did not answer the MCP handshake: {}", detail_);
  case Kind::ListTimeout:
    return "it did not list its tools in time";
  case Kind::List:
    return fmt::format("it could not list its tools: {}", detail_);
  }
  return detail_;
}

std::vector<std::pair<Concept, json::Value>> cloud_catalog() {
  std::vector<std::pair<Concept, json::Value>> out;
  out.emplace_back(
      Concept::MemoryRemember,
      json::Value{
          {"name", "remember"},
          {"description", "Remember one fact about the user in Corvane's memory."},
          {"inputSchema", schema({{"text", text_property("The fact to remember")}}, {"text"})}});
  out.emplace_back(Concept::MemoryRecall,
                   json::Value{{"name", "recall"},
                               {"description", "Recall what Corvane remembers about a topic."},
                               {"inputSchema",
                                schema({{"query", text_property("What to look for")}}, {"query"})},
                               {"annotations", read_only()}});
  out.emplace_back(
      Concept::KnowledgeSearch,
      json::Value{
          {"name", "knowledge_search"},
          {"description",
           "Search the user's knowledge in Corvane: the documents, notes, pages and files "
           "they keep there. Name the source a passage came from when you answer with it."},
          {"inputSchema", schema({{"query", text_property("What to look for")}}, {"query"})},
          {"annotations", read_only()}});
  json::Value extension_schema =
      schema({{"extension", text_property("The extension id, for example weather-board")},
              {"action", text_property("The action to run, exactly as the extension names it, for "
                                       "example show_forecast")},
              {"input",
               json::Value{{"type", "object"},
                           {"description",
                            "The action's input, shaped as the action's own input schema asks"}}}},
             {"extension"});
  extension_schema["additionalProperties"] = false;
  out.emplace_back(
      Concept::ExtensionCall,
      json::Value{{"name", "open_extension"},
                  {"description",
                   "Open a Corvane extension (a live visual surface) beside this session by "
                   "running one of its actions. A call that names an extension or action this "
                   "session cannot use is answered with the ones it can."},
                  {"inputSchema", std::move(extension_schema)}});
  return out;
}

std::vector<json::Value> cloud_tools(engine::Engine engine) {
  std::vector<json::Value> out;
  for (auto& [concept_, definition] : cloud_catalog()) {
    auto cell = engine::capabilities::of(concept_, engine);
    if (cell && (*cell)->state() == engine::capabilities::State::ThroughCorvane)
      out.push_back(std::move(definition));
  }
  return out;
}

Route route(std::string_view name, engine::Engine engine) {
  for (const auto& tool : cloud_tools(engine))
    if (tool["name"] == name)
      return Route{Route::Cloud{std::string(name)}};
  const auto split = name.find(separator);
  if (split != std::string_view::npos) {
    const auto server = name.substr(0, split);
    const auto tool = name.substr(split + separator.size());
    if (harness::is_safe_name(server) && !tool.empty())
      return Route{Route::Relayed{std::string(server), std::string(tool)}};
  }
  return Route{Route::Nowhere{}};
}

bool asks_first(std::string_view name) {
  for (const auto& [concept_, definition] : cloud_catalog()) {
    if (definition["name"] != name)
      continue;
    const auto& table = confirmed();
    if (!table)
      return true;
    auto word = table->find(std::string(text::to_word(concept_)));
    return word != table->end() && word->second != "never";
  }
  return false;
}

json::Value as_result(const json::Value& result) {
  bool readable = result.is_object();
  json::Value out = json::Value::object();
  if (readable) {
    auto content = result.find("content");
    auto structured = result.find("structuredContent");
    if (content != result.end()) {
      readable =
          content->is_array() && std::all_of(content->begin(), content->end(), is_tool_content);
      out["content"] = *content;
    } else {
      // A result of structured content alone is a tool result with no content blocks.
      readable = structured != result.end();
      out["content"] = json::Value::array();
    }
    if (structured != result.end()) {
      readable = readable && structured->is_object();
      out["structuredContent"] = *structured;
    }
    if (auto error = result.find("isError"); error != result.end()) {
      readable = readable && error->is_boolean();
      out["isError"] = *error;
    }
    if (auto meta = result.find("_meta"); meta != result.end()) {
      readable = readable && meta->is_object();
      out["_meta"] = *meta;
    }
  }
  if (!readable)
    return local::protocol::tool_error(not_a_tool_result);
  return out;
}

json::Value failure(std::string_view text) {
  return as_result(local::protocol::tool_error(text));
}

guard::tools::Hints Offer::hints(std::string_view tool) const {
  guard::tools::Hints hints;
  for (const auto& definition : tools) {
    auto name = definition.find("name");
    if (name == definition.end() || *name != tool)
      continue;
    auto annotations = definition.find("annotations");
    if (annotations == definition.end() || !annotations->is_object())
      return hints;
    auto flag = [&](const char* member, bool& into) {
      if (auto found = annotations->find(member);
          found != annotations->end() && found->is_boolean())
        into = found->get<bool>();
    };
    flag("readOnlyHint", hints.read_only);
    flag("destructiveHint", hints.destructive);
    flag("openWorldHint", hints.open_world);
    return hints;
  }
  return hints;
}

std::optional<std::string> Offer::refusal(std::string_view tool) const {
  const auto& server = served.server;
  const auto permission =
      guard::tools::permission_within(server.tools, served.ceilings, tool, hints(tool));
  switch (permission) {
  case harness::Permission::On:
    return std::nullopt;
  case harness::Permission::Ask:
    if (gated)
      return std::nullopt;
    return fmt::format("The tool {} of {} asks first, and only a run Corvane drives can ask in "
                       "the Inbox. Set it to On in Corvane to use it in a session started by "
                       "hand.",
                       tool, server.name);
  case harness::Permission::Off:
    break;
  }
  // Off by the server's own first entry for the tool, else by the ceilings.
  harness::Permission own = harness::Permission::Ask;
  for (const auto& setting : server.tools.tools)
    if (setting.name == tool) {
      own = setting.permission;
      break;
    }
  return guard::tools::off_refusal(server.name, tool, own);
}

std::vector<json::Value> Offer::listed(std::string_view server) const {
  std::vector<json::Value> out;
  for (const auto& definition : tools) {
    auto name = definition.find("name");
    if (name == definition.end() || !name->is_string())
      continue;
    const auto& tool = name->get_ref<const std::string&>();
    if (guard::tools::permission_within(served.server.tools, served.ceilings, tool, hints(tool)) ==
        harness::Permission::Off)
      continue;
    json::Value shown = definition;
    shown["name"] = fmt::format("{}{}{}", server, separator, tool);
    out.push_back(std::move(shown));
  }
  return out;
}

bool runs_the_same(const harness::Mcp& a, const harness::Mcp& b) {
  return a.name == b.name && a.transport == b.transport && a.command == b.command &&
         a.args == b.args && a.env == b.env && a.reads == b.reads && a.connects == b.connects;
}

namespace {

// One gateway process: what every request handler shares.
class Gateway {
public:
  Gateway(home::Home home, places::Places places, engine::Engine engine, asio::any_io_executor pool)
      : home_(std::move(home)), places_(std::move(places)), engine_(engine),
        pool_(std::move(pool)) {}

  [[nodiscard]] mcp::Info get_info() const {
    return mcp::Info{"corvane", std::string(server_version),
                     fmt::format("Corvane's gateway for {}: the cloud tools and the harness's MCP "
                                 "servers on this machine, named <server>__<tool>.",
                                 engine_name(engine_)),
                     json::Value{{"tools", json::Value::object()}}};
  }

  // Any JSON-RPC message starts the session, whichever era its client speaks.
  bool admitted(const json::Value& message) {
    if (started_)
      return true;
    if (!message.is_object())
      return false;
    auto method = message.find("method");
    if (method == message.end() || !method->is_string())
      return false;
    started_ = true;
    return true;
  }
  [[nodiscard]] bool started() const { return started_; }

  asio::awaitable<mcp::Reply> requested(mcp::Incoming incoming) {
    const auto version = mcp::version_of(incoming.params);
    if (auto spoken = mcp::speaks(version); !spoken)
      co_return std::unexpected(spoken.error());
    const std::string& method = incoming.method;
    mcp::Reply reply;
    if (method == "initialize") {
      std::string requested;
      if (auto asked = incoming.params.find("protocolVersion");
          asked != incoming.params.end() && asked->is_string())
        requested = asked->get<std::string>();
      peer_ = incoming.params;
      reply = mcp::initialize_result(get_info(), mcp::agreed(requested));
    } else if (method == "server/discover") {
      reply = mcp::discover_result(get_info());
    } else if (method == "ping") {
      reply = json::Value::object();
    } else if (method == "tools/list") {
      reply = list_tools();
    } else if (method == "tools/call") {
      reply = co_await call_tool(incoming.params);
    } else {
      reply = std::unexpected(mcp::Error{mcp::method_not_found, method, std::nullopt});
    }
    if (!reply)
      co_return reply;
    co_return mcp::fitted(std::move(*reply), method, mcp::typed(version));
  }

private:
  [[nodiscard]] mcp::Reply list_tools() const {
    json::Value tools = json::Value::array();
    for (auto& tool : cloud_tools(engine_))
      tools.push_back(std::move(tool));
    return json::Value{{"tools", std::move(tools)}};
  }

  asio::awaitable<json::Value> call_tool(const json::Value& params) {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string())
      co_return failure("Corvane has no tool ");
    const std::string called = name->get<std::string>();
    json::Value arguments = json::Value::object();
    if (auto given = params.find("arguments"); given != params.end() && !given->is_null())
      arguments = *given;
    auto where = route(called, engine_);
    if (std::holds_alternative<Route::Nowhere>(where.to))
      co_return failure(fmt::format("Corvane has no tool {}", called));
    if (const auto* relayed = std::get_if<Route::Relayed>(&where.to))
      co_return failure(fmt::format("The MCP server {} is not running", relayed->server));
    co_return co_await cloud_call(called, std::move(arguments));
  }

  asio::awaitable<json::Value> cloud_call(std::string name, json::Value input) {
    local::protocol::Request request{local::protocol::ToolCallRequest{name, std::move(input)}};
    auto answer =
        co_await local<local::protocol::ToolAnswer>(std::move(request), cloud_call_timeout);
    if (!answer)
      co_return failure(answer.error().message());
    co_return as_result(answer->result);
  }

  // One question to the daemon on the blocking pool: the ask blocks its thread.
  template <class Answer>
  asio::awaitable<std::expected<Answer, GatewayError>> local(local::protocol::Request request,
                                                             std::chrono::nanoseconds timeout) {
    // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
    auto job = [home = home_, request = std::move(request), timeout]() {
      return local::unix_socket::ask<Answer>(home, local::Endpoint::Runner, request, timeout);
    };
    auto asked = co_await process::on_pool(pool_, std::move(job));
    if (!asked)
      co_return std::unexpected(GatewayError(GatewayError::Kind::Lost, asked.error().message()));
    if (!*asked)
      co_return std::unexpected(
          GatewayError(GatewayError::Kind::NotRunning, asked->error().message()));
    co_return std::move(**asked);
  }

  home::Home home_;
  places::Places places_;
  engine::Engine engine_;
  asio::any_io_executor pool_;
  std::atomic<bool> started_{false};
  json::Value peer_; // the client's initialize parameters, the latest kept
};

} // namespace

std::expected<void, GatewayError> serve_on(const home::Home& home, const places::Places& places,
                                           engine::Engine engine, int in, int out) {
  auto ran = process::on_runtime([&](asio::any_io_executor pool) -> asio::awaitable<bool> {
    auto gateway = std::make_shared<Gateway>(home, places, engine, pool);
    auto connection =
        std::make_shared<mcp::Connection>(co_await asio::this_coro::executor, in, out);
    connection->admitting([gateway](const json::Value& m) { return gateway->admitted(m); });
    connection->on_request([gateway](std::shared_ptr<mcp::Connection>, mcp::Incoming incoming) {
      return gateway->requested(std::move(incoming));
    });
    co_await connection->run();
    co_return gateway->started();
  });
  if (!ran)
    return std::unexpected(GatewayError(GatewayError::Kind::Runtime, ran.error().message()));
  if (!*ran)
    return std::unexpected(
        GatewayError(GatewayError::Kind::Stdio, "standard input ended before the first message"));
  return {};
}

std::expected<void, GatewayError> serve(const home::Home& home, const places::Places& places,
                                        engine::Engine engine) {
  return serve_on(home, places, engine, STDIN_FILENO, STDOUT_FILENO);
}

} // namespace corvane::gateway
