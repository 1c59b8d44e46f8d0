#pragma once

// The digests of the tool definitions that last ran on this machine, per server and tool, in
// "tool-definitions.json" in the runner home. Read by the daemon's gate and by a gateway that
// boxes its servers itself, so a tool that changed what it says it does is noticed either way.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gate.hpp"
#include "home/home.hpp"

namespace corvane::gateway::gate {

inline constexpr std::string_view pins_file = "tool-definitions.json";
// The most tools of one server that keep a pin.
inline constexpr std::size_t pinned_tools = 4096;

// Why a call of a tool whose definition changed waits for a person, or, where none can be asked,
// is not made.
[[nodiscard]] std::string redefined(std::string_view tool, std::string_view server);

class Pins {
public:
  using Map = std::map<std::string, std::map<std::string, std::string>>;

  // The pins as the file holds them; an unreadable file gives pins that count every tool as
  // changed. A missing file holds no pins.
  [[nodiscard]] static Pins read(const home::Home& home);

  // Whether the tool's definition differs from the one that last ran here.
  [[nodiscard]] bool changed(const std::string& server, const std::string& tool,
                             const Defined& defined) const;
  // Whether these pins already hold `digest` as the tool's pin, so keeping it writes nothing.
  [[nodiscard]] bool holds(const std::string& server, const std::string& tool,
                           const std::string& digest) const;

  // Keeps the digest as the tool's pin, written privately; another writer's pins meanwhile are
  // kept, and a pin one of them dropped is taken again. Unreadable pins are replaced, and a
  // server that holds the most pins takes no new one. Given the servers approved now, the pins
  // of every other server go. Its failure is logged, and its text is the refusal of the call.
  [[nodiscard]] static std::expected<void, std::string>
  pin(const home::Home& home, const std::string& server, const std::string& tool,
      const std::string& digest, const std::vector<std::string>* approved = nullptr);

private:
  std::optional<Map> pins_; // none: unreadable
};

} // namespace corvane::gateway::gate
