#pragma once

// Permissions of an MCP server's tools: from the harness's settings and the tools' hints,
// capped by the settings approved on this machine, and the refusals of a tool not called.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness/tools.hpp"

namespace corvane::guard::tools {

using harness::Permission;
using harness::ToolPermissions;

struct Hints {
  bool read_only = false;
  bool destructive = true;
  bool open_world = true;

  // The eight combinations, bit 0 read-only, bit 1 destructive, bit 2 open-world.
  [[nodiscard]] static std::array<Hints, 8> every();

  friend bool operator==(const Hints&, const Hints&) = default;
};

// The hints each tool of a session declared, for at most `limit` names.
class Sighted {
public:
  static constexpr std::size_t limit = 4096;

  void saw(const std::string& tool, Hints hints);
  [[nodiscard]] std::optional<Hints> hints(const std::string& tool) const;

private:
  std::map<std::string, Hints, std::less<>> seen_;
};

[[nodiscard]] Permission permission_of(const ToolPermissions& settings, std::string_view tool,
                                       Hints hints);
[[nodiscard]] Permission ceiling(std::span<const ToolPermissions> approved, std::string_view tool,
                                 Hints hints, Permission start);
[[nodiscard]] Permission permission_within(const ToolPermissions& settings,
                                           std::span<const ToolPermissions> approved,
                                           std::string_view tool, Hints hints);
[[nodiscard]] bool loosens(const ToolPermissions& settings,
                           std::span<const ToolPermissions> approved);
[[nodiscard]] bool tightens(const ToolPermissions& settings,
                            std::span<const ToolPermissions> approved);
[[nodiscard]] std::vector<std::string> anywhere(const ToolPermissions& settings,
                                                std::span<const ToolPermissions> approved);
[[nodiscard]] std::string off_refusal(std::string_view server, std::string_view tool,
                                      Permission own);
[[nodiscard]] std::string no_longer_approved(std::string_view server, std::string_view tool);

} // namespace corvane::guard::tools
