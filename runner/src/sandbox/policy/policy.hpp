#pragma once

// What one box may read, write, create and reach, and the survey's instructions for it; the
// builders of the policies of every kind of box and the runtime settings a policy renders to.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "sandbox/ground/ground.hpp"
#include "sandbox/policy/asked.hpp"
#include "sandbox/policy/error.hpp"
#include "sandbox/policy/names.hpp"
#include "sandbox/work.hpp"
#include "json/json.hpp"

namespace corvane::home {
class Home;
}
namespace corvane::places {
struct Places;
}
namespace corvane::sandbox::survey {
struct Survey;
}

namespace corvane::sandbox::policy {

struct Plan;

// An engine's own folder and those of its account and state places that lie in it.
struct Own {
  Path folder;
  std::vector<Path> inside;
  bool operator==(const Own&) const = default;
};
// A written folder in which the box may create names.
struct Power {
  Path folder;
  bool operator==(const Power&) const = default;
};
// A guarded place holding some of an engine's account files, which stay writable.
struct Besides {
  Path place;
  std::vector<Path> names;
  bool operator==(const Besides&) const = default;
};
// A place no run may read.
struct Secret {
  Path root;
  Path homes;
  std::vector<Path> transcripts;
  bool operator==(const Secret&) const = default;
};
using Scan = std::variant<Own, Power, Besides, Secret>;

} // namespace corvane::sandbox::policy

namespace corvane::sandbox {

struct Policy {
  std::vector<policy::Path> writes;
  std::vector<policy::Made> made;
  std::vector<policy::Path> guarded;
  std::vector<policy::Path> unreadable;
  std::vector<policy::Path> readable;
  std::vector<policy::Scan> scans;
  std::vector<std::string> hosts;
  policy::Path socket;
  std::vector<policy::Path> sockets;
  bool nested = false;
  bool resident = false;
  std::uint8_t network_mode = 0;
  std::vector<policy::Path> pinned;
  // What the box is started for, kept in its record.
  std::optional<Work> work = std::nullopt;
  // Whether the program gets only the common variables of the runner's environment (and its
  // own): an MCP server from the account's harness reads none of the user's other variables.
  bool common_environment = false;

  bool operator==(const Policy&) const = default;

  // A command the runner runs in `folder`: it writes that folder alone.
  [[nodiscard]] static std::expected<Policy, policy::PolicyError>
  for_command(const policy::Path& folder, const places::Places& places, const home::Home& home);
  [[nodiscard]] static std::expected<Policy, policy::PolicyError>
  commanded(const policy::Path& folder, const policy::Plan& plan);
  // An engine turn in `folder`, with the session's private engine home when given.
  [[nodiscard]] static std::expected<Policy, policy::PolicyError>
  for_run(engine::Engine engine, const policy::Path& folder, const places::Places& places,
          const home::Home& home, const policy::SessionPlaces* session = nullptr);
  // The policy with nothing written in `folder`, which it reads.
  [[nodiscard]] static Policy reading_only(Policy policy, const policy::Path& folder,
                                           const places::Places& places, const home::Home& home);
  // The policy showing `shown` read-only as well: each place that may be shown without showing
  // what the box must not read, and that holds no written place.
  [[nodiscard]] static Policy showing(Policy policy, std::span<const policy::Path> shown,
                                      const places::Places& places, const home::Home& home);
  // The policy reaching the host of an API endpoint as well.
  [[nodiscard]] static Policy admitting(Policy policy, const std::optional<std::string>& endpoint);

  // A boxed MCP server's command policy, widened by its data files and sockets, handing the
  // server the common variables only.
  [[nodiscard]] static std::expected<Policy, policy::PolicyError>
  reaching_into(Policy policy, std::span<const std::string> reads,
                std::span<const std::string> connects, const places::Places& places,
                const home::Home& home);
  // The runner's own boxed command (the `box` command, the file host).
  [[nodiscard]] static std::expected<Policy, policy::PolicyError>
  for_corvane(const policy::Asked& asked, const places::Places& places, const home::Home& home);
  [[nodiscard]] static std::expected<Policy, policy::PolicyError>
  writing(Policy policy, std::span<const policy::Path> folders, const places::Places& places,
          const home::Home& home);
  [[nodiscard]] static std::expected<Policy, policy::PolicyError>
  reaching(Policy policy, std::span<const std::string> hosts);
  [[nodiscard]] static std::expected<Policy, policy::PolicyError>
  narrowed(Policy policy, std::span<const policy::Path> kept, std::span<const policy::Path> hidden,
           const places::Places& places, const home::Home& home);

  // Whether the box may read the path: the deepest rule wins, a readable one on a tie.
  [[nodiscard]] bool reads(const policy::Path& path) const;
  // The folders of the `Power` scans, in scan order.
  [[nodiscard]] std::vector<policy::Path> power_roots() const;
  // The sandbox runtime's settings for this policy and its survey; a place that is not UTF-8
  // cannot be named there, so the box cannot be planned.
  [[nodiscard]] std::expected<json::Value, policy::PolicyError>
  settings(const survey::Survey& survey) const;
};

} // namespace corvane::sandbox

namespace corvane::sandbox::policy {
using sandbox::Policy;

// The known sockets and socket folders that exist now, through which a program acts as the user
// outside any box (the session bus, systemd, container engines, gpg and ssh agents, keyrings).
[[nodiscard]] std::vector<ground::Place> escape_places(const places::Places& places);
} // namespace corvane::sandbox::policy
