#pragma once

// The grants in force: what the machine's owner approved on this machine (executables by pin,
// MCP servers with the tool settings they were approved with, project roots, Codex layers),
// and the stricter tool settings the machine keeps for those approvals.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "harness/hook_gate.hpp"
#include "harness/mcp.hpp"
#include "harness/tools.hpp"
#include "home/home.hpp"
#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "places/places.hpp"
#include "trust/error.hpp"
#include "trust/executable.hpp"
#include "json/json.hpp"

namespace corvane::trust::grants {

using Path = std::filesystem::path;
using harness::ToolPermissions;

// One thing the owner approved.
class Grant {
public:
  struct Admit {
    std::string pin;
    friend bool operator==(const Admit&, const Admit&) = default;
  };
  struct Server {
    std::string pin;
    ToolPermissions permissions;
    std::string approval; // 32 hex digits; empty in records written before approvals had ids
    friend bool operator==(const Server&, const Server&) = default;
  };
  struct Root {
    Path folder;
    friend bool operator==(const Root&, const Root&) = default;
  };
  struct Layer {
    Path folder;
    std::string digest;
    friend bool operator==(const Layer&, const Layer&) = default;
  };
  using Held = std::variant<Admit, Server, Root, Layer>;

  Grant(Held held) : held_(std::move(held)) {} // NOLINT

  // The grant that approves the executable: a server with its current tool settings and a
  // fresh approval id, anything else admitted by its pin.
  [[nodiscard]] static Grant of(const Executable& executable);

  // Members in any order; "kind" and each variant's fields required, "approval" optional.
  [[nodiscard]] static json::Result<Grant> from_json(const json::Value& v);
  // "kind", then the fields in declared order; an empty approval left out. Fails for a folder
  // that is not UTF-8.
  [[nodiscard]] json::Result<json::Ordered> to_json() const;
  // The bytes a record's seal signs: the compact form of `to_json`.
  [[nodiscard]] json::Result<std::string> payload() const;

  [[nodiscard]] const Held& held() const noexcept { return held_; }

  friend bool operator==(const Grant&, const Grant&) = default;

private:
  Held held_;
};

// One MCP server approval: the three fields of a server grant.
struct Approval {
  std::string pin;
  ToolPermissions permissions;
  std::string approval;

  // "<pin>:<approval id>", the name its narrowings are kept under.
  [[nodiscard]] std::string key() const { return pin + ":" + approval; }

  friend bool operator==(const Approval&, const Approval&) = default;
};

// A fresh approval id: a random version 4 UUID as 32 lower-case hex digits.
[[nodiscard]] std::string approval_id();

// A harness MCP server that may be served, with the ceilings of its approval.
struct Served {
  harness::Mcp server;
  std::vector<ToolPermissions> ceilings;

  // The server's own members, then a required "ceilings".
  [[nodiscard]] static json::Result<Served> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;

  friend bool operator==(const Served&, const Served&) = default;
};

// Narrowings under one key beyond this leave the approval out of force.
constexpr std::size_t narrowings_max = 32;
// The largest narrowed.json the runner reads.
constexpr std::size_t narrowed_file_max = 4 * 1024 * 1024;

// The stricter tool settings kept for approvals, by narrowing key in byte order.
class Narrowings {
public:
  using Map = std::map<std::string, std::vector<ToolPermissions>>;

  Narrowings() = default;
  explicit Narrowings(Map map) : map_(std::move(map)) {}

  // A missing file reads as empty; anything unreadable, over 4 MiB or not the file's JSON is
  // a Store error naming the path.
  [[nodiscard]] static std::expected<Narrowings, TrustError> read(const Path& path);
  // Compact JSON, written privately and atomically.
  [[nodiscard]] std::expected<void, TrustError> store(const Path& path) const;

  // Keeps the settings under the key unless something kept is already as strict everywhere;
  // drops what they are as strict as everywhere.
  void keep(const std::string& key, const ToolPermissions& settings);
  // Every narrowing of the other map kept into this one.
  [[nodiscard]] Narrowings joined(Narrowings other) &&;
  // The map for these approvals: keys of approvals out of force removed, then the new
  // narrowings kept.
  [[nodiscard]] static Narrowings
  with(Narrowings map, const std::vector<Approval>& approvals,
       const std::vector<std::pair<std::string, ToolPermissions>>& fresh);

  [[nodiscard]] const Map& map() const noexcept { return map_; }
  [[nodiscard]] const std::vector<ToolPermissions>* find(const std::string& key) const;
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }

  friend bool operator==(const Narrowings&, const Narrowings&) = default;

private:
  Map map_;
};

// Paths in byte order of their text.
struct ByBytes {
  bool operator()(const Path& a, const Path& b) const { return a.native() < b.native(); }
};

// The grants in force. Built whole from one load of the store; the empty value approves
// nothing.
struct Grants {
  std::set<std::string> admitted;
  std::vector<Approval> approvals; // in record order
  Narrowings narrowings;
  bool narrowings_unreadable = false;
  std::set<Path, ByBytes> roots;

  [[nodiscard]] static Grants of(const std::vector<Grant>& grants);

  [[nodiscard]] bool admits(const Executable& executable) const;
  // The executables that still wait for approval, in order.
  [[nodiscard]] std::vector<Executable> pending(const std::vector<Executable>& executables) const;
  // The pending executable the owner names by a typed pin or prefix of one of `last`.
  [[nodiscard]] std::expected<Executable, TrustError>
  chosen(const std::vector<Executable>& executables, std::string_view typed,
         const std::set<std::string>& last) const;
  // The folder's canonical path when it lies in a granted root.
  [[nodiscard]] std::optional<Path> rooted(const Path& folder) const;
  // The narrowing key of the approval in force for the server, and its ceilings.
  [[nodiscard]] std::optional<std::pair<std::string, std::vector<ToolPermissions>>>
  ceilings(const harness::Mcp& server) const;
  [[nodiscard]] std::vector<Served> servers(const std::vector<harness::Mcp>& entries) const;
  // The gates whose executables the grants admit: the only hooks that run here.
  [[nodiscard]] std::vector<harness::HookGate>
  hooks(const std::vector<harness::HookGate>& gates) const;
  // (narrowing key, the server's settings) for each approved server set stricter than its
  // ceilings somewhere.
  [[nodiscard]] std::vector<std::pair<std::string, ToolPermissions>>
  narrowing(const std::vector<harness::Mcp>& entries) const;
  // Takes out every stored root the root rules refuse now, and gives their refusals.
  [[nodiscard]] std::vector<TrustError> roots_held_apart(const places::Places& places,
                                                         const home::Home& home);
};

// A candidate root held apart while the root rules run.
struct Held {
  Path folder; // canonical
  std::optional<owner::unix::Identity> identity;
  std::vector<owner::unix::Identity> ancestry; // the folder's, then each ancestor's

  // Whether the place lies within the folder, by its real spelling or by an ancestor that is
  // the folder under another name.
  [[nodiscard]] bool within(const Path& place) const;
};

// One line of a mount table in the mountinfo form.
struct Mount {
  std::string device; // "major:minor"
  Path root;          // the folder of the device's file system that is mounted
  Path point;         // where it is mounted
};

// One mount for each line with at least five fields.
[[nodiscard]] std::vector<Mount> mounts_of(std::string_view text);
// A mount table field with its octal escapes undone.
[[nodiscard]] std::string unescaped(std::string_view field);

// Every spelling of the places no run may change, as far as this build names them: the
// user's engine folders, the tool and persistence folders, the runner's home and the folders
// of the running program and its application image.
[[nodiscard]] std::expected<std::vector<Path>, std::string> guarded(const places::Places& places,
                                                                    const home::Home& home);

// The folder's canonical path when it may be a project root; `mountinfo` is the mount table.
[[nodiscard]] std::expected<Path, TrustError> root_of(const Path& folder,
                                                      const places::Places& places,
                                                      const home::Home& home,
                                                      std::string_view mountinfo);
// The same over this process's mount table.
[[nodiscard]] std::expected<Path, TrustError>
root_of(const Path& folder, const places::Places& places, const home::Home& home);

// The narrowings this process has seen, kept beside narrowed.json so that a narrowing holds
// even when the file is lost or cannot be written.
class Kept {
public:
  // Reads the file, joins it with what is kept here and keeps the result for the approvals;
  // on a read failure what is kept here stays as it was.
  [[nodiscard]] std::expected<Narrowings, TrustError>
  narrowed_to(const Path& file, const std::vector<Approval>& approvals,
              const std::vector<std::pair<std::string, ToolPermissions>>& fresh);
  // The same under the write lock, then the result written to narrowed.json in the home.
  [[nodiscard]] std::expected<Narrowings, TrustError>
  narrow(const home::Home& home, const std::vector<Approval>& approvals,
         const std::vector<std::pair<std::string, ToolPermissions>>& fresh);

  // Held across every write of narrowed.json, before the lock of the kept copy.
  [[nodiscard]] std::mutex& write_lock() noexcept { return writing_; }

private:
  std::mutex writing_;
  std::mutex holding_;
  Narrowings held_;
};

// At most `limit` + 1 bytes of the file, opened without following a link or waiting on a pipe;
// none when it does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, owner::IoError>
read_bounded(const Path& path, std::size_t limit);

// "narrowed.json" in the home.
[[nodiscard]] Path narrowed_file(const home::Home& home);

// After a load of the grant store: the narrowings kept for its approvals put into the grants,
// or, when they cannot be read, no server approval held (and the reason logged).
void refreshed(const home::Home& home, Grants& grants, Kept& kept);

// When a harness comes into force: keeps the settings of servers set stricter than approved.
// Logs what it did; true when narrowings were written and the grants should be read again.
[[nodiscard]] bool ratchet(const home::Home& home, const Grants& grants,
                           const std::vector<harness::Mcp>& servers, Kept& kept, bool stopping);

} // namespace corvane::trust::grants
