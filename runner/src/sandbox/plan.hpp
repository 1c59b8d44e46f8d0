#pragma once

// What a launch reads of a box policy, behind one narrow face: the places and switches of a
// policy, its write-safety survey, and the runtime settings rendered from both. Built today from
// the runner's command policy; the full policy hands the same members over.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "json/json.hpp"

namespace corvane::sandbox::survey {
struct Survey;
}

namespace corvane::sandbox {

using Path = std::filesystem::path;

// A place a box may make before it runs.
struct Made {
  enum class Kind { Folder, File };
  Kind kind = Kind::Folder;
  Path path;
  bool operator==(const Made&) const = default;
};

// The members of a policy a launch reads.
struct Plan {
  Path folder;                    // the box's working folder
  std::vector<Path> writes;       // places the box may write
  std::vector<Made> made;         // places the box may make
  std::vector<Path> unchangeable; // places no run may change, even inside `writes`
  std::vector<Path> reads;        // places read inside a hidden one
  std::vector<Path> unreadable;   // places the box may not read
  std::vector<std::string> hosts; // hosts the box may reach
  std::vector<Path> sockets;      // unix sockets the box may connect to
  bool nesting = false;           // the boxed program may box its own tools
  bool resident = false;          // the box's record does not hold its quarantine
  int network = 0;                // 0: no own-engine filter
  // The box policy the plan was read from, with what the launch adds to it; none for the
  // runtime's own probes, whose settings the members above give.
  std::shared_ptr<Policy> policy;

  // The roots whose control files the quarantine watches.
  [[nodiscard]] std::vector<Path> power_roots() const { return writes; }
  // Whether the box may read `place`: not under a hidden place, unless under a read one at
  // least as deep.
  [[nodiscard]] bool reads_place(const Path& place) const;
};

[[nodiscard]] Plan plan_of(const Policy& policy);

// The write-safety survey of a plan: places it stood in for, wrote, and hands the quarantine as
// absent, and the reason the box may not start. A plan read from a box policy is surveyed whole:
// every written place for a way to a place no run may change.
struct Survey {
  std::vector<Path> absent;
  std::vector<Path> stood_in;
  std::vector<Path> written;
  std::optional<SandboxError> refusal;
  std::shared_ptr<survey::Survey> full; // the policy's survey, when the plan has a policy

  [[nodiscard]] static Survey of(const Plan& plan);
  // A folder the launch lets the box write as well ("{} has no spelling: {}" when it cannot be
  // spelled).
  [[nodiscard]] std::expected<void, SandboxError> wrote(const Path& place);
  void stand_in(const Path& place);
};

// The runtime's settings of a plan and its survey, keys sorted: the policy's own settings for its
// survey, or for a probe literal path lists.
[[nodiscard]] std::expected<json::Value, SandboxError> settings(const Plan& plan,
                                                                const Survey& survey);

// Whether `path` lies at or beneath `root`, component by component.
[[nodiscard]] bool beneath(const Path& path, const Path& root);

} // namespace corvane::sandbox
