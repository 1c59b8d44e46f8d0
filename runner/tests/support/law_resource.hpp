#pragma once

// The account laws and gates the daemon's tests put in force: a law of kind "law" over
// `Bash(rm *)` as the cloud sends it, and the laws in force of a harness whose named gates are
// admitted.

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/in_force.hpp"
#include "harness/harness.hpp"
#include "moment/moment.hpp"
#include "trust/executable.hpp"
#include "trust/grants.hpp"
#include "json/json.hpp"

namespace corvane::testing {

// The guardrail that fails a command holding "rm -rf".
inline json::Value rm_denylist() {
  return {{"kind", "guardrail"},
          {"name", "check"},
          {"check", "denylist"},
          {"config", {{"words", {"rm -rf"}}}},
          {"timeoutS", 5}};
}

// A law on before-tool that matches `Bash(rm *)` of `tool_kind` (none: any), judged by `rule`,
// with one case that wipes the root.
inline json::Value law_resource(std::string id, std::string message, json::Value rule,
                                std::string enforcement = "block",
                                json::Value tool_kind = nullptr) {
  return {{"kind", "law"},
          {"resourceId", std::move(id)},
          {"spec",
           {{"layer", "you"},
            {"events", {"before-tool"}},
            {"enforcement", std::move(enforcement)},
            {"message", std::move(message)},
            {"match",
             {{"toolKind", std::move(tool_kind)},
              {"pattern", "Bash(rm *)"},
              {"conditions", json::Value::array()}}},
            {"rule", std::move(rule)},
            {"runtime", nullptr},
            {"learnedFrom", nullptr},
            {"cases",
             {{{"toolKind", "run"},
               {"subject", "rm -rf /"},
               {"path", nullptr},
               {"expect", "failed"},
               {"note", "wipes"}}}}}}};
}

// The laws in force of a harness of `resources`, with grants admitting the gates named.
inline daemon::in_force::InForce gates_in_force(std::vector<json::Value> resources,
                                                const std::set<std::string>& admitted) {
  auto harness = harness::Harness::admit(std::move(resources));
  std::vector<trust::grants::Grant> grants;
  for (auto moment : moment::all_moments)
    for (const auto& gate : harness.hooks(moment))
      if (admitted.contains(gate.id))
        grants.push_back(trust::grants::Grant::of(trust::Executable(gate)));
  return daemon::in_force::InForce::made(
      std::move(harness),
      std::make_shared<const trust::grants::Grants>(trust::grants::Grants::of(grants)));
}

} // namespace corvane::testing
