#pragma once

// Hook answering: which session a hook call belongs to, where it works, the account's prompt
// laws, the hook gates, and for tool calls the tool guard. `Answering` is the service, over
// exactly what these steps reach of the daemon's state.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cloud/machine.hpp"
#include "cloud/mirror/mirror.hpp"
#include "daemon/cloud.hpp"
#include "daemon/hooks/commands.hpp"
#include "daemon/hooks/error.hpp"
#include "daemon/hooks/instructions.hpp"
#include "daemon/hooks/memory.hpp"
#include "daemon/hooks/turn_end.hpp"
#include "daemon/in_force.hpp"
#include "daemon/rules.hpp"
#include "daemon/sessions.hpp"
#include "detect/detect.hpp"
#include "engine/engine.hpp"
#include "engine/hook.hpp"
#include "event/event.hpp"
#include "guard/builtin/builtin.hpp"
#include "guard/laws/rulings.hpp"
#include "harness/harness.hpp"
#include "home/home.hpp"
#include "local/protocol.hpp"
#include "moment/moment.hpp"
#include "places/places.hpp"
#include "process/pool.hpp"
#include "process/process.hpp"
#include "sandbox/sandbox.hpp"
#include "json/json.hpp"

namespace corvane::daemon::hooks {

namespace asio = boost::asio;

// The session a hook call belongs to, fixed once per call.
struct Resolved {
  std::string session;
  harness::tools::ToolPolicy tools;
  bool hand = false;
  bool driven = false;
  std::optional<sessions::RunPermission> permission;
};

// What one call's blocking job read from the disk: where the call works and, at before-tool
// and permission, the built-in laws' ruling (none when it was not read in time).
struct Reading {
  harness::Site site;
  std::optional<guard::laws::Ruling> builtin;
};

// What the laws say of one tool call: ruling A (the asks counted as the caller's flag says) and
// ruling B (every ask counted), each with the built-in laws' ruling folded in, and the law notes.
struct ShellReading {
  guard::laws::Ruling counted_asks;
  guard::laws::Ruling every_ask;
  std::vector<guard::laws::LawNote> notes;
};

// The call's "session_id" when it can be an engine's own session id.
[[nodiscard]] std::optional<std::string> native_id(const engine::hook::Call& call);

// The daemon's session table, one section under its lock at a time.
using Table = sessions::Table;

// The built-in laws, lent to one call at a time to carry its folder, so that no call copies
// their place sets. Shared with the blocking jobs that read them, which may outlast their wait.
class Builtins {
public:
  explicit Builtins(guard::builtin::Builtin builtin) : builtin_(std::move(builtin)) {}

  // The built-in laws' ruling of one tool call; reads the disk.
  [[nodiscard]] guard::laws::Ruling ruling(engine::Engine engine, const std::string& tool,
                                           const json::Value& input,
                                           const std::optional<std::string>& cwd,
                                           std::optional<sessions::RunPermission> mode);

private:
  [[nodiscard]] std::unique_ptr<guard::builtin::Builtin> lent();
  void given_back(std::unique_ptr<guard::builtin::Builtin> lent);

  const guard::builtin::Builtin builtin_;
  // Copies of `builtin_` kept between calls.
  std::mutex spares_lock_;
  std::vector<std::unique_ptr<guard::builtin::Builtin>> spares_;
};

// What answering reaches beyond the daemon.
struct Reach {
  // The Inbox.
  std::shared_ptr<cloud::Cloud> cloud;
  // Hand sessions, and where every session's events go.
  std::shared_ptr<corvane::cloud::mirror::Mirror> mirror;
  // What command gates run in.
  std::shared_ptr<const sandbox::Sandbox> box;
  // How prompt gates post to the cloud; none when they cannot.
  std::shared_ptr<commands::PromptCloud> prompts;
  // The id of the remembered rule that answers a call now, under the grants in force now.
  std::function<std::optional<std::string>(const rules::Call&)> remembered;
  // Wakes the stop signal of a session's running turn; false when it has none.
  std::function<bool(const std::string& session)> stop_turn;
  // The machine credential the turn-end judge is asked with.
  std::shared_ptr<corvane::cloud::machine::Credentials> credentials;
  // Each workspace group's judge call, and all of them together.
  std::chrono::steady_clock::duration judge_limit = turn_end::judge_limit;
  std::chrono::steady_clock::duration judged_limit = turn_end::judge_limit;
  // The account memory; none recalls nothing.
  std::shared_ptr<corvane::memory::Recall> recall;
};

// The answering of hook calls over the daemon's state it reads: the home (its log), the
// user's places, the engine programs detected at start, the session table, the cloud and the
// blocking pool. The references outlive it: the daemon holds them and it alike.
class Answering {
public:
  Answering(const home::Home& home, const places::Places& places,
            const std::vector<detect::EngineInfo>& engines, Table sessions, Reach reach,
            asio::thread_pool& blocking);

  // What hook answering says for one call; its payload outlives the answer.
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  answered(engine::hook::Call call, const Ancestry& ancestry,
           std::shared_ptr<const in_force::InForce> laws);

  // Takes the disk for slow, as a read of it that took long does: for a spell, each call's reads
  // go to the blocking pool.
  void disk_was_slow();

  [[nodiscard]] std::pair<bool, std::optional<std::uint32_t>>
  verified_cli(const Ancestry& ancestry) const;
  [[nodiscard]] asio::awaitable<std::optional<Resolved>> resolve(const engine::hook::Call& call,
                                                                 const Ancestry& ancestry);
  [[nodiscard]] bool counted(moment::Moment moment, const std::optional<Resolved>& session);
  [[nodiscard]] bool keeps_going(const std::string& session);
  // The call's site, an empty one when nothing in force reads it, and the built-in laws'
  // ruling of a tool call: all the disk work of the call, as one blocking job.
  [[nodiscard]] asio::awaitable<Reading> site_of(const engine::hook::Call& call,
                                                 const std::optional<Resolved>& session,
                                                 const in_force::InForce& laws);
  [[nodiscard]] std::vector<guard::laws::LawNote>
  once_per_call(const engine::hook::Call& call, const std::optional<std::string>& session,
                std::vector<guard::laws::LawNote> notes);
  // Reports each note as a law act and gives the warn notes' context for the engine.
  [[nodiscard]] std::string noted(const std::optional<std::string>& session,
                                  const engine::hook::Call& call,
                                  const std::vector<guard::laws::LawNote>& notes);
  // Mirrors a decided call as a law event.
  void record(const std::optional<std::string>& session, const engine::hook::Call& call,
              event::LawAct act, std::string text);
  // Mirrors a hand session's hook call as session events.
  void mirror(const std::string& session, const engine::hook::Call& call);
  void law_ran(const std::optional<std::string>& session, engine::Engine engine, event::HookAct act,
               std::string at, std::optional<std::string> text);
  // The moment's own step after its hook gates.
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  moment_step(commands::Settled gates, const engine::hook::Call& call,
              std::shared_ptr<const in_force::InForce> laws, harness::Site site,
              std::optional<Resolved> session, std::optional<std::string> folder,
              std::string prompt_notes, std::optional<guard::laws::Ruling> builtin = std::nullopt);
  // Mirrors the note of the instruction files loaded and gives their context within the room.
  [[nodiscard]] std::optional<std::string> announce(const std::string& session,
                                                    engine::Engine engine,
                                                    const corvane::instructions::Loaded& loaded,
                                                    const instructions::Room& room);
  // An identified session's account memory at session start and prompt: the text of inject
  // mode within the room left after `given`, and at session start the block kept in step.
  [[nodiscard]] asio::awaitable<std::string> memory_text(const std::optional<Resolved>& session,
                                                         const engine::hook::Call& call,
                                                         std::string given);
  // A driven session's instruction files at its start, after the context already `given`.
  [[nodiscard]] asio::awaitable<std::optional<std::string>>
  folder_instructions(const std::optional<Resolved>& session, const engine::hook::Call& call,
                      std::shared_ptr<const in_force::InForce> laws, std::string given);
  // The instruction files of the folders a driven session's tool call reached first.
  [[nodiscard]] asio::awaitable<std::optional<std::string>>
  touched_instructions(const std::optional<Resolved>& session, const engine::hook::Call& call);
  // Every turn-end law's ruling on the reply, judged by the cloud per workspace group.
  [[nodiscard]] asio::awaitable<std::vector<turn_end::Ruled>>
  judged_laws(std::vector<guard::laws::TurnEndLaw> laws, std::string reply);
  // The rulings of one reply, judged once for every caller that shares its cell.
  [[nodiscard]] asio::awaitable<std::vector<turn_end::Ruled>>
  ruled_at_turn_end(std::vector<guard::laws::TurnEndLaw> laws, turn_end::SharedJudgment cell,
                    std::string reply);
  // The turn-end step: the laws' rulings and the gates' outcome hold the turn or let it end.
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  turn_ended(const engine::hook::Call& call, const in_force::InForce& laws,
             const harness::Site& site, commands::Settled gates, std::optional<Resolved> session);
  // Stops a driven session's running turn when one of its hook gates ended it.
  void ends_turn(const std::optional<Resolved>& session);
  // The laws' reading of one tool call; without the built-in laws' ruling, it has them read on
  // the blocking pool. `hand` is the caller's flag of the law thread.
  [[nodiscard]] asio::awaitable<ShellReading>
  read_call(const engine::hook::Call& call, const in_force::InForce& laws,
            const harness::Site& site, bool hand, std::optional<sessions::RunPermission> mode,
            const std::optional<std::string>& cwd, std::optional<guard::laws::Ruling> builtin);
  // The tool guard at before-tool and permission; without the built-in laws' ruling, it has
  // them read on the blocking pool.
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  guarded(guard::laws::Ruling gate, const engine::hook::Call& call,
          std::shared_ptr<const in_force::InForce> laws, harness::Site site,
          std::optional<Resolved> identity, std::optional<std::string> cwd,
          std::optional<guard::laws::Ruling> builtin = std::nullopt);
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  asked_in_inbox(json::Value input, std::string session, std::string tool, std::string reason,
                 engine::ToolKind kind, engine::Engine engine, std::string_view decided_text,
                 bool approval_allows);

private:
  // The public id the cloud makes for a hand session, within the hand-session limit.
  [[nodiscard]] asio::awaitable<std::expected<std::string, HookError>>
  hand_session(engine::Engine engine, const std::string& native, std::string folder);
  // The built-in laws' ruling of a tool call, read on the blocking pool.
  [[nodiscard]] asio::awaitable<std::expected<guard::laws::Ruling, HookError>>
  builtin_read(engine::Engine engine, const std::string& tool, const json::Value& input,
               const std::optional<std::string>& cwd, std::optional<sessions::RunPermission> mode);

  const home::Home& home_;
  const places::Places& places_;
  // The detected engines' programs, which a verified engine CLI runs.
  const std::vector<std::filesystem::path> programs_;
  const Table sessions_;
  const Reach reach_;
  const std::shared_ptr<Builtins> builtins_;
  asio::thread_pool& blocking_;
  // Until when the disk counts as slow, in steady clock ticks.
  std::atomic<std::int64_t> slow_until_{0};
};

} // namespace corvane::daemon::hooks
