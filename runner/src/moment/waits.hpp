#pragma once

// How long each side of the runner socket waits on a hook: the engine for the hook (the time-out
// packaging writes into its entry), the relay for the daemon's answer line, the daemon for its
// own answer. One table, read by all three, so each wait lies inside the one around it: both
// engines run the tool when a hook times out.

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "moment/moment.hpp"

namespace corvane::moment {

struct Waits {
  Moment moment;
  // A row for one engine's own event, in the engine's words ("codex", "Interrupt"), stands
  // before the moment's row for that event alone; both are empty in a moment's row.
  std::string_view engine;
  std::string_view event;
  // The relay's read time-out for the answer line.
  std::chrono::milliseconds relay;
  // The daemon's deadline, after which it answers with the moment's fail-safe: 1 s inside the
  // relay's wait, 0.1 s at session end.
  std::chrono::milliseconds daemon;
  // The time-out written into the engine's hook entry, in whole seconds as the engines count it.
  std::chrono::seconds written;
};

// Every moment's row, in moment order, then the rows of single engine events.
// clang-format off
inline constexpr Waits wait_rows[] = {
    {Moment::SessionStart, {}, {}, std::chrono::seconds(15), std::chrono::seconds(14), std::chrono::seconds(20)},
    {Moment::Prompt, {}, {}, std::chrono::seconds(30), std::chrono::seconds(29), std::chrono::seconds(40)},
    {Moment::BeforeTool, {}, {}, std::chrono::seconds(7240), std::chrono::seconds(7239), std::chrono::seconds(7250)},
    {Moment::AfterTool, {}, {}, std::chrono::seconds(15), std::chrono::seconds(14), std::chrono::seconds(20)},
    {Moment::Permission, {}, {}, std::chrono::seconds(7240), std::chrono::seconds(7239), std::chrono::seconds(7250)},
    {Moment::TurnEnd, {}, {}, std::chrono::seconds(80), std::chrono::seconds(79), std::chrono::seconds(90)},
    {Moment::Agent, {}, {}, std::chrono::seconds(15), std::chrono::seconds(14), std::chrono::seconds(20)},
    {Moment::Compact, {}, {}, std::chrono::seconds(15), std::chrono::seconds(14), std::chrono::seconds(20)},
    {Moment::SessionEnd, {}, {}, std::chrono::milliseconds(900), std::chrono::milliseconds(800), std::chrono::seconds(3)},
    {Moment::Notify, {}, {}, std::chrono::seconds(15), std::chrono::seconds(14), std::chrono::seconds(20)},
    {Moment::Other, {}, {}, std::chrono::seconds(15), std::chrono::seconds(14), std::chrono::seconds(20)},
    // Codex clamps an Interrupt hook to 3 s, so it waits as briefly as a session's end.
    {Moment::Other, "codex", "Interrupt", std::chrono::milliseconds(900), std::chrono::milliseconds(800), std::chrono::seconds(3)},
};
// clang-format on

// Whether the rows give every moment exactly one row of its own, in moment order, and each
// wait of the daemon ends before the relay's, and the relay's before the engine's.
[[nodiscard]] constexpr bool well_formed(std::span<const Waits> rows) noexcept {
  if (rows.size() < all_moments.size())
    return false;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    const Waits& row = rows[at];
    const bool own = at < all_moments.size();
    if ((own && (row.moment != all_moments[at] || !row.event.empty())) ||
        (!own && (row.engine.empty() || row.event.empty())) || row.daemon >= row.relay ||
        row.relay >= row.written || row.daemon <= std::chrono::milliseconds::zero())
      return false;
  }
  return true;
}
static_assert(well_formed(wait_rows));

// The row of the engine's event when the rows have one, else the moment's own row. `rows` must
// be well formed.
[[nodiscard]] constexpr const Waits& waits_of(Moment moment, std::string_view engine = {},
                                              std::string_view event = {},
                                              std::span<const Waits> rows = wait_rows) noexcept {
  if (!event.empty())
    for (const auto& row : rows.subspan(all_moments.size()))
      if (row.moment == moment && row.engine == engine && row.event == event)
        return row;
  return rows[static_cast<std::size_t>(moment)];
}

} // namespace corvane::moment
