/*
 * Reads an "mcp-server" resource, writes it back as JSON and prepares the environment its program
 * is started with. Variable names are not checked on reading but only in `environment`, so a
 * server with a bad name still appears among the stdio servers and fails when its environment is
 * asked for. The texts of that error are built here too.
 */
#include "harness/mcp.hpp"

#include <fmt/format.h>

#include "harness/label_rule.hpp"
#include "harness/reading.hpp"

namespace corvane::harness {

std::string HarnessError::reason() const {
  return fmt::format("`{}` is no variable name a program can be given: a name is letters, "
                     "digits and _, and does not start with a digit",
                     variable_);
}

std::string HarnessError::message() const {
  return fmt::format("the server {} is not started: {}", server_, reason());
}

namespace {

// Any text but "stdio" is a remote server, so this reader is not the words' strict one.
json::Result<Transport> read_transport(const json::Value& v) {
  // The one-member object form names the transport by its member.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
    return v.begin().key() == "stdio" ? Transport::Stdio : Transport::Remote;
  // An object that is not the one-member form with a null value, such as {"stdio": {}}, ends here
  // as an error. For strings the match is exact, so "STDIO" counts as remote.
  if (!v.is_string())
    return std::unexpected(json::JsonError::type(v, "a string"));
  return v.get_ref<const std::string&>() == "stdio" ? Transport::Stdio : Transport::Remote;
}

} // namespace

json::Result<Mcp> Mcp::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Mcp"));
  Mcp server;
  if (const json::Value* t = fields.get("transport")) {
    CORVANE_TRY(transport, read_transport(*t));
    server.transport = transport;
  }
  CORVANE_TRY(args, detail::present_or(fields, "args", std::vector<std::string>{}));
  CORVANE_TRY(env, detail::present_or(fields, "env", std::map<std::string, std::string>{}));
  CORVANE_TRY(reads, detail::present_or(fields, "reads", std::vector<std::string>{}));
  CORVANE_TRY(connects, detail::present_or(fields, "connects", std::vector<std::string>{}));
  CORVANE_TRY(name, fields.required<std::string>("name"));
  // The command is required whatever the transport, so a remote server without one does not read
  // either.
  CORVANE_TRY(command, fields.required<std::string>("command"));
  // Given the whole resource, because the tool permissions stand beside the server's own members;
  // `to_json` flattens them back to the same level.
  CORVANE_TRY(tools, ToolPermissions::from_json(v));
  server.name = std::move(name);
  server.command = std::move(command);
  server.args = std::move(args);
  server.env = std::move(env);
  server.reads = std::move(reads);
  server.connects = std::move(connects);
  server.tools = std::move(tools);
  return server;
}

json::Ordered Mcp::to_json() const {
  auto out = json::Writer{}
                 .field("name", name)
                 .field("transport", transport)
                 .field("command", command)
                 .field("args", args)
                 .field("env", env)
                 .field("reads", reads)
                 .field("connects", connects)
                 .done();
  tools.flatten_into(out);
  return out;
}

// All or nothing: the first name that is no variable name gives the error, and no partial list is
// returned. With "A" and "2B" in `env`, the error names "2B" and "A" is not handed out either.
std::expected<std::vector<std::pair<std::string, std::string>>, HarnessError>
Mcp::environment() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [variable, value] : env) {
    if (!is_variable_name(variable))
      return std::unexpected(HarnessError::not_started(name, variable));
    out.emplace_back(variable, value);
  }
  return out;
}

} // namespace corvane::harness
