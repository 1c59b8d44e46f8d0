#pragma once

// The JSON contract of the two local sockets: what the relays, the gateway, the owner's
// commands and the desktop app send, and what the daemon answers. One compact JSON object per
// line; writers put members in the declared order, readers take them in any order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "moment/moment.hpp"
#include "trust/grants.hpp"
#include "json/json.hpp"

namespace corvane::local::protocol {

namespace detail {

// A variant alternative that has no members of its own.
template <class Self> struct Bare {
  [[nodiscard]] static json::Result<Self> from_fields(const json::Fields&) { return Self{}; }
  void fields(json::Writer&) const {}
  bool operator==(const Bare&) const = default;
};

// Reads a tagged union whose tag member `tag` may stand anywhere in the object. Each
// alternative names its tag with `word` and reads its members with `from_fields`.
template <class Variant>
[[nodiscard]] json::Result<Variant> read_tagged(const json::Value& v, std::string_view tag,
                                                std::string_view expected);

// Writes the tag first, then the alternative's members.
template <class Variant>
[[nodiscard]] json::Ordered write_tagged(const Variant& v, std::string_view tag);

} // namespace detail

// --- runner socket ---------------------------------------------------------------------------

// One engine hook call.
struct HookRequest {
  static constexpr std::string_view word = "hook";
  moment::Moment moment{};
  engine::Engine engine{};
  json::Value payload; // the engine's hook input; always written, `null` included

  [[nodiscard]] static json::Result<HookRequest> from_fields(const json::Fields& f);
  void fields(json::Writer& w) const;
  bool operator==(const HookRequest&) const = default;
};

// The engine's own name of the hook's event ("hook_event_name"), when its input gives one.
[[nodiscard]] std::optional<std::string> event_name(const json::Value& payload);

// A call of one of the cloud's tools that the gateway offers.
struct ToolCallRequest {
  static constexpr std::string_view word = "tool.call";
  std::string name;
  json::Value input;

  [[nodiscard]] static json::Result<ToolCallRequest> from_fields(const json::Fields& f);
  void fields(json::Writer& w) const;
  bool operator==(const ToolCallRequest&) const = default;
};

// Which MCP servers this gateway relays.
struct ServersRequest : detail::Bare<ServersRequest> {
  static constexpr std::string_view word = "servers";
};

// Start one relayed MCP server and carry its traffic on this connection.
struct ServeRequest {
  static constexpr std::string_view word = "serve";
  std::string server;

  [[nodiscard]] static json::Result<ServeRequest> from_fields(const json::Fields& f);
  void fields(json::Writer& w) const;
  bool operator==(const ServeRequest&) const = default;
};

// The only message a relay sends, tagged by "op". A relay outside a box adds a random "nonce",
// which the answer proves it heard under the runner's key (local/proof.hpp).
struct Request {
  std::variant<HookRequest, ToolCallRequest, ServersRequest, ServeRequest> op;
  std::optional<std::string> nonce = {};

  [[nodiscard]] static json::Result<Request> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const Request&) const = default;
};

enum class HookDecision : std::uint8_t { Allow, Deny, None };

inline constexpr text::Word<HookDecision> decision_words[] = {
    {"allow", HookDecision::Allow},
    {"deny", HookDecision::Deny},
    {"none", HookDecision::None},
};
constexpr text::Words<HookDecision> enum_words(HookDecision) noexcept {
  return {decision_words};
}

struct HookAnswer {
  HookDecision decision = HookDecision::None;
  std::optional<std::string> reason;  // shown to the engine or the user
  std::optional<std::string> context; // for the engine to add to its context

  // Allow with a copy of `reason` and no context.
  [[nodiscard]] static HookAnswer allow(std::string_view reason);

  [[nodiscard]] static json::Result<HookAnswer> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const HookAnswer&) const = default;
};

// The line the daemon writes to a hook relay every few seconds while the answer is still on its
// way, so a relay that hears nothing for long knows the daemon stopped. It is no HookAnswer (it
// lacks "decision"): a relay that does not know it reads it as an unusable answer and fails
// closed, never open.
inline constexpr std::string_view alive_line = "{\"alive\":true}\n";

struct ToolAnswer {
  json::Value result; // an MCP tool-call result object

  [[nodiscard]] static json::Result<ToolAnswer> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const ToolAnswer&) const = default;
};

// One relayed MCP server with the permission ceilings its approval sets on this machine.
using Served = trust::grants::Served;

struct ServersAnswer {
  std::vector<Served> servers;
  std::optional<std::string> runtime; // the sandbox runtime's path; always written, null when none
  bool boxed = false;                 // the gateway's session runs inside a box the daemon started

  [[nodiscard]] static json::Result<ServersAnswer> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const ServersAnswer&) const = default;
};

// The daemon accepts a serve request; from here on the connection carries the server's stream.
struct ServedAnswer {
  std::string served;

  [[nodiscard]] static json::Result<ServedAnswer> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const ServedAnswer&) const = default;
};

// Why a request line could not be read, or why a serve is refused.
struct RefusedAnswer {
  std::string error;

  [[nodiscard]] static json::Result<RefusedAnswer> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const RefusedAnswer&) const = default;
};

// The MCP tool result that reports an error:
// {"content":[{"text":message,"type":"text"}],"isError":true}.
[[nodiscard]] json::Value tool_error(std::string_view message);

// The lines of the records every hook call crosses, read and written without a JSON tree
// around them. They only accelerate: a line they decline goes the general way, through the
// record's `from_json` or `to_json`, which reads and writes the same records, fails with the
// same messages, and puts the same bytes on the wire.

// The record of the whole line, or none where the general reader must decide.
template <class T> [[nodiscard]] std::optional<T> read_line(std::string_view) {
  return std::nullopt;
}
template <> std::optional<Request> read_line<Request>(std::string_view line);
template <> std::optional<HookAnswer> read_line<HookAnswer>(std::string_view line);

// Appends the record's compact JSON and a line feed to `out`; false (with `out` partly
// written) where the general writer must write it.
template <class T> [[nodiscard]] bool line_written(const T&, std::string&) {
  return false;
}
template <> bool line_written<Request>(const Request& request, std::string& out);
template <> bool line_written<HookAnswer>(const HookAnswer& answer, std::string& out);

// --- grant socket ----------------------------------------------------------------------------

// Folders travel as JSON strings and must be valid UTF-8; a folder that is not cannot be sent.
using Folder = std::filesystem::path;

struct GrantRequest {
  struct Pending : detail::Bare<Pending> {
    static constexpr std::string_view word = "pending";
  };
  struct Approve {
    static constexpr std::string_view word = "approve";
    std::string pin; // as the owner typed it
    [[nodiscard]] static json::Result<Approve> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    bool operator==(const Approve&) const = default;
  };
  struct Decline {
    static constexpr std::string_view word = "decline";
    std::string pin;
    [[nodiscard]] static json::Result<Decline> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    bool operator==(const Decline&) const = default;
  };
  struct AddRoot {
    static constexpr std::string_view word = "addRoot";
    Folder folder;
    [[nodiscard]] static json::Result<AddRoot> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    bool operator==(const AddRoot&) const = default;
  };
  struct RemoveRoot {
    static constexpr std::string_view word = "removeRoot";
    Folder folder;
    [[nodiscard]] static json::Result<RemoveRoot> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    bool operator==(const RemoveRoot&) const = default;
  };
  struct Roots : detail::Bare<Roots> {
    static constexpr std::string_view word = "roots";
  };
  struct Trees : detail::Bare<Trees> {
    static constexpr std::string_view word = "trees";
  };
  struct ApproveLayer {
    static constexpr std::string_view word = "approveLayer";
    Folder folder;
    [[nodiscard]] static json::Result<ApproveLayer> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    bool operator==(const ApproveLayer&) const = default;
  };
  struct Stop : detail::Bare<Stop> {
    static constexpr std::string_view word = "stop";
  };
  struct StopWhenIdle : detail::Bare<StopWhenIdle> {
    static constexpr std::string_view word = "stopWhenIdle";
  };
  struct Status : detail::Bare<Status> {
    static constexpr std::string_view word = "status";
  };

  std::variant<Pending, Approve, Decline, AddRoot, RemoveRoot, Roots, Trees, ApproveLayer, Stop,
               StopWhenIdle, Status>
      op;

  [[nodiscard]] static json::Result<GrantRequest> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const GrantRequest&) const = default;
};

// The runner's status as `corvane status` shows it.
struct RunnerStatus {
  std::string machine;
  std::string version;
  bool connected = false;
  std::optional<std::uint64_t> last_heard_age; // whole seconds; absent when never heard
  std::uint64_t running = 0;
  std::vector<std::string> sessions; // ascending byte order, at most 32
  std::uint64_t approvals = 0;
  std::uint64_t roots = 0;
  bool draining = false;

  [[nodiscard]] static json::Result<RunnerStatus> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  [[nodiscard]] std::string debug() const;
  bool operator==(const RunnerStatus&) const = default;
};

// One work tree under the roots.
struct Tree {
  Folder path;
  std::string name;
  std::optional<std::string> branch; // none on a detached head
  bool main = false;
  bool made = false; // under the repository's .corvane/worktrees folder

  [[nodiscard]] static json::Result<Tree> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  [[nodiscard]] std::string debug() const;
  bool operator==(const Tree&) const = default;
};

// One pending approval.
struct Shown {
  std::string pin; // the full pin, 64 lowercase hex characters
  std::string text;

  [[nodiscard]] static json::Result<Shown> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  [[nodiscard]] std::string debug() const;
  bool operator==(const Shown&) const = default;
};

struct GrantAnswer {
  struct Pending {
    static constexpr std::string_view word = "pending";
    std::vector<Shown> items;
    [[nodiscard]] static json::Result<Pending> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    [[nodiscard]] std::string debug() const;
    bool operator==(const Pending&) const = default;
  };
  struct Granted {
    static constexpr std::string_view word = "granted";
    std::string text;
    [[nodiscard]] static json::Result<Granted> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    [[nodiscard]] std::string debug() const;
    bool operator==(const Granted&) const = default;
  };
  struct Declined {
    static constexpr std::string_view word = "declined";
    std::string text;
    [[nodiscard]] static json::Result<Declined> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    [[nodiscard]] std::string debug() const;
    bool operator==(const Declined&) const = default;
  };
  struct Removed {
    static constexpr std::string_view word = "removed";
    bool removed = false;
    [[nodiscard]] static json::Result<Removed> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    [[nodiscard]] std::string debug() const;
    bool operator==(const Removed&) const = default;
  };
  struct Roots {
    static constexpr std::string_view word = "roots";
    std::vector<Folder> roots;
    [[nodiscard]] static json::Result<Roots> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    [[nodiscard]] std::string debug() const;
    bool operator==(const Roots&) const = default;
  };
  struct Trees {
    static constexpr std::string_view word = "trees";
    std::string machine;
    std::vector<Tree> trees;
    [[nodiscard]] static json::Result<Trees> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    [[nodiscard]] std::string debug() const;
    bool operator==(const Trees&) const = default;
  };
  struct NeedsRoot {
    static constexpr std::string_view word = "needsRoot";
    std::string text;
    std::string command; // to run as root
    [[nodiscard]] static json::Result<NeedsRoot> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    [[nodiscard]] std::string debug() const;
    bool operator==(const NeedsRoot&) const = default;
  };
  struct Refused {
    static constexpr std::string_view word = "refused";
    std::string reason;
    [[nodiscard]] static json::Result<Refused> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    [[nodiscard]] std::string debug() const;
    bool operator==(const Refused&) const = default;
  };
  struct Stopping : detail::Bare<Stopping> {
    static constexpr std::string_view word = "stopping";
    [[nodiscard]] std::string debug() const { return "Stopping"; }
  };
  struct Busy {
    static constexpr std::string_view word = "busy";
    std::uint64_t running = 0;
    [[nodiscard]] static json::Result<Busy> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    [[nodiscard]] std::string debug() const;
    bool operator==(const Busy&) const = default;
  };
  struct Status {
    static constexpr std::string_view word = "status";
    RunnerStatus status;
    [[nodiscard]] static json::Result<Status> from_fields(const json::Fields& f);
    void fields(json::Writer& w) const;
    [[nodiscard]] std::string debug() const;
    bool operator==(const Status&) const = default;
  };

  std::variant<Pending, Granted, Declined, Removed, Roots, Trees, NeedsRoot, Refused, Stopping,
               Busy, Status>
      outcome;

  [[nodiscard]] static json::Result<GrantAnswer> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  // The diagnostic form used when a command meets an answer it did not expect:
  // `Refused { reason: "…" }`, `Stopping`, `Busy { running: 2 }`.
  [[nodiscard]] std::string debug() const;
  bool operator==(const GrantAnswer&) const = default;
};

// The command line's text for a pending list.
[[nodiscard]] std::string pending_text(const std::vector<Shown>& items);

// --- tagged unions -----------------------------------------------------------------------------

namespace detail {

template <class Variant, std::size_t I>
json::Result<Variant> read_alternative(const json::Fields& f) {
  using A = std::variant_alternative_t<I, Variant>;
  auto one = A::from_fields(f);
  if (!one)
    return std::unexpected(std::move(one.error()));
  return Variant(std::in_place_index<I>, std::move(*one));
}

template <class Variant, std::size_t... I>
json::Result<Variant> read_tagged(const json::Fields& f, std::string_view word,
                                  std::index_sequence<I...>) {
  using Reader = json::Result<Variant> (*)(const json::Fields&);
  static constexpr std::array<std::string_view, sizeof...(I)> words = {
      std::variant_alternative_t<I, Variant>::word...};
  static constexpr std::array<Reader, sizeof...(I)> readers = {&read_alternative<Variant, I>...};
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word)
      return readers[i](f);
  return std::unexpected(
      json::JsonError::variant(word, std::vector<std::string_view>(words.begin(), words.end())));
}

template <class Variant>
json::Result<Variant> read_tagged(const json::Value& v, std::string_view tag,
                                  std::string_view expected) {
  CORVANE_TRY(fields, json::Fields::of(v, expected));
  const json::Value* t = fields.get(tag);
  if (!t)
    return std::unexpected(json::JsonError::missing(tag));
  if (!t->is_string())
    return std::unexpected(json::JsonError::type(*t, "a string"));
  return read_tagged<Variant>(fields, t->get_ref<const std::string&>(),
                              std::make_index_sequence<std::variant_size_v<Variant>>{});
}

template <class Variant> json::Ordered write_tagged(const Variant& v, std::string_view tag) {
  json::Writer w;
  std::visit(
      [&](const auto& alternative) {
        w.field(tag, std::string(std::decay_t<decltype(alternative)>::word));
        alternative.fields(w);
      },
      v);
  return w.done();
}

} // namespace detail

} // namespace corvane::local::protocol
