/*
 * Lets the harness ask about remembered rules through its own interface while the guard's shell,
 * path and law code gives the answers. The class holds no state of its own, so no call depends on
 * an earlier one.
 */
#pragma once

// Remembered rules read over the guard's own shell and path reading and its laws.

#include "harness/remembered.hpp"

namespace corvane::guard::laws {

class Reading final : public harness::RuleReading {
public:
  [[nodiscard]] bool one_command(std::string_view pattern) const override;
  [[nodiscard]] std::optional<std::vector<std::string>>
  remembered_files(std::string_view pattern) const override;
  // The rule's folder itself counts as within; a call without a folder does not.
  [[nodiscard]] bool within(const std::optional<std::string>& call_folder,
                            std::string_view rule_folder) const override;
  [[nodiscard]] std::string subject(const json::Value& input) const override;
  [[nodiscard]] bool one_simple_command(const json::Value& input) const override;
  [[nodiscard]] bool allowed(const harness::Law& law, engine::Engine engine, std::string_view tool,
                             const json::Value& input) const override;
};

} // namespace corvane::guard::laws
