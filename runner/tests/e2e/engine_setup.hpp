#pragma once

// What the engine tests give the engines from npm: Codex's configuration for the fake model
// API and the hooks it lists, and the tool results Claude Code handed the fake model.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "codex_hooks.hpp"
#include "daemon_run.hpp"
#include "json/json.hpp"

namespace corvane::e2e {

// Makes `folder` a git repository of its own, as a developer's project is. Claude Code reads a
// project's local settings at the top of the repository that holds it: a project folder inside
// someone else's work tree (a scratch folder under a checkout) would lose its registration.
inline bool own_repository(const std::filesystem::path& folder) {
  return std::system(fmt::format("git init -q '{}'", folder.string()).c_str()) == 0;
}

// Copies `from` to `to`, links as links, making the folders above `to`: a road copies what
// its boxes run below its own folders, so it runs wherever the checkout lies.
inline void copied(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks);
}

// Codex's config.toml for the fake model API listening at `address`, with nothing of its own
// reaching out; a [hooks.state] table may follow it. The key is read from FAKE_API_KEY unless
// `key_from_environment` is false, where Codex takes the one its home keeps.
inline std::string codex_config(std::string_view address, bool key_from_environment = true) {
  return fmt::format(R"(model = "gpt-5.5"
model_provider = "fake"
[model_providers.fake]
name = "Fake local"
base_url = "http://{}/v1"
{}wire_api = "responses"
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
                     address, key_from_environment ? "env_key = \"FAKE_API_KEY\"\n" : "");
}

// Claude Code's settings.json for the fake model API at `base_url`, with nothing of its own
// reaching out and no retry hiding a failed request.
inline json::Value claude_settings(const std::string& base_url) {
  return {{"env",
           {{"ANTHROPIC_API_KEY", "sk-ant-dummy"},
            {"ANTHROPIC_BASE_URL", base_url},
            {"DISABLE_TELEMETRY", "1"},
            {"DISABLE_AUTOUPDATER", "1"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"DISABLE_ERROR_REPORTING", "1"},
            {"CLAUDE_CODE_MAX_RETRIES", "0"}}}};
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
