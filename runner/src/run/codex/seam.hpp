#pragma once

// What the Codex adapter takes from the turn it runs: the order and the runner's parts, how the
// engine session opens, the session home, the child drive, the turn's outlet and laps, and the
// turn's error. The turn module owns this vocabulary; the adapter names it here, in the turn's
// own terms, until the two meet.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "event/event.hpp"
#include "home/home.hpp"
#include "package/writes.hpp"
#include "places/places.hpp"
#include "process/async.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/session.hpp"
#include "trust/grants.hpp"
#include "json/json.hpp"

namespace corvane::run::codex {
class Loads;
}

namespace corvane::run::codex::seam {

struct New {
  friend bool operator==(const New&, const New&) = default;
};
struct Resume {
  std::string native;
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Fork {
  std::string native;
  friend bool operator==(const Fork&, const Fork&) = default;
};
using Continuation = std::variant<New, Resume, Fork>;

// The turn's error: its variant and its message, already written.
class RunError {
public:
  enum class Kind {
    Admission,
    Missing,
    TooOld,
    Package,
    NoNative,
    Untrusted,
    Unreachable,
    Start,
    Process,
    Interrupted,
    Sandbox,
    Unheard,
    Unboxable,
    Unapproved,
    Layer,
    Checkpoint,
    Image,
    Home,
    Updating,
    Draining,
  };
  RunError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

private:
  Kind kind_;
  std::string message_;
};

// How a driven run reports, as far as the adapter calls it.
class Outlet {
public:
  virtual ~Outlet() = default;
  virtual void event(const std::string& session, event::Event event) = 0;
  virtual void native(const std::string& session, engine::Engine engine, std::string id) = 0;
};

// How the child ended.
struct Exit {
  std::string tail;
  bool success = false;
  bool stopped = false;
};

// What the adapter hands the drive beside the command.
struct ChildPlan {
  std::optional<std::string> stdin_text;
  std::chrono::seconds deadline{30};
  std::string program;
  std::string session;
  std::filesystem::path folder;
  std::function<bool(const json::Value&)> acts;
  std::function<bool(const json::Value&)> began; // empty: the engine gives no such sign
  cloud::protocol::RunPermission permission = cloud::protocol::RunPermission::Ask;
};

using LineHandler = std::function<void(const json::Value&)>;

struct Turn {
  std::optional<std::string> native;
  cloud::protocol::RunOrder order;
  package::Writes& writes;
  const home::Home& home;
  const places::Places& places;
  const trust::grants::Grants& grants;
  std::shared_ptr<const sandbox::Sandbox> sandbox;
  Outlet& outlet;
  Loads& loads;
  boost::asio::any_io_executor blocking;

  std::function<void(std::string_view)> lap;
  std::function<std::expected<Continuation, RunError>(engine::Engine)> continuation;
  std::function<std::expected<sandbox::session::SessionHome, RunError>(engine::Engine,
                                                                       const Continuation&)>
      session_home;
  std::function<void(const sandbox::session::SessionHome&)> linked_back;
  std::function<boost::asio::awaitable<std::expected<Exit, RunError>>(process::AsyncCommand,
                                                                      ChildPlan, LineHandler)>
      drive;
};

// The final status event completed from the exit: the tail explains a silent failure.
[[nodiscard]] event::Event explaining(const Exit& exit, event::Event event);

} // namespace corvane::run::codex::seam
