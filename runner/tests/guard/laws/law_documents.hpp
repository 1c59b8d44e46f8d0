#pragma once

// Law documents and law calls as the tests and benchmarks of the law runtime build them.

#include <string>

#include "json/json.hpp"

namespace corvane::test {

// A readable law document: a block law on before-tool with one failing case, guarded by
// `rule`, matching `match`.
inline json::Value law_document(json::Value rule, json::Value match = nullptr) {
  if (match.is_null())
    match = {{"toolKind", nullptr}, {"pattern", nullptr}, {"conditions", json::Value::array()}};
  return {{"layer", "you"},
          {"events", {"before-tool"}},
          {"enforcement", "block"},
          {"message", "No."},
          {"match", match},
          {"rule", rule},
          {"runtime", rule.value("kind", "") == "code" ? json::Value("runner") : json::Value()},
          {"learnedFrom", nullptr},
          {"cases",
           {{{"toolKind", "run"},
             {"subject", "rm -rf /"},
             {"path", nullptr},
             {"expect", "failed"},
             {"note", "wipes the disk"}}}}};
}

inline json::Value guardrail(std::string check, json::Value config) {
  return {{"kind", "guardrail"},
          {"name", "check"},
          {"check", std::move(check)},
          {"config", std::move(config)},
          {"timeoutS", 5}};
}

// A law call as the runner writes one.
inline json::Value law_call(std::string subject, std::string tool = "Bash",
                            json::Value tool_kind = "run", json::Value path = nullptr,
                            json::Value prompt = nullptr) {
  json::Ordered call = json::Ordered::object();
  call["path"] = path;
  call["prompt"] = prompt;
  call["subject"] = subject;
  call["tool"] = tool;
  call["toolKind"] = tool_kind;
  return json::parse(json::compact(call)).value();
}

inline json::Value match(json::Value tool_kind, json::Value pattern,
                         json::Value conditions = json::Value::array()) {
  return {{"toolKind", std::move(tool_kind)},
          {"pattern", std::move(pattern)},
          {"conditions", std::move(conditions)}};
}

inline json::Value condition(std::string field, std::string op, std::string value) {
  return {{"field", field}, {"op", op}, {"value", value}};
}

} // namespace corvane::test
