#pragma once

// How a driven turn reports to its owner. The turn task, the child driver and the engine
// adapters never reach the daemon's sessions, mirror or link: they call an outlet.

#include <cstdint>
#include <filesystem>
#include <string>

#include "cloud/protocol.hpp"
#include "engine/engine.hpp"
#include "event/event.hpp"

namespace corvane::run {

using RunPermission = cloud::protocol::RunPermission;

class Outlet {
public:
  virtual ~Outlet() = default;

  // One session event.
  virtual void event(const std::string& session, event::Event event) = 0;
  // Live text of a reply or of thinking.
  virtual void delta(const std::string& session, event::Delta delta) = 0;
  // The engine named its own session id for this turn.
  virtual void native(const std::string& session, engine::Engine engine,
                      const std::string& native) = 0;
  // The turn continues that existing engine session.
  virtual void resumed(const std::string& session, engine::Engine engine,
                       const std::string& native) = 0;
  // The engine opened `native`, which carries the conversation of the earlier `from`.
  virtual void carried(const std::string& session, engine::Engine engine, const std::string& from,
                       const std::string& native) = 0;
  // The engine process (the box launcher's) started.
  virtual void started(const std::string& session, std::uint32_t pid,
                       const std::filesystem::path& folder, RunPermission permission) = 0;
  // That process ended.
  virtual void ended(const std::string& session, std::uint32_t pid) = 0;
  // True while no hook call from that process was heard.
  virtual bool silent(const std::string& session, std::uint32_t pid) = 0;
  // The engine's account's rate-limit windows, for runs in that folder.
  virtual void rated(const std::filesystem::path& folder, cloud::protocol::Windows windows) = 0;
};

} // namespace corvane::run
