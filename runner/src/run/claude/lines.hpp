#pragma once

// The adapter's handling of one Claude Code output line: what it reports, in the order the
// turn's outlet gets it (live text, rate windows, events, then the engine's session id once).

#include <optional>
#include <string>
#include <vector>

#include "cloud/protocol.hpp"
#include "event/event.hpp"
#include "run/claude/stream.hpp"
#include "json/json.hpp"

namespace corvane::run::claude {

// What one line gives the outlet.
struct Reports {
  std::optional<event::Delta> delta;
  std::optional<cloud::protocol::Windows> windows; // for the user's Claude Code folder
  std::vector<event::Event> events;
  std::optional<std::string> native; // reported once per turn, and only a native id
};

class Lines {
public:
  [[nodiscard]] Reports take(const json::Value& line);
  // The closing events of the turn; the adapter passes each through the exit's explanation.
  [[nodiscard]] std::vector<event::Event> finish(bool success, bool stopped) {
    return stream_.finish(success, stopped);
  }
  [[nodiscard]] const Stream& stream() const noexcept { return stream_; }

private:
  Stream stream_;
  bool reported_ = false;
};

} // namespace corvane::run::claude
