#pragma once

// How a driven run reports to its owner: its session events and live text, the engine
// session it is bound to, its engine process's start and end, whether that process has been
// heard from, and the engine's rate windows. The daemon implements it; every adapter receives
// one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/protocol.hpp"
#include "engine/engine.hpp"
#include "event/event.hpp"

namespace corvane::run {

class Outlet {
public:
  virtual ~Outlet() = default;

  virtual void event(const std::string& session, event::Event event) = 0;
  virtual void delta(const std::string& session, event::Delta delta) = 0;
  // A new native id, one the cloud knows already, and one carried from an earlier id.
  virtual void native(const std::string& session, engine::Engine engine,
                      const std::string& native) = 0;
  virtual void resumed(const std::string& session, engine::Engine engine,
                       const std::string& native) = 0;
  virtual void carried(const std::string& session, engine::Engine engine, const std::string& from,
                       const std::string& native) = 0;
  virtual void started(const std::string& session, std::uint32_t pid,
                       std::vector<std::filesystem::path> folders,
                       cloud::protocol::RunPermission mode) = 0;
  virtual void ended(const std::string& session, std::uint32_t pid) = 0;
  // True unless the process is among those the owner heard hook calls from.
  [[nodiscard]] virtual bool silent(const std::string& session, std::uint32_t pid) = 0;
  virtual void rated(const std::filesystem::path& folder, cloud::protocol::Windows windows) = 0;
};

} // namespace corvane::run
