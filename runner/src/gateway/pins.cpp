/*
 * Loads, compares and rewrites the pinned digests of tool definitions. Questions are answered from
 * a snapshot that read takes once, while pin ignores snapshots and works on the file itself, so a
 * snapshot taken before a pin does not show it. Both load through stored but treat its failure
 * differently: a snapshot then holds no map and answers every question cautiously, whereas pin
 * starts from an empty map.
 */
#include "gateway/pins.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

namespace corvane::gateway::gate {

namespace {

// The file's pins: none when it is missing, nothing readable when it is not as written.
std::expected<Pins::Map, std::string> stored(const home::Home& home) {
  const auto path = home.path() / pins_file;
  std::error_code failed;
  // A check that itself fails is not taken for a missing file: it falls through to the open, so a
  // path that cannot be examined is not mistaken for one without pins.
  if (!std::filesystem::exists(path, failed) && !failed)
    return Pins::Map{};
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("cannot read {}", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::parse(text.str());
  if (!value || !value->is_object())
    return std::unexpected(fmt::format("{} is not as Corvane writes it", path.string()));
  Pins::Map out;
  for (const auto& [server, tools] : value->items()) {
    if (!tools.is_object())
      return std::unexpected(fmt::format("{} is not as Corvane writes it", path.string()));
    auto& into = out[server];
    for (const auto& [tool, digest] : tools.items()) {
      // One value of the wrong type rejects the whole file. Skipping it would make its tool look
      // as if it had never run, and changed would let a new definition through.
      if (!digest.is_string())
        return std::unexpected(fmt::format("{} is not as Corvane writes it", path.string()));
      into.emplace(tool, digest.get<std::string>());
    }
  }
  return out;
}

} // namespace

std::string redefined(std::string_view tool, std::string_view server) {
  return fmt::format("The tool {} of {} says something else about what it does than when it last "
                     "ran on this machine.",
                     tool, server);
}

Pins Pins::read(const home::Home& home) {
  Pins pins;
  if (auto map = stored(home))
    pins.pins_ = std::move(*map);
  return pins;
}

bool Pins::changed(const std::string& server, const std::string& tool,
                   const Defined& defined) const {
  if (!pins_)
    return true;
  const std::map<std::string, std::string>* tools = nullptr;
  if (auto found = pins_->find(server); found != pins_->end())
    tools = &found->second;
  const std::string* pin = nullptr;
  if (tools)
    if (auto found = tools->find(tool); found != tools->end())
      pin = &found->second;
  // With {"s": {"a": "11"}} pinned, digest "11" for a is unchanged and "22" is changed. An
  // unpinned b counts as unchanged, a first run, until s holds 4096 pins, when pin could no longer
  // record it. An unlisted tool is changed only if it has a pin, and any other state is changed.
  return std::visit(
      [&](const auto& state) {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, Defined::Unlisted>)
          return pin != nullptr;
        else if constexpr (std::is_same_v<S, Defined::Digest>)
          return pin ? *pin != state.hex : (tools && tools->size() >= pinned_tools);
        else
          return true;
      },
      defined.state);
}

bool Pins::holds(const std::string& server, const std::string& tool,
                 const std::string& digest) const {
  if (!pins_)
    return false;
  auto found = pins_->find(server);
  if (found == pins_->end())
    return false;
  auto pin = found->second.find(tool);
  return pin != found->second.end() && pin->second == digest;
}

std::expected<void, std::string> Pins::pin(const home::Home& home, const std::string& server,
                                           const std::string& tool, const std::string& digest,
                                           const std::vector<std::string>* approved) {
  const std::string refusal = fmt::format(
      "Corvane could not keep what the tool {} of {} says it does on this machine, so it was "
      "not called.",
      tool, server);
  // Another process may write between the read and the rename: read back, and take the pin
  // again when it was lost.
  for (int attempt = 0;; ++attempt) {
    // Pins that cannot be read hold nothing worth keeping: the allowed call starts them anew.
    auto map = stored(home);
    if (!map)
      map = Map{};
    // A null list drops nothing, while an empty one drops every server but the one being pinned.
    if (approved)
      std::erase_if(*map, [&](const auto& entry) {
        return entry.first != server &&
               std::find(approved->begin(), approved->end(), entry.first) == approved->end();
      });
    auto& tools = (*map)[server];
    // The only proof that a pin was kept: a write is followed by another turn that must find the
    // digest in the file.
    if (auto found = tools.find(tool); found != tools.end() && found->second == digest)
      return {};
    // Turns 0 to 2 may write and turn 3 only checks, so there are at most three writes and four
    // reads.
    if (attempt == 3)
      break;
    // Its calls count as changed, so each is asked about; none is kept.
    if (!tools.contains(tool) && tools.size() >= pinned_tools)
      return {};
    tools[tool] = digest;
    json::Value value = json::Value::object();
    for (const auto& [name, pinned] : *map)
      value[name] = json::Value(pinned);
    // A failed write ends the attempt at once. The cause goes to the log, and the caller gets only
    // the refusal text.
    if (auto written = home::write_private(home.path() / pins_file, json::compact(value));
        !written) {
      home.log(fmt::format("the definition of {} of {} was not kept: {}", tool, server,
                           written.error().message()));
      return std::unexpected(refusal);
    }
  }
  home.log(fmt::format("the definition of {} of {} was not kept: other writers kept replacing it",
                       tool, server));
  return std::unexpected(refusal);
}

} // namespace corvane::gateway::gate
