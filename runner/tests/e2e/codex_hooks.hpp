#pragma once

// The hooks Codex finds for a folder, as its app server lists them, so a test can trust them as
// their owner would in `config.toml`.

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "json/json.hpp"

namespace corvane::e2e {

// A listed hook: its key and its current hash.
using ListedHook = std::pair<std::string, std::string>;

// The hooks in the app server's answer to request 2, a `hooks/list`.
inline std::vector<ListedHook> listed_hooks(const std::string& out) {
  std::vector<ListedHook> hooks;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line);
    if (!value || value->value("id", 0) != 2)
      continue;
    for (const auto& data : (*value)["result"]["data"])
      for (const auto& hook : data["hooks"])
        hooks.emplace_back(hook["key"].get<std::string>(), hook["currentHash"].get<std::string>());
  }
  return hooks;
}

// Asks `codex app-server`, run with `env` (its CODEX_HOME and search path) after `prefix`, for the
// hooks of `folder`; its files go to `scratch`. Its input stays open until the hooks are listed
// (at most 30 s), then the server ends. Empty when it lists none.
inline std::vector<ListedHook> codex_hooks(const fs::path& scratch, const fs::path& folder,
                                           const std::vector<std::string>& env,
                                           const std::vector<std::string>& prefix = {}) {
  const auto asked = scratch / "list.jsonl";
  const auto listed = scratch / "list.out";
  // The last listing's answer must be gone before the input side looks for this one's: the
  // shell truncates the file only as it starts the server, maybe after the first look.
  fs::remove(listed);
  std::ofstream(asked)
      << R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"t","version":"1"}}})"
         "\n"
      << R"({"method":"initialized"})"
         "\n"
      << fmt::format(R"({{"id":2,"method":"hooks/list","params":{{"cwds":["{}"]}}}})",
                     folder.string())
      << "\n";
  std::vector<std::string> words = prefix;
  words.insert(words.end(),
               {"/bin/sh", "-c",
                fmt::format("(cat {0}; i=0; while ! grep -q '\"id\":2' {1} 2>/dev/null && "
                            "[ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done) | codex "
                            "app-server > {1}",
                            asked.string(), listed.string())});
  Program lister(words, env, scratch / "list.err");
  if (lister.exited(40s) != 0)
    return {};
  return listed_hooks(slurp(listed));
}

// The `[hooks.state]` table trusting `hooks`.
inline std::string trusting(const std::vector<ListedHook>& hooks) {
  std::string out = "[hooks.state]\n";
  for (const auto& [key, hash] : hooks)
    out += fmt::format("\"{}\" = {{ trusted_hash = \"{}\" }}\n", key, hash);
  return out;
}

} // namespace corvane::e2e
