#pragma once

// What a launch reads of a box policy, behind one narrow face: the places and switches of a
// policy, its write-safety survey, and the runtime settings rendered from both. Built today from
// the runner's command policy; the full policy hands the same members over.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "json/json.hpp"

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

  // The roots whose control files the quarantine watches.
  [[nodiscard]] std::vector<Path> power_roots() const { return writes; }
  // Whether the box may read `place`: not under a hidden place, unless under a read one at
  // least as deep.
  [[nodiscard]] bool reads_place(const Path& place) const;
};

[[nodiscard]] Plan plan_of(const Policy& policy);

// The write-safety survey of a plan: places it stood in for, wrote, and hands the quarantine as
// absent. It refuses nothing yet.
struct Survey {
  std::vector<Path> absent;
  std::vector<Path> stood_in;
  std::vector<Path> written;
  std::optional<SandboxError> refusal;

  [[nodiscard]] static Survey of(const Plan& plan);
  void wrote(const Path& place) { written.push_back(place); }
  void stand_in(const Path& place) { stood_in.push_back(place); }
};

// The runtime's settings of a plan and its survey: literal path lists, keys sorted.
[[nodiscard]] json::Value settings(const Plan& plan, const Survey& survey);

// Whether `path` lies at or beneath `root`, component by component.
[[nodiscard]] bool beneath(const Path& path, const Path& root);

} // namespace corvane::sandbox
