#pragma once

// The quarantine of control files and the box ledger. Before a box runs, the control files
// under the roots it may write (a repository's HEAD and hooks, shell start-up files, editor and
// engine settings, hook-manager files, nested repositories) are remembered by identity; after it
// ends, whatever it made or replaced there is renamed aside in its own folder, so nothing it
// planted takes effect. The ledger keeps one record per box in `<home>/boxes`, naming the runner
// that owns it, the box's leader and processes and its snapshot, so a box is ended and settled
// by whoever is still there: its runner, an overlapping box, or the next start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "home/home.hpp"
#include "owner/unix.hpp"
#include "process/process.hpp"
#include "sandbox/plan.hpp"
#include "sandbox/policy/names.hpp"
#include "sandbox/work.hpp"
#include "json/json.hpp"

namespace corvane::sandbox::quarantine {

using Path = std::filesystem::path;

// Lists a folder: its entries' paths, or none when the path is no folder opened without
// following a link.
using Lister = std::function<std::optional<std::vector<Path>>(const Path&)>;

// The runner's lister.
[[nodiscard]] std::optional<std::vector<Path>> entries(const Path& folder);

// Names compared as the box policies compare them, the protected names and repositories.
using policy::is_protected;
using policy::is_repository;
using policy::same_name;

struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const Identity&) const = default;
  [[nodiscard]] static std::optional<Identity> of(const Path& path); // links not followed
};

// A place laid for a box, removed after it only while still exactly as laid.
struct StandIn {
  Path root;
  Path path;
  Identity identity;
  bool folder = false;
  bool operator==(const StandIn&) const = default;
};

// One control file after a sweep: where it lies now, or why it could not be moved.
struct Held {
  Path path;
  std::variant<Path, std::string> outcome; // held_as, or failure
  bool operator==(const Held&) const = default;
};

enum class Judged { Kept, Made, Gone };

// The path with its name followed by ".corvane-held-" and 32 fresh hex digits.
[[nodiscard]] Path held_name(const Path& path);
// The control paths under a root (the root first when it is a repository).
[[nodiscard]] std::vector<Path> controls(const Path& root, const Lister& list);
// The identities to remember of a control: itself and, for ".claude" and ".codex", its entries.
[[nodiscard]] std::vector<std::pair<Path, Identity>> known(const Path& control, const Lister& list);
// Moves HEAD aside and clears the execute bits of the hooks; the held HEAD, if there was one.
[[nodiscard]] std::expected<std::optional<Path>, owner::IoError> disarmed(const Path& repository,
                                                                          const Lister& list);

using Paths = std::set<Path>;

struct Quarantine {
  Paths roots;
  std::map<Path, Identity> before;
  Paths absent;
  std::vector<StandIn> standing;
  Paths mounts;

  bool operator==(const Quarantine&) const = default;

  [[nodiscard]] static Quarantine of(const Plan& plan, const Survey& survey, const Lister& list);
  [[nodiscard]] Judged kept(const Path& path) const;
  // `laid` names the places another box's runtime stands on when the sweep reaches them.
  [[nodiscard]] std::vector<Held>
  swept_around(const Lister& list, const Paths& mounts,
               const std::function<bool(const Path&)>& laid = {}) const;
  [[nodiscard]] std::vector<Path> layer_planted(const Path& folder, const Lister& list) const;
  [[nodiscard]] bool overlaps(const Quarantine& other) const;
  [[nodiscard]] Quarantine merged(const Quarantine& other) const;
  [[nodiscard]] Paths mount_points() const;
  [[nodiscard]] std::vector<Held> settled(const Lister& list) const;

  [[nodiscard]] json::Ordered to_json() const;
  [[nodiscard]] static json::Result<Quarantine> from_json(const json::Value& value);
};

// Moves paths aside around mount points that must stay.
struct Mounted {
  const Paths& mounts;
  const Lister& list;
  const std::function<bool(const Path&)>& laid;
  [[nodiscard]] std::vector<Held> held_around(const Path& path) const;
};

// One box record of the ledger.
struct Record {
  process::Life owner;
  std::optional<process::Life> boxed;
  std::vector<process::Life> members;
  bool holds = true;
  Quarantine quarantine;
  // What the box was started for; none in records of boxes started for nothing told later.
  std::optional<Work> work = std::nullopt;

  bool operator==(const Record&) const = default;

  // Ends the box the record names; whether nothing of it lives any more.
  [[nodiscard]] bool box_ended() const;

  [[nodiscard]] json::Ordered to_json() const;
  [[nodiscard]] static json::Result<Record> from_json(const json::Value& value);
};

// A record file, or why it cannot be read.
[[nodiscard]] std::expected<Record, std::string> read_record(const Path& path);

// What settling leaves for the owner to know.
struct LeftBehind {
  struct Unreadable {
    Path path;
    std::string error;
    bool operator==(const Unreadable&) const = default;
  };
  struct Unended {
    Path record;
    bool operator==(const Unended&) const = default;
  };
  // A box of a runner that is gone, ended and settled by a later one.
  struct Ended {
    Path record;
    std::optional<Work> work;
    bool operator==(const Ended&) const = default;
  };
  std::variant<Held, Unreadable, Unended, Ended> item;
  bool operator==(const LeftBehind&) const = default;

  // The item's line in the runner log.
  [[nodiscard]] std::string line() const;
};

[[nodiscard]] LeftBehind unread(const Path& path, std::string error);
// Appends the item's line to the runner log.
void reported(const home::Home& home, const LeftBehind& item);

// What a launch keeps of its record.
struct Joined {
  Path record;
  Quarantine snapshot;
};

class Joining;

// The ledger: `<home>/boxes` and its lock "held.lock".
class Ledger {
public:
  explicit Ledger(Path folder) : folder_(std::move(folder)) {}
  [[nodiscard]] const Path& folder() const noexcept { return folder_; }
  [[nodiscard]] Path lock_path() const { return folder_ / "held.lock"; }

  [[nodiscard]] std::expected<owner::unix::Lock, home::HomeError> locked() const;
  [[nodiscard]] std::expected<Joining, home::HomeError> joining() const;
  [[nodiscard]] static std::expected<void, home::HomeError> written(const Path& path,
                                                                    const Record& record);
  // Records the leader and members; whether the record names them all.
  [[nodiscard]] bool started(const Path& record, const process::Life& leader,
                             std::span<const process::Life> members) const;
  // Settles a box at its end.
  [[nodiscard]] std::vector<LeftBehind> left(const Joined& joined, const Lister& list,
                                             bool again) const;
  // Settles the records earlier runners left.
  [[nodiscard]] std::vector<LeftBehind> left_behind(const Lister& list) const;

  // The records of the folder, at most 4096, in listing order.
  [[nodiscard]] std::vector<std::pair<Path, std::expected<Record, std::string>>>
  records(const Lister& list) const;

private:
  enum class Outcome { Settled, HandedOn, Retained };
  Outcome ended(Quarantine& snapshot, const Path& record, const Lister& list,
                std::vector<LeftBehind>& items) const;
  static bool handed_on(const Quarantine& snapshot, std::vector<std::pair<Path, Record>>& running,
                        const Lister& list, std::vector<LeftBehind>& items);
  static void removed(std::span<const Path> paths, std::vector<LeftBehind>& items);

  Path folder_;
};

// The ledger with its lock held while a new box joins it.
class Joining {
public:
  Joining(Ledger ledger, owner::unix::Lock lock)
      : ledger_(std::move(ledger)), lock_(std::move(lock)) {}
  // Writes the new box's record and lets the lock go.
  // `stood_in` names the places the runtime keeps unchanged in the box's roots: the missing
  // ones get placeholders here, under the lock, which the record lists.
  [[nodiscard]] std::expected<Joined, home::HomeError>
  joined(const Plan& plan, const Survey& survey, const Lister& list, bool holds,
         std::span<const Path> stood_in = {}) &&;

private:
  Ledger ledger_;
  owner::unix::Lock lock_;
};

namespace unix {
// Lays an empty read-only placeholder for each place missing beneath one of the roots, at its
// first missing name: a folder (0700) where another of the places lies beneath that name, else
// a file (0444). Nothing is laid through a link or where a file stands on the way.
[[nodiscard]] std::vector<StandIn> laid(std::span<const Path> roots, std::span<const Path> places);
// Removes every placeholder still exactly as laid; one failure per placeholder that counts.
[[nodiscard]] std::vector<Held> cleared(std::span<const StandIn> standing);
} // namespace unix

} // namespace corvane::sandbox::quarantine
