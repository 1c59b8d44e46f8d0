#include "gateway/gateway.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "embedded/gateway_confirmations.hpp"
#include "gateway/gate.hpp"
#include "gateway/mcp.hpp"
#include "harness/label_rule.hpp"
#include "local/line.hpp"
#include "local/protocol.hpp"
#include "local/unix_socket.hpp"
#include "process/owned.hpp"
#include "process/pool.hpp"
#include "process/process.hpp"
#include "process/runtime.hpp"
#include "sandbox/policy.hpp"
#include "sandbox/srt.hpp"

namespace corvane::gateway {

namespace {

namespace asio = boost::asio;
using engine::capabilities::Concept;

constexpr std::chrono::seconds cloud_call_timeout{40};
constexpr std::chrono::seconds servers_timeout{20};
// A relayed server that never answers its handshake or its listing must not hold the table.
constexpr std::chrono::seconds handshake_timeout{20};
constexpr std::chrono::seconds list_timeout{20};
// The most tools one relayed server lists; a listing without end must not grow without bound.
constexpr std::size_t tool_limit = 4096;
// What a relayed server's answers may hold besides, and what may wait to be written to a server
// that does not read.
constexpr std::size_t listing_limit = local::line::limit;
constexpr std::size_t outbox_limit = 2 * local::line::limit;
// Blocks from this size on are mapped of their own, and freed memory past this is given back.
constexpr int mapped_from = 4 << 20;
constexpr int kept_free = 8 << 20;
// How long an ended gateway waits for its boxes to be settled before it exits.
constexpr std::chrono::seconds boxes_settle{10};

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

namespace {

// The catalog, built once: every relayed call's route looks through its names.
const std::vector<std::pair<Concept, json::Value>>& catalog();

// Whether the engine reaches the concept's tool through Corvane.
bool through_corvane(Concept concept_, engine::Engine engine) {
  auto cell = engine::capabilities::of(concept_, engine);
  return cell && (*cell)->state() == engine::capabilities::State::ThroughCorvane;
}

} // namespace

std::vector<std::pair<Concept, json::Value>> cloud_catalog() {
  return catalog();
}

namespace {

const std::vector<std::pair<Concept, json::Value>>& catalog() {
  static const auto table = [] {
    std::vector<std::pair<Concept, json::Value>> out;
    out.emplace_back(
        Concept::MemoryRemember,
        json::Value{
            {"name", "remember"},
            {"description", "Remember one fact about the user in Corvane's memory."},
            {"inputSchema", schema({{"text", text_property("The fact to remember")}}, {"text"})}});
    out.emplace_back(
        Concept::MemoryRecall,
        json::Value{
            {"name", "recall"},
            {"description", "Recall what Corvane remembers about a topic."},
            {"inputSchema", schema({{"query", text_property("What to look for")}}, {"query"})},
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
    json::Value extension_schema = schema(
        {{"extension", text_property("The extension id, for example weather-board")},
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
  }();
  return table;
}

} // namespace

std::vector<json::Value> cloud_tools(engine::Engine engine) {
  std::vector<json::Value> out;
  for (const auto& [concept_, definition] : catalog())
    if (through_corvane(concept_, engine))
      out.push_back(definition);
  return out;
}

Route route(std::string_view name, engine::Engine engine) {
  for (const auto& [concept_, definition] : catalog())
    if (definition["name"] == name && through_corvane(concept_, engine))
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
  for (const auto& [concept_, definition] : catalog()) {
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
  for (const auto& definition : tools)
    if (auto name = definition.find("name"); name != definition.end() && *name == tool)
      return gate::hints_of(definition);
  return guard::tools::Hints{};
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
  return guard::tools::off_refusal(server.name, tool, own_setting(server.tools, tool));
}

harness::Permission own_setting(const harness::ToolPermissions& settings, std::string_view tool) {
  // The first entry for the tool counts.
  for (const auto& setting : settings.tools)
    if (setting.name == tool)
      return setting.permission;
  return harness::Permission::Ask;
}

std::vector<json::Value> Offer::listed(std::string_view server, const gate::Pins* pins) const {
  std::vector<json::Value> out;
  for (const auto& definition : tools) {
    auto name = definition.find("name");
    if (name == definition.end() || !name->is_string())
      continue;
    const auto& tool = name->get_ref<const std::string&>();
    if (guard::tools::permission_within(served.server.tools, served.ceilings, tool, hints(tool)) ==
        harness::Permission::Off)
      continue;
    if (pins && !gated && pins->changed(served.server.name, tool, definitions.of(tool)))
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

// An asynchronous mutex: one token in a channel, taken to lock and given back to unlock.
class AsyncLock {
public:
  explicit AsyncLock(asio::any_io_executor executor) : token_(std::move(executor), 1) {
    (void)token_.try_send(boost::system::error_code{});
  }
  asio::awaitable<void> lock() { co_await token_.async_receive(asio::use_awaitable); }
  void unlock() { (void)token_.try_send(boost::system::error_code{}); }

private:
  asio::experimental::channel<void(boost::system::error_code)> token_;
};

// Holds the lock while alive.
class Locked {
public:
  explicit Locked(AsyncLock& lock) : lock_(&lock) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() { lock_->unlock(); }

private:
  AsyncLock* lock_;
};

// The relayed calls of one server: its requests' progress tokens, each with the engine's
// connection and the engine's own token for the call.
class Relay {
public:
  struct Entry {
    std::weak_ptr<mcp::Connection> engine;
    json::Value token;
  };

  void enter(const json::Value& ours, Entry entry) {
    std::lock_guard lock(mutex_);
    calls_[json::compact(ours)] = std::move(entry);
  }
  void leave(const json::Value& ours) {
    std::lock_guard lock(mutex_);
    calls_.erase(json::compact(ours));
  }

  // The server's notifications: progress goes on to the engine under its own token; the rest
  // is dropped, a changed tool list included.
  void notified(std::string_view method, const json::Value& params) {
    if (method != "notifications/progress")
      return;
    auto token = params.find("progressToken");
    if (token == params.end() || !(token->is_number() || token->is_string()))
      return;
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      auto found = calls_.find(json::compact(*token));
      if (found == calls_.end())
        return;
      entry = found->second;
    }
    auto engine = entry.engine.lock();
    if (!engine)
      return;
    json::Value passed = params;
    passed["progressToken"] = entry.token;
    engine->notify("notifications/progress", std::move(passed));
  }

private:
  std::mutex mutex_;
  std::map<std::string, Entry> calls_;
};

// One started relayed server: its session, its relay, what it offers, and its process when the
// gateway started it. Dropping it ends the session and, with it, the server.
struct Child {
  std::shared_ptr<mcp::Connection> session;
  std::shared_ptr<Relay> relay;
  Offer offer;
  std::shared_ptr<process::Owned> process;

  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (session)
      session->close();
  }
};

// How one start pass starts servers: boxed by the gateway, or, without a launcher, served.
struct Launch {
  std::shared_ptr<const sandbox::Sandbox> sandbox;
  std::optional<sandbox::Policy> policy;
};

// A tool result as MCP reads one: an object whose content, when given, is a list.
bool is_tool_result(const json::Value& result) {
  if (!result.is_object())
    return false;
  auto content = result.find("content");
  return content == result.end() ? result.contains("structuredContent") : content->is_array();
}

// The same of a result passed as text.
bool is_tool_result(const mcp::Passed& result) {
  return result.object && (result.content ? result.content_list : result.structured);
}

std::string failed_text(const mcp::Error& error) {
  return error.message == mcp::transport_closed ? std::string(mcp::transport_closed) : error.text();
}

// One gateway process: what every request handler shares.
class Gateway {
public:
  Gateway(home::Home home, places::Places places, engine::Engine engine,
          asio::any_io_executor executor, asio::any_io_executor pool,
          std::shared_ptr<const sandbox::Sandbox> launcher)
      : home_(std::move(home)), places_(std::move(places)), engine_(engine), executor_(executor),
        pool_(std::move(pool)), lock_(executor), launcher_(std::move(launcher)) {}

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

  // Ends every relayed server with the gateway.
  void end() { children_.clear(); }

  asio::awaitable<mcp::Reply> requested(std::shared_ptr<mcp::Connection> engine,
                                        mcp::Incoming incoming) {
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
      reply = co_await list_tools();
    } else if (method == "tools/call") {
      // A typed answer gains a member of its own, so its result is read into a tree.
      mcp::Passed* passing = mcp::typed(version) ? nullptr : incoming.passed.get();
      reply = co_await call_tool(std::move(engine), incoming, passing);
    } else {
      reply = std::unexpected(mcp::Error{mcp::method_not_found, method, std::nullopt});
    }
    if (!reply)
      co_return reply;
    co_return mcp::fitted(std::move(*reply), method, mcp::typed(version));
  }

private:
  asio::awaitable<mcp::Reply> list_tools() {
    co_await start_children();
    json::Value tools = json::Value::array();
    for (auto& tool : cloud_tools(engine_))
      tools.push_back(std::move(tool));
    const auto pins = gate::Pins::read(home_);
    co_await lock_.lock();
    Locked held(lock_);
    for (const auto& [name, child] : children_)
      for (auto& tool : child.offer.listed(name, &pins))
        tools.push_back(std::move(tool));
    co_return json::Value{{"tools", std::move(tools)}};
  }

  // With `passing`, a relayed result may go on as text there, the value given then null.
  asio::awaitable<json::Value> call_tool(std::shared_ptr<mcp::Connection> engine,
                                         const mcp::Incoming& incoming, mcp::Passed* passing) {
    const auto& params = incoming.params;
    auto name = params.find("name");
    const std::string called =
        name != params.end() && name->is_string() ? name->get<std::string>() : std::string();
    std::optional<json::Value> arguments;
    if (auto given = params.find("arguments"); given != params.end() && !given->is_null())
      arguments = *given;
    auto where = route(called, engine_);
    if (std::holds_alternative<Route::Nowhere>(where.to))
      co_return failure(fmt::format("Corvane has no tool {}", called));
    if (const auto* relayed = std::get_if<Route::Relayed>(&where.to)) {
      Route::Relayed target = *relayed;
      co_return co_await relayed_call(std::move(engine), std::move(target), std::move(arguments),
                                      incoming.progress, passing);
    }
    co_return co_await cloud_call(called, arguments.value_or(json::Value::object()));
  }

  asio::awaitable<json::Value> relayed_call(std::shared_ptr<mcp::Connection> engine,
                                            Route::Relayed relayed,
                                            std::optional<json::Value> arguments,
                                            std::optional<json::Value> progress,
                                            mcp::Passed* passing) {
    co_await start_children();
    std::shared_ptr<mcp::Connection> session;
    std::shared_ptr<Relay> relay;
    std::string server;
    bool gated = false;
    gate::Defined defined{gate::Defined::Unlisted{}};
    {
      co_await lock_.lock();
      Locked held(lock_);
      auto found = children_.find(relayed.server);
      if (found == children_.end())
        co_return failure(fmt::format("The MCP server {} is not running", relayed.server));
      if (auto refused = found->second.offer.refusal(relayed.tool))
        co_return failure(*refused);
      session = found->second.session;
      relay = found->second.relay;
      server = found->second.offer.served.server.name;
      gated = found->second.offer.gated;
      defined = found->second.offer.definitions.of(relayed.tool);
    }
    // No gate holds an ungated server's calls: a changed tool is refused here, and a first run
    // is pinned before it runs.
    // A tool the server never listed has no definition to hold to a pin: it is refused as a
    // changed one is.
    if (!gated) {
      const auto* digest = std::get_if<gate::Defined::Digest>(&defined.state);
      const auto pins = gate::Pins::read(home_);
      if (!digest || pins.changed(server, relayed.tool, defined))
        co_return failure(gate::redefined(relayed.tool, server));
      // A tool that ran before holds its pin already: keeping it would read the file again only
      // to find the same digest there.
      if (!pins.holds(server, relayed.tool, digest->hex))
        if (auto pinned = gate::Pins::pin(home_, server, relayed.tool, digest->hex); !pinned)
          co_return failure(pinned.error());
    }
    // The server's request carries a token of the gateway's own; its progress reaches the
    // engine under the engine's token while the call lasts.
    const json::Value ours = session->fresh_token();
    json::Value call{{"name", relayed.tool}, {"_meta", {{"progressToken", ours}}}};
    if (arguments)
      call["arguments"] = std::move(*arguments);
    struct Leaving {
      Relay* relay;
      const json::Value& token;
      ~Leaving() {
        if (relay)
          relay->leave(token);
      }
    } leaving{nullptr, ours};
    if (progress) {
      relay->enter(ours, Relay::Entry{engine, *progress});
      leaving.relay = relay.get();
    }
    mcp::Reply answer;
    try {
      answer = co_await session->request("tools/call", std::move(call), nullptr, passing);
    } catch (const boost::system::system_error& e) {
      // The engine cancelled: the server has been told, and the engine learns the call's end.
      if (e.code() != asio::error::operation_aborted)
        throw;
      co_return failure(fmt::format("{} was cancelled", server));
    }
    if (!answer)
      co_return failure(fmt::format("{} failed: {}", server, failed_text(answer.error())));
    if (passing && !passing->text.empty()) {
      if (is_tool_result(*passing))
        co_return json::Value();
      passing->text.clear();
      co_return failure(fmt::format("{} failed: Unexpected response type", server));
    }
    if (!is_tool_result(*answer))
      co_return failure(fmt::format("{} failed: Unexpected response type", server));
    co_return std::move(*answer);
  }

  asio::awaitable<json::Value> cloud_call(std::string name, json::Value input) {
    local::protocol::Request request{local::protocol::ToolCallRequest{name, std::move(input)}};
    auto answer =
        co_await local<local::protocol::ToolAnswer>(std::move(request), cloud_call_timeout);
    if (!answer)
      co_return failure(answer.error().message());
    co_return as_result(answer->result);
  }

  // One start pass: the daemon names the servers this gateway relays.
  asio::awaitable<void> start_children() {
    local::protocol::Request request{local::protocol::ServersRequest{}};
    auto answer =
        co_await local<local::protocol::ServersAnswer>(std::move(request), servers_timeout);
    if (!answer) {
      home_.log(fmt::format("the gateway starts no server: {}", answer.error().message()));
      co_return;
    }
    co_await start_these(std::move(*answer));
  }

  asio::awaitable<void> start_these(local::protocol::ServersAnswer answer) {
    co_await lock_.lock();
    Locked held(lock_);
    std::vector<const trust::grants::Served*> named;
    std::vector<std::string> passed_over; // logged once the pass goes ahead
    std::set<std::string, std::less<>> seen;
    for (const auto& served : answer.servers) {
      const auto& name = served.server.name;
      if (!harness::is_safe_name(name) || name.find(separator) != std::string::npos)
        continue;
      // Only the first entry of a name counts: a later one would judge one program by another's
      // ceilings.
      if (!seen.insert(name).second) {
        passed_over.push_back(
            fmt::format("the gateway relays only the first server named {}", name));
        continue;
      }
      // A trailing "_" joins its tools' names with "___", which routes to another server.
      if (name.back() == '_') {
        passed_over.push_back(
            fmt::format("the gateway does not relay {}: its name ends in _", name));
        continue;
      }
      named.push_back(&served);
    }
    const auto kept = [&](const auto& entry) {
      return std::any_of(named.begin(), named.end(), [&](const trust::grants::Served* served) {
        return served->server.name == entry.first &&
               runs_the_same(served->server, entry.second.offer.served.server);
      });
    };
    for (const auto& line : passed_over)
      home_.log(line);
    // Retiring and renewing need no box: a tool set Off since the last pass must stop being
    // callable even when no new server can be started here.
    std::erase_if(children_, [&](const auto& entry) { return !kept(entry); });
    // Building the box's policy walks the user's places: a pass that only renews the records of
    // the servers it keeps, as every relayed call's pass does, builds none.
    const bool starts =
        std::any_of(named.begin(), named.end(), [&](const trust::grants::Served* served) {
          return !children_.contains(served->server.name);
        });
    std::optional<Launch> launch;
    if (starts) {
      auto built = co_await launch_for(answer);
      if (built)
        launch = std::move(*built);
      else
        home_.log(fmt::format("the gateway starts no server: {}", built.error()));
    }
    for (const auto* served : named) {
      const auto& name = served->server.name;
      if (auto found = children_.find(name); found != children_.end()) {
        found->second.offer.served = *served;
        continue;
      }
      if (!launch)
        continue;
      auto child = co_await start(*served, *launch);
      if (!child) {
        home_.log(fmt::format("gateway could not start {}: {}", name, child.error().message()));
        continue;
      }
      home_.log(fmt::format("gateway started {} with {} tools", name, child->offer.tools.size()));
      children_.emplace(name, std::move(*child));
    }
  }

  asio::awaitable<std::expected<Launch, std::string>>
  launch_for(const local::protocol::ServersAnswer& answer) {
    if (answer.boxed)
      co_return Launch{};
    std::error_code failed;
    auto folder = std::filesystem::current_path(failed);
    if (failed)
      co_return std::unexpected(sandbox::SandboxError::unprepared(failed.message()).message());
    Launch launch;
    launch.sandbox = launcher_;
    if (!launch.sandbox) {
      auto job = [home = home_, runtime = answer.runtime] {
        std::optional<std::filesystem::path> path;
        if (runtime)
          path = *runtime;
        return sandbox::for_this_machine(home, path);
      };
      auto found = co_await process::on_pool(pool_, std::move(job));
      if (!found)
        co_return std::unexpected(found.error().message());
      launch.sandbox = std::move(*found);
    }
    auto policy = sandbox::Policy::for_command(folder, places_, home_);
    if (!policy)
      co_return std::unexpected(policy.error().message());
    launch.policy = std::move(*policy);
    co_return launch;
  }

  asio::awaitable<std::expected<Child, GatewayError>> start(const trust::grants::Served& served,
                                                            const Launch& launch) {
    const auto& server = served.server;
    Child child;
    int in = -1;
    int out = -1;
    std::string ahead;
    if (launch.sandbox) {
      auto reach = sandbox::Policy::reaching_into(*launch.policy, server.reads, server.connects,
                                                  places_, home_);
      if (!reach)
        co_return std::unexpected(
            GatewayError(GatewayError::Kind::Sandbox, reach.error().message()));
      auto environment = server.environment();
      if (!environment)
        co_return std::unexpected(GatewayError(
            GatewayError::Kind::Sandbox,
            sandbox::SandboxError::unprepared(environment.error().message()).message()));
      // The launcher blocks while it prepares the box.
      auto job = [sandbox = launch.sandbox, policy = std::move(*reach), server,
                  variables = std::move(*environment)]() mutable {
        return sandbox->command(policy, server.command, server.args, std::move(variables));
      };
      auto command = co_await process::on_pool(pool_, std::move(job));
      if (!command)
        co_return std::unexpected(
            GatewayError(GatewayError::Kind::Lost, command.error().message()));
      if (!*command)
        co_return std::unexpected(
            GatewayError(GatewayError::Kind::Sandbox, command->error().message()));
      auto& starting = **command;
      starting.command()
          .stdin_from(process::Stdio::piped())
          .stdout_to(process::Stdio::piped())
          .stderr_to(process::Stdio::null());
      auto spawned = starting.spawn(executor_);
      if (!spawned)
        co_return std::unexpected(
            GatewayError(GatewayError::Kind::Start, spawned.error().message()));
      in = spawned->stdout_pipe()->release();
      out = spawned->stdin_pipe()->release();
      child.process =
          std::make_shared<process::Owned>(std::move(*spawned), process::Owned::Reach::Group);
    } else {
      local::protocol::ServeRequest request{server.name};
      auto carried = co_await local::unix_socket::served(home_, std::move(request));
      if (!carried)
        co_return std::unexpected(
            GatewayError(GatewayError::Kind::NotRunning, carried.error().message()));
      in = out = carried->stream.release();
      ahead = std::move(carried->read_ahead);
    }
    child.relay = std::make_shared<Relay>();
    child.session = std::make_shared<mcp::Connection>(executor_, in, out);
    child.session->prime(std::move(ahead));
    child.session->ending_on_overflow();
    child.session->bounding_outbox(outbox_limit, [home = home_, name = server.name] {
      home.log(
          fmt::format("the gateway ended its session with {}: it sent more than it read", name));
    });
    child.session->on_notification(
        [relay = child.relay](std::string_view method, const json::Value& params) {
          relay->notified(method, params);
        });
    asio::co_spawn(child.session->executor(), child.session->run(), asio::detached);

    json::Value hello{{"protocolVersion", "2025-06-18"},
                      {"capabilities", json::Value::object()},
                      {"clientInfo", {{"name", "corvane"}, {"version", server_version}}}};
    auto shaken =
        co_await within(child.session->request("initialize", std::move(hello)), handshake_timeout);
    if (!shaken)
      co_return std::unexpected(
          GatewayError(GatewayError::Kind::Handshake, "no answer within 20 s"));
    if (!*shaken)
      co_return std::unexpected(
          GatewayError(GatewayError::Kind::Handshake, failed_text(shaken->error())));
    child.session->notify("notifications/initialized", json::Value());

    auto tools = co_await within(all_tools(child.session, home_, server.name), list_timeout);
    if (!tools)
      co_return std::unexpected(GatewayError(GatewayError::Kind::ListTimeout));
    if (!*tools)
      co_return std::unexpected(GatewayError(GatewayError::Kind::List, tools->error()));
    child.offer = Offer{std::move(**tools), served, !launch.sandbox};
    for (const auto& tool : child.offer.tools)
      if (auto definition = gate::definition_of(tool))
        child.offer.definitions.listed(tool["name"].get<std::string>(),
                                       gate::digest_of(*definition));
    co_return child;
  }

  // Every page of the server's tool list.
  static asio::awaitable<std::expected<std::vector<json::Value>, std::string>>
  all_tools(std::shared_ptr<mcp::Connection> session, home::Home home, std::string server) {
    std::vector<json::Value> tools;
    std::set<std::string, std::less<>> names;
    std::optional<std::string> cursor;
    std::size_t bytes = 0;
    for (;;) {
      json::Value params = json::Value::object();
      if (cursor)
        params["cursor"] = *cursor;
      auto page = co_await session->request("tools/list", std::move(params));
      if (!page)
        co_return std::unexpected(failed_text(page.error()));
      auto listed = page->find("tools");
      if (listed == page->end() || !listed->is_array())
        co_return std::unexpected(std::string("its answer holds no tool list"));
      for (auto& tool : *listed) {
        auto name = tool.is_object() ? tool.find("name") : tool.end();
        if (!tool.is_object() || name == tool.end() || !name->is_string()) {
          home.log(fmt::format("the gateway leaves out a tool of {} that has no name", server));
          continue;
        }
        // A tool listed twice is shown once, as the server first described it.
        if (!names.insert(name->get<std::string>()).second) {
          home.log(fmt::format("the gateway lists the tool {} of {} once", name->get<std::string>(),
                               server));
          continue;
        }
        // Many pages of large tools must not hold more than one line could.
        bytes += json::compact(tool).size();
        if (tools.size() == tool_limit || bytes > listing_limit) {
          home.log(
              fmt::format("the gateway lists the first {} tools of {} only", tools.size(), server));
          co_return tools;
        }
        tools.push_back(tool);
      }
      auto next = page->find("nextCursor");
      if (next == page->end() || !next->is_string())
        co_return tools;
      cursor = next->get<std::string>();
    }
  }

  // The awaited value, or none once `limit` has passed; the work is cancelled then.
  template <class T>
  asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::seconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0)
      co_return std::move(std::get<0>(first));
    co_return std::nullopt;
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
  asio::any_io_executor executor_;
  asio::any_io_executor pool_;
  AsyncLock lock_;
  std::map<std::string, Child> children_; // behind `lock_`
  std::shared_ptr<const sandbox::Sandbox> launcher_;
  std::atomic<bool> started_{false};
  json::Value peer_; // the client's initialize parameters, the latest kept
};

} // namespace

std::expected<void, GatewayError> serve_on(const home::Home& home, const places::Places& places,
                                           engine::Engine engine, int in, int out,
                                           std::shared_ptr<const sandbox::Sandbox> launcher) {
  auto ran = process::on_runtime([&](asio::any_io_executor pool) -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    auto gateway = std::make_shared<Gateway>(home, places, engine, executor, pool, launcher);
    auto connection = std::make_shared<mcp::Connection>(executor, in, out);
    connection->admitting([gateway](const json::Value& m) { return gateway->admitted(m); });
    connection->on_request(
        [gateway](std::shared_ptr<mcp::Connection> engine, mcp::Incoming incoming) {
          return gateway->requested(std::move(engine), std::move(incoming));
        });
    co_await connection->run();
    gateway->end();
    co_return gateway->started();
  });
  // Each ended box is settled by a thread of its own, which reads what the exit handlers free:
  // the process must not exit under it.
  if (!process::settled_within(boxes_settle))
    home.log(fmt::format("gateway: a box still ran {}s after the gateway ended, so what it stood "
                         "in for stays until the next start clears it",
                         boxes_settle.count()));
  if (!ran)
    return std::unexpected(GatewayError(GatewayError::Kind::Runtime, ran.error().message()));
  if (!*ran)
    return std::unexpected(
        GatewayError(GatewayError::Kind::Stdio, "standard input ended before the first message"));
  return {};
}

std::expected<void, GatewayError> serve(const home::Home& home, const places::Places& places,
                                        engine::Engine engine) {
  // A relayed answer of many kilobytes is read, checked and written again on every call. By
  // default the allocator maps such blocks afresh or gives them back at once and faults the pages
  // in again on the next call; a few megabytes kept for the next answer cost no more than that.
  ::mallopt(M_MMAP_THRESHOLD, mapped_from);
  ::mallopt(M_TRIM_THRESHOLD, kept_free);
  return serve_on(home, places, engine, STDIN_FILENO, STDOUT_FILENO);
}

} // namespace corvane::gateway
