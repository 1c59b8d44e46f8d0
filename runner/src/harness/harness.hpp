#pragma once

// The account's harness as the runner keeps it: an admitted, read-only list of JSON resources
// (laws, hooks, MCP servers, agents, skills, instructions), read through typed views.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/hook_gate.hpp"
#include "harness/label_rule.hpp"
#include "harness/mcp.hpp"
#include "harness/within.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::harness {

// The most resources one scope may hold, from the constants built into the program; 0 when
// they cannot be read, so that every tool is denied.
[[nodiscard]] std::uint64_t resources_max();

// Distinct workspace scopes a harness may hold; the account scope does not count.
constexpr std::size_t workspaces_max = 50;

// The counting scope of a resource: nothing for the account scope, else the compact JSON of
// its workspace's "id" (empty when there is none), so the string "7" and the number 7 differ.
[[nodiscard]] std::optional<std::string> scope_of(const json::Value& resource);

// The verdict that keeps a harness from being used: the resource at fault (empty when the
// fault is not one resource's) and the message every tool is denied with.
struct Standing {
  std::string resource;
  std::string message;

  friend bool operator==(const Standing&, const Standing&) = default;
};

class Harness {
public:
  // The empty harness.
  Harness() = default;

  // The harness of the admitted resources: every law, other resources only when they show
  // plainly, at most 50 workspaces and one resource over the per-scope limit. Never fails.
  [[nodiscard]] static Harness admit(std::vector<json::Value> resources);
  // A harness that could not be read: it holds nothing, and its standing verdict denies every
  // tool until a good harness replaces it.
  [[nodiscard]] static Harness unusable(std::string reason);

  [[nodiscard]] const std::vector<json::Value>& resources() const noexcept { return resources_; }
  // Why the harness could not be read, for an unusable one.
  [[nodiscard]] const std::optional<std::string>& fault() const noexcept { return fault_; }

  // Nothing while the harness may be used.
  [[nodiscard]] std::optional<Standing> standing() const;

  // (workspace id, folder) for each workspace folder that binds nothing on this machine, in
  // resource and folder order, repeats included.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>>
  refused_folders(const std::filesystem::path& home) const;

  // The views of the resources of one kind, in resource order; a resource that does not read
  // as the view is left out.
  template <class View> [[nodiscard]] std::vector<View> of(std::string_view kind) const {
    std::vector<View> views;
    for (const auto& resource : resources_) {
      if (!is_kind(resource, kind))
        continue;
      if (auto view = View::from_json(resource))
        views.push_back(std::move(*view));
    }
    return views;
  }

  // One sentence for each hook gate and MCP server that does not read and so is left out of
  // `hooks` and `stdio_servers`, in resource order; for the runner log, once per harness.
  [[nodiscard]] std::vector<std::string> left_out() const;

  // The hook gates of one moment, in resource order.
  [[nodiscard]] std::vector<HookGate> hooks(moment::Moment moment) const;
  // The MCP servers reached over stdio, the only ones the runner serves or starts.
  [[nodiscard]] std::vector<Mcp> stdio_servers() const;
  // The laws that show plainly and are not switched off ("on": false), in resource order.
  [[nodiscard]] std::vector<json::Value> readable_laws() const;

  // {"resources": [...]}.
  [[nodiscard]] json::Ordered to_json() const;

  friend bool operator==(const Harness&, const Harness&) = default;

private:
  [[nodiscard]] static bool is_kind(const json::Value& resource, std::string_view kind);

  std::vector<json::Value> resources_;
  std::optional<std::string> fault_;
};

// The cloud's number of a harness revision: read from a decimal string of 1 to 19 digits
// without a leading zero.
struct Revision {
  std::uint64_t number = 0;

  [[nodiscard]] static json::Result<Revision> from_json(const json::Value& v);
  [[nodiscard]] std::string text() const { return std::to_string(number); }

  friend auto operator<=>(const Revision&, const Revision&) = default;
};

} // namespace corvane::harness
