#pragma once

// Running the account's hook gates and reading what they said: one gate's run under its
// time-out, the command hook in a box, and the fold of all gates of one call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "cloud/machine.hpp"
#include "daemon/hooks/error.hpp"
#include "daemon/hooks/http.hpp"
#include "engine/engine.hpp"
#include "engine/hook.hpp"
#include "event/event.hpp"
#include "guard/laws/ruling.hpp"
#include "harness/hook_gate.hpp"
#include "home/home.hpp"
#include "local/protocol.hpp"
#include "moment/moment.hpp"
#include "places/places.hpp"
#include "process/async.hpp"
#include "sandbox/sandbox.hpp"
#include "json/json.hpp"

namespace corvane::daemon::hooks::commands {

namespace asio = boost::asio;
using moment::Moment;

// Each output of a command hook, and an HTTP hook's answer, is kept up to this many bytes.
constexpr std::size_t output_cap = 65'536;
constexpr std::size_t drain_buffer = 8'192;

inline constexpr std::string_view block_default = "A Corvane hook blocked this without a reason.";
inline constexpr std::string_view ask_default = "A Corvane hook asks you before this call.";

// One thing a gate said.
struct Said {
  enum class Kind : std::uint8_t { Context, Block, Ask, Allow, Stop };
  Kind kind;
  std::string text;

  friend bool operator==(const Said&, const Said&) = default;
};
using SaidList = std::vector<Said>;

// What a finished command hook left.
struct Heard {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> code; // none when a signal ended it
};

// The record of one gate's run.
struct Ran {
  std::string id;
  std::string name;
  std::string at;
  SaidList said;
  std::optional<std::string> failure;
  std::optional<std::string> subject;
  std::string handler;
  std::uint64_t ms = 0;
  event::HookOutcome outcome = event::HookOutcome::Answered;
};

// What the gates of one call come to.
struct Settled {
  guard::laws::Ruling ruling;
  local::protocol::HookAnswer answer;
  bool ends = false;
};

[[nodiscard]] SaidList said_in_output(Moment moment, const json::Value& answer);
[[nodiscard]] std::expected<SaidList, HookError> said_in_json(Moment moment, std::string_view body);
[[nodiscard]] std::expected<SaidList, HookError> said_of(Moment moment, const Heard& heard);
using engine::hook::spoken;
// The subject of a call given as its payload's JSON text; none when the text does not parse.
[[nodiscard]] std::optional<std::string> subject_of(std::string_view payload);
[[nodiscard]] Settled settled(Moment moment, const std::vector<Ran>& runs);
[[nodiscard]] event::Event event_of(const Ran& ran, Moment moment, engine::Engine engine);

// --- time-outs --------------------------------------------------------------------------------

[[nodiscard]] std::string_view kind_name(harness::HookHandler::Kind kind) noexcept;
// The gate's own time-out, before the moment's cap.
[[nodiscard]] std::chrono::milliseconds own_timeout(const harness::HookGate& gate) noexcept;
[[nodiscard]] std::chrono::milliseconds moment_cap(Moment moment) noexcept;
[[nodiscard]] std::chrono::milliseconds effective_timeout(const harness::HookGate& gate,
                                                          Moment moment) noexcept;
// The bound of the whole run, whatever its handler.
[[nodiscard]] std::chrono::milliseconds guard_of(std::chrono::milliseconds effective,
                                                 Moment moment) noexcept;

// --- running ----------------------------------------------------------------------------------

// One hook call as a gate run sees it.
struct Call {
  std::string payload; // the engine's payload as compact JSON; empty when it could not be written
  Moment moment = Moment::Other;
  engine::Engine engine = engine::Engine::ClaudeCode;
  std::optional<std::string> session;
  std::optional<std::string> folder;
  std::string tool;
};

// The cloud as a prompt gate reaches it: each post builds a client of its own, on the blocking
// pool, for the cloud of the machine credential in force, and carries that credential; an error
// carries the cloud client's own text (`HookError::cloud`).
class PromptCloud {
public:
  PromptCloud(std::shared_ptr<const corvane::cloud::machine::Credentials> credentials,
              asio::any_io_executor blocking)
      : credentials_(std::move(credentials)), blocking_(std::move(blocking)) {}

  [[nodiscard]] asio::awaitable<std::expected<corvane::cloud::Reply, HookError>>
  post(std::string path, json::Value body) const;

private:
  std::shared_ptr<const corvane::cloud::machine::Credentials> credentials_;
  asio::any_io_executor blocking_;
};

// Where a session's hook events go; never fails the caller.
class Mirror {
public:
  virtual ~Mirror() = default;
  virtual void act(const std::string& session, event::Event event) = 0;
};

// What every gate run needs to reach the machine.
struct Boxed {
  home::Home home;
  places::Places places;
  std::shared_ptr<const sandbox::Sandbox> sandbox;
  std::shared_ptr<PromptCloud> cloud; // none: prompt gates cannot reach the cloud
  http::Seams net;
  asio::any_io_executor blocking; // where code gates run
};

// A boxed child with its scratch folder.
struct Started {
  process::AsyncChild child;
  std::filesystem::path scratch;
};

// Removes a scratch folder with everything in it, never following a link inside it.
void remove_scratch(const std::filesystem::path& scratch) noexcept;

[[nodiscard]] asio::awaitable<std::expected<Started, HookError>>
started(const Boxed& boxed, std::string_view line, const Call& call);
[[nodiscard]] asio::awaitable<std::expected<Heard, HookError>> heard(Started& running,
                                                                     std::string_view payload);
[[nodiscard]] asio::awaitable<std::expected<std::string, HookError>>
bounded(std::optional<process::AsyncChild::Stream>& pipe);

// A failed run: its text and whether it timed out.
struct Failure {
  std::string text;
  event::HookOutcome outcome = event::HookOutcome::Failed;
};

// The gate's handler under its effective time-out.
[[nodiscard]] asio::awaitable<std::expected<SaidList, Failure>>
reached(std::chrono::milliseconds limit, const harness::HookGate& gate, const Call& call,
        const Boxed& boxed);
// One awaited gate's run; never fails.
[[nodiscard]] asio::awaitable<Ran> ran(const harness::HookGate& gate, const Call& call,
                                       const Boxed& boxed);
// The record of a run that did not answer: logged, and under a rule to block when it fails, a
// block at the moments that can be held back.
[[nodiscard]] Ran failed(const harness::HookGate& gate, const Call& call, const Boxed& boxed,
                         Ran record, Failure failure);
// The record of a run whose task threw `what`, with no time spent: a failure of that gate.
[[nodiscard]] Ran threw(const harness::HookGate& gate, const Call& call, const Boxed& boxed,
                        std::string_view what);
// Starts one detached task per background gate; their results reach only the log and `mirror`.
void run(const std::vector<harness::HookGate>& gates, const Call& call, const Boxed& boxed,
         std::shared_ptr<Mirror> mirror, const asio::any_io_executor& executor);

} // namespace corvane::daemon::hooks::commands
