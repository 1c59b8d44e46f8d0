#pragma once

// The daemon's side of a driven turn: the outlet every turn reports through, which binds the
// session's bookkeeping to the engine's process and session id, hands events and live text on
// to the cloud, answers the liveness question and keeps the engines' rate windows; and the
// task a run order becomes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "engine/engine.hpp"
#include "event/event.hpp"
#include "run/outlet.hpp"
#include "sandbox/work.hpp"

namespace corvane::daemon {

class Daemon;

namespace outlet {

// How a mirror lane is bound to an engine session.
enum class Binding { Native, Resumed, Carried };

// Where session acts and live text go on their way to the cloud (the session mirror).
class Mirroring {
public:
  virtual ~Mirroring() = default;
  virtual void act(const std::string& session, event::Event event) = 0;
  virtual void delta(const std::string& session, event::Delta delta) = 0;
  // `from` is the earlier engine session of a carried one, empty otherwise.
  virtual void attach(const std::string& session, const std::string& native, Binding binding,
                      const std::string& from) = 0;
};

// The most folders whose rate windows are kept.
inline constexpr std::size_t rated_folders = 16;

using Rated = std::vector<std::pair<std::filesystem::path, corvane::cloud::protocol::Windows>>;

// Mirrors one law act of a session as a hook event: hook answering's own.
using LawRan =
    std::function<void(const std::optional<std::string>& session, engine::Engine engine,
                       event::HookAct act, std::string at, std::optional<std::string> text)>;

class RunOutlet final : public run::Outlet {
public:
  RunOutlet(Daemon& daemon, LawRan law_ran) : daemon_(daemon), law_ran_(std::move(law_ran)) {}

  void event(const std::string& session, event::Event event) override;
  void delta(const std::string& session, event::Delta delta) override;
  void native(const std::string& session, engine::Engine engine,
              const std::string& native) override;
  void resumed(const std::string& session, engine::Engine engine,
               const std::string& native) override;
  void carried(const std::string& session, engine::Engine engine, const std::string& from,
               const std::string& native) override;
  void started(const std::string& session, std::uint32_t pid, const std::filesystem::path& folder,
               run::RunPermission permission) override;
  void ended(const std::string& session, std::uint32_t pid) override;
  bool silent(const std::string& session, std::uint32_t pid) override;
  void rated(const std::filesystem::path& folder,
             corvane::cloud::protocol::Windows windows) override;

  // The newest windows per folder, least recently rated first.
  [[nodiscard]] Rated windows() const;

  // Binds the session's mirror lane to `native` without telling the session table.
  void attached(const std::string& session, const std::string& native, Binding binding,
                const std::string& from);

private:
  void bound(const std::string& session, engine::Engine engine, const std::string& native,
             Binding binding, const std::string& from);

  Daemon& daemon_;
  const LawRan law_ran_;
  mutable std::mutex rated_lock_;
  Rated rated_;
};

} // namespace outlet

// One run order's task: the session's tool settings and known engine session, the laws in
// force held for the task's lifetime, then the turn.
// The tasks hold the state, which owns `outlet`.
[[nodiscard]] boost::asio::awaitable<void> take_run(std::shared_ptr<Daemon> daemon,
                                                    outlet::RunOutlet& outlet,
                                                    corvane::cloud::protocol::RunOrder order);

// Tells the cloud the end of the turns whose boxes an earlier runner left: `works` as the
// start-up sweep gave them.
[[nodiscard]] boost::asio::awaitable<void> take_cut(std::shared_ptr<Daemon> daemon,
                                                    outlet::RunOutlet& outlet,
                                                    std::vector<sandbox::Work> works);

// One rewind order's task: the laws in force held for its lifetime, the session's engine
// session read from the sessions, and a hidden summary turn through the engine adapters.
[[nodiscard]] boost::asio::awaitable<void> take_rewind(std::shared_ptr<Daemon> daemon,
                                                       outlet::RunOutlet& outlet,
                                                       corvane::cloud::protocol::RewindOrder order);

} // namespace corvane::daemon
