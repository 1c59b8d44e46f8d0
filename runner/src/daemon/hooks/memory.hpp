#pragma once

// Account memory in hook answers: the recall at session start and prompt, the block of the
// session folder's instruction file kept in step at session start, and the memory text of
// inject mode fitted into the room the engine leaves.

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "home/home.hpp"
#include "memory/memory.hpp"
#include "moment/moment.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::daemon::hooks::memory {

using corvane::memory::Recall;
using corvane::memory::index::Mode;
using corvane::memory::index::Remembered;

// The instruction file whose block a session of `engine` keeps: none for a "cwd" that is not
// an absolute folder, the root, the user's home, or the engine `corvane`.
[[nodiscard]] std::optional<std::filesystem::path>
block_file(const places::Places& places, engine::Engine engine, const json::Value& payload);

// Places the block with mode sync and some memories, else lifts it; logs what came of it.
void keep_in_step(Recall& recall, const home::Home& home, const places::Places& places,
                  engine::Engine engine, const json::Value& payload, Mode mode,
                  const std::vector<Remembered>& memories);

// The query of a moment's recall: the prompt at the prompt moment, else empty.
[[nodiscard]] std::string query_of(moment::Moment moment, const json::Value& payload);

// The memory text of inject mode for a room of `room` bytes (none: no limit).
[[nodiscard]] std::string injected(const std::vector<Remembered>& memories,
                                   std::optional<std::size_t> room);

} // namespace corvane::daemon::hooks::memory
