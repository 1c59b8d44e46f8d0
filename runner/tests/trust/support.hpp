/*
 * Turns short JSON texts into the values the trust tests work on. Each builder sends its text
 * through parsed and then through the reader of its own type, so the tests use the same reading
 * code as the harness. The checks are EXPECTs, which record a failure and let the function go on,
 * because gtest's ASSERT macros cannot be used in a function that returns a value.
 */
#pragma once

// Small builders shared by the trust tests: harness views from JSON text, and a rule reading
// that lets every remembered pattern stand.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "harness/agent.hpp"
#include "harness/hook_gate.hpp"
#include "harness/mcp.hpp"
#include "harness/remembered.hpp"
#include "json/json.hpp"

namespace corvane::trust::testing {

// Text that does not parse gives a null value after the failure is recorded, so the reader that
// called this still has something to work on.
inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// When the reading fails, the test is marked failed and gets a default gate instead of a
// dereferenced error.
inline harness::HookGate hook(std::string_view text) {
  auto gate = harness::HookGate::from_json(parsed(text));
  EXPECT_TRUE(gate) << text << ": " << (gate ? "" : gate.error().message());
  return gate ? *gate : harness::HookGate{};
}

inline harness::Mcp server(std::string_view text) {
  auto mcp = harness::Mcp::from_json(parsed(text));
  EXPECT_TRUE(mcp) << text << ": " << (mcp ? "" : mcp.error().message());
  return mcp ? *mcp : harness::Mcp{};
}

inline harness::agent::Agent agent(std::string_view text) {
  auto read = harness::agent::Agent::from_json(parsed(text));
  EXPECT_TRUE(read) << text;
  return read ? *read : harness::agent::Agent{};
}

// Says yes to each yes-or-no question, so reading a remembered rule with it is not held up by what
// its pattern covers.
class Permissive : public harness::RuleReading {
public:
  bool one_command(std::string_view) const override { return true; }
  std::optional<std::vector<std::string>>
  remembered_files(std::string_view pattern) const override {
    // The pattern stands as the one remembered file, unexpanded.
    return std::vector<std::string>{std::string(pattern)};
  }
  bool within(const std::optional<std::string>&, std::string_view) const override { return true; }
  std::string subject(const json::Value& input) const override {
    // An input of {"command":"ls"} gives ls; one without a command, or with a command that is not
    // a string, gives its whole compact JSON.
    auto command = input.find("command");
    return command != input.end() && command->is_string() ? command->get<std::string>()
                                                          : json::compact(input);
  }
  bool one_simple_command(const json::Value&) const override { return true; }
  bool allowed(const harness::Law&, engine::Engine, std::string_view,
               const json::Value&) const override {
    return true;
  }
};

// Goes through two steps, first the rule as told and then the remembered form checked with
// Permissive, so a failure message shows which step turned the text down.
inline harness::Remembered rule(std::string_view told_text) {
  auto told = harness::Told::from_json(parsed(told_text));
  EXPECT_TRUE(told) << told_text << ": " << (told ? "" : told.error().message());
  auto kept = harness::Remembered::try_from(*told, Permissive{});
  EXPECT_TRUE(kept) << told_text << ": " << (kept ? "" : kept.error().message());
  return *kept;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

} // namespace corvane::trust::testing
