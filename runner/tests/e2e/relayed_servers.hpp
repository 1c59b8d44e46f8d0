#pragma once

// The account's MCP servers as the end-to-end tests run them: the pinned sandbox runtime, the
// servers' npm packages laid where a box reads them, and the servers as the cloud's harness
// names them with their approvals sealed in `grants.json`.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/mcp.hpp"
#include "harness/tools.hpp"
#include "home/home.hpp"
#include "sealing.hpp"
#include "trust/executable.hpp"
#include "trust/grants.hpp"
#include "trust/store.hpp"
#include "json/json.hpp"

namespace corvane::e2e {

inline const std::filesystem::path tests_folder = CORVANE_TEST_DATA;
inline const std::filesystem::path npm_folder = tests_folder / "engines/node_modules";

// The sandbox runtime the daemon is started with.
inline std::filesystem::path sandbox_runtime() {
  return tests_folder /
         "../../../third_party/node_modules/@anthropic-ai/sandbox-runtime/dist/cli.js";
}

inline std::filesystem::path server_script(const std::filesystem::path& modules,
                                           const std::string& name) {
  return modules / "@modelcontextprotocol" / name / "dist/index.js";
}

// The servers' packages, without the engines', laid into `to`: a box shows the working folder
// but hides the home and /tmp, where a checkout of the tests may lie.
inline void laid_servers(const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::directory_iterator(npm_folder)) {
    const auto name = entry.path().filename().string();
    if (name == "@anthropic-ai" || name == "@openai" || name == ".bin")
      continue;
    std::filesystem::copy(entry.path(), to / name,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks);
  }
}

// One server of the account, run by node: its settings as the cloud sends them, and the tools
// its approval on this machine holds Off beyond them.
struct AccountServer {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  json::Value tools;
  std::vector<std::string> held_off;
};

// Seals the servers' approvals into the home's `grants.json` and gives the harness resources
// that name them.
inline json::Value approved(const home::Home& home, const std::vector<AccountServer>& servers) {
  json::Value resources = json::Value::array();
  trust::store::SealedFile grants;
  for (const auto& entry : servers) {
    json::Value env = json::Value::array();
    for (const auto& [key, value] : entry.env)
      env.push_back({{"type", "plain"}, {"key", key}, {"value", value}});
    json::Value spec = entry.tools;
    spec["place"] = {{"type", "machine"}, {"command", "node"}, {"args", entry.args}, {"env", env}};
    resources.push_back({{"resourceId", "rsc_" + entry.name},
                         {"name", entry.name},
                         {"kind", "mcp-server"},
                         {"spec", spec}});
    harness::Mcp server;
    server.name = entry.name;
    server.command = "node";
    server.args = entry.args;
    server.env = entry.env;
    auto tools = harness::ToolPermissions::from_json(entry.tools);
    if (!tools)
      throw std::runtime_error(tools.error().message());
    server.tools = *tools;
    for (const auto& tool : entry.held_off)
      server.tools.tools.push_back({tool, harness::Permission::Off});
    grants.records.push_back(
        testing::sealed_record(home.path(), trust::grants::Grant::of(trust::Executable(server)),
                               grants.records.size() + 1));
  }
  // A record counts only up to the file's epoch.
  grants.epoch = grants.records.size();
  std::ofstream(home.path() / "grants.json") << *grants.text();
  return resources;
}

} // namespace corvane::e2e
