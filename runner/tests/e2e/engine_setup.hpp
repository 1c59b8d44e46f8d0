#pragma once

// What the engine tests give the engines from npm: Codex's configuration for the fake model
// API, and the tool results Claude Code handed the fake model.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "json/json.hpp"

namespace corvane::e2e {

// Codex's config.toml for the fake model API listening at `address`, with nothing of its own
// reaching out; a [hooks.state] table may follow it.
inline std::string codex_config(std::string_view address) {
  return fmt::format(R"(model = "gpt-5.5"
model_provider = "fake"
[model_providers.fake]
name = "Fake local"
base_url = "http://{}/v1"
env_key = "FAKE_API_KEY"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0
[analytics]
enabled = false
[features]
plugins = false
remote_plugin = false
apps = false
daemon_auto_start = false
daemon_updates = false
in_app_updates = false
)",
                     address);
}

// What `codex app-server` lists of the hooks of the folder `root`/proj, its answer lines in
// `root`/logs/list.out, with its own errors in list.err beside; none when it did not end well.
// Its input stays open until the hooks are listed (at most 30 s), then the server ends.
inline std::optional<std::string> codex_hooks_listed(const std::filesystem::path& root,
                                                     const std::vector<std::string>& env) {
  std::ofstream(root / "list.jsonl")
      << R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"t","version":"1"}}})"
         "\n"
      << R"({"method":"initialized"})"
         "\n"
      << fmt::format(R"({{"id":2,"method":"hooks/list","params":{{"cwds":["{}"]}}}})",
                     (root / "proj").string())
      << "\n";
  const auto listed_file = root / "logs/list.out";
  Program lister({"/bin/sh", "-c",
                  fmt::format("(cat {0}; i=0; while ! grep -q '\"id\":2' {1} 2>/dev/null && "
                              "[ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done) | codex "
                              "app-server > {1}",
                              (root / "list.jsonl").string(), listed_file.string())},
                 env, root / "logs/list.err");
  if (lister.exited(40s) != 0)
    return std::nullopt;
  return slurp(listed_file);
}

// The texts of the tool results of the request that carried the most of them: the engine also
// asks the model things of its own, beside the conversation.
inline std::vector<std::string> most_tool_results(const std::filesystem::path& requests) {
  std::ifstream in(requests);
  std::vector<std::string> most;
  for (std::string line; std::getline(in, line);) {
    if (line.empty())
      continue;
    std::vector<std::string> out;
    const json::Value request = json::parse(line).value();
    for (const auto& message : request["body"]["messages"]) {
      if (!message["content"].is_array())
        continue;
      for (const auto& block : message["content"])
        if (block.value("type", "") == "tool_result")
          out.push_back(json::compact(block["content"]));
    }
    if (out.size() >= most.size())
      most = std::move(out);
  }
  return most;
}

} // namespace corvane::e2e
