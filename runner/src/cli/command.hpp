/*
 * Carries a command as plain values, with no parsing or running here. Each subcommand has its own
 * struct of options, and a variant holds exactly one of them, so options of two subcommands can't
 * be mixed. An optional member keeps "not given" apart from an empty or zero value, while the
 * other members start from a default. Equality is by value throughout, which lets two command
 * lines be compared whole.
 */
#pragma once

// The parsed command line: one `Command` and the global --home option.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/boxed.hpp"
#include "cli/desktop.hpp"
#include "engine/engine.hpp"
#include "home/home.hpp"
#include "moment/moment.hpp"
#include "text/words.hpp"

namespace corvane::cli {

using Path = std::filesystem::path;
using home::CredentialStore;

enum class GrantVerb : std::uint8_t { Admit, Revoke, Root, Unroot, Layer, Unlayer };

// The compiler doesn't tie this table to the enum: a verb added above without a row here still
// builds, but has no word.
inline constexpr text::Word<GrantVerb> grant_verbs[] = {
    {"admit", GrantVerb::Admit},   {"revoke", GrantVerb::Revoke}, {"root", GrantVerb::Root},
    {"unroot", GrantVerb::Unroot}, {"layer", GrantVerb::Layer},   {"unlayer", GrantVerb::Unlayer},
};
// The argument's value is ignored; its type alone picks this overload.
constexpr text::Words<GrantVerb> enum_words(GrantVerb) noexcept {
  return {grant_verbs};
}

struct Command {
  struct Pair {
    std::optional<std::string> cloud;
    std::optional<std::string> name;
    std::optional<std::string> kind; // "device" or "server"
    CredentialStore store = CredentialStore::Keychain;
    std::optional<std::string> expect_account;
    std::optional<Path> key_file;
    bool operator==(const Pair&) const = default;
  };
  struct KeySave {
    std::optional<Path> file;
    bool operator==(const KeySave&) const = default;
  };
  struct Daemon {
    // None doesn't mean no sandbox: `daemon_runtime` then tries CORVANE_SANDBOX and last the
    // runtime installed for every user. A path given here wins even when it is empty.
    std::optional<Path> sandbox;
    std::optional<std::uint16_t> health;
    bool operator==(const Daemon&) const = default;
  };
  enum class ServiceAction : std::uint8_t { UserUnit, SystemUnit, Install, Remove };
  struct Service {
    ServiceAction action = ServiceAction::UserUnit;
    bool operator==(const Service&) const = default;
  };
  struct Status {
    bool json = false;
    bool operator==(const Status&) const = default;
  };
  struct Doctor {
    bool json = false;
    bool operator==(const Doctor&) const = default;
  };
  struct Uninstall {
    bool purge = false;
    bool operator==(const Uninstall&) const = default;
  };
  struct Hook {
    moment::Moment moment = moment::Moment::Other;
    engine::Engine engine = engine::Engine::ClaudeCode;
    bool guarded = false;
    bool operator==(const Hook&) const = default;
  };
  struct Mcp {
    engine::Engine engine = engine::Engine::ClaudeCode;
    bool operator==(const Mcp&) const = default;
  };
  struct Package {
    std::optional<Path> harness;
    // Compared in order and with duplicates, so {a, b} and {b, a} make unequal commands.
    std::vector<Path> registered;
    bool operator==(const Package&) const = default;
  };
  struct Detect {
    // Without a folder, `detection` reports `codex` as null.
    std::optional<Path> folder;
    bool operator==(const Detect&) const = default;
  };
  struct Unpair {
    bool operator==(const Unpair&) const = default;
  };
  struct Approve {
    std::optional<std::string> pin;
    std::optional<Path> layer;
    bool operator==(const Approve&) const = default;
  };
  enum class RootsOperation : std::uint8_t { Add, Remove, List };
  struct Roots {
    RootsOperation operation = RootsOperation::List;
    // Not optional, so an empty path can't tell "not given" from "given empty"; read `operation`
    // first.
    Path folder; // for add and remove
    bool operator==(const Roots&) const = default;
  };
  struct Grant {
    GrantVerb verb = GrantVerb::Admit;
    std::string subject;
    bool operator==(const Grant&) const = default;
  };
  struct Update {
    bool operator==(const Update&) const = default;
  };
  struct Box {
    boxed::Boxing boxing;
    bool operator==(const Box&) const = default;
  };
  // `desktop::host` and `desktop::ask` take no home and resolve the default one, so a --home value
  // has no way into them.
  struct Desktop {
    std::optional<desktop::Asked> asked; // none for `desktop host`
    bool operator==(const Desktop&) const = default;
  };

  using Variant =
      std::variant<Pair, KeySave, Daemon, Service, Status, Doctor, Uninstall, Hook, Mcp, Package,
                   Detect, Unpair, Approve, Roots, Grant, Update, Box, Desktop>;
  // The first alternative is the default, so a `Command{}` is a `Pair` with the keychain store;
  // reordering the list changes that.
  Variant value;

  // Compares the alternative first, then its members: `Status{false}` and `Doctor{false}` differ.
  // An alternative without its own `==` would leave this one deleted.
  bool operator==(const Command&) const = default;
};

// A command line read whole: the command and the global --home option.
struct Invocation {
  Command command;
  std::optional<std::filesystem::path> home;
};

} // namespace corvane::cli
