/*
 * Turns one recall of account memory into either a block in the session folder's instruction file
 * or text for the hook's answer. The coroutine at the end drives it: it awaits the recall on the
 * runtime, then hands the disk work to the blocking pool. There the session-start block is settled
 * first, and inject mode alone goes on to produce text. Without a session or a recall the answer
 * is empty text and no file is touched.
 */
#include "daemon/hooks/memory.hpp"

#include "daemon/hooks.hpp"
#include "process/pool.hpp"

#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace corvane::daemon::hooks::memory {

namespace fs = std::filesystem;
using corvane::memory::Kept;

std::optional<fs::path> block_file(const places::Places& places, engine::Engine engine,
                                   const json::Value& payload) {
  std::string_view name;
  switch (engine) {
  case engine::Engine::ClaudeCode:
    name = "CLAUDE.md";
    break;
  case engine::Engine::Codex:
    name = "AGENTS.md";
    break;
  case engine::Engine::Corvane:
    return std::nullopt;
  }
  if (!payload.is_object() || !payload.contains("cwd") || !payload["cwd"].is_string())
    return std::nullopt;
  const fs::path cwd(payload["cwd"].get<std::string>());
  if (cwd.empty() || !cwd.is_absolute())
    return std::nullopt;
  std::error_code failed;
  // Canonical form resolves links and fails for a folder that does not exist. The root and home
  // tests below depend on it: a link that leads to the home folder compares equal to home and gets
  // no file.
  const fs::path folder = fs::canonical(cwd, failed);
  if (failed || folder == folder.root_path() || !fs::is_directory(folder, failed))
    return std::nullopt;
  const fs::path home = fs::canonical(places.home, failed);
  if (!failed && folder == home)
    return std::nullopt;
  return folder / name;
}

void keep_in_step(Recall& recall, const home::Home& home, const places::Places& places,
                  engine::Engine engine, const json::Value& payload, Mode mode,
                  const std::vector<Remembered>& memories) {
  const auto file = block_file(places, engine, payload);
  if (!file)
    return;
  // Anything but sync mode with at least one memory lifts the block, so a session that starts
  // after the mode changed to inject, or after the last memory went, does not keep an old block.
  const auto kept =
      mode == Mode::Sync && !memories.empty() ? recall.place(*file, memories) : recall.lift(*file);
  const std::string shown = file->native();
  if (!kept) {
    home.log(fmt::format("account memory not synced into {}: {}", shown, kept.error().message()));
    return;
  }
  switch (*kept) {
  case Kept::Written:
    home.log(fmt::format("account memory synced into {}", shown));
    break;
  case Kept::Lifted:
    home.log(fmt::format("account memory lifted out of {}", shown));
    break;
  case Kept::LeftAlone:
    home.log(
        fmt::format("account memory left {} alone: its block is not the one Corvane wrote", shown));
    break;
  case Kept::Unchanged:
  case Kept::Untouched:
    break;
  }
}

std::string query_of(moment::Moment moment, const json::Value& payload) {
  if (moment != moment::Moment::Prompt || !payload.is_object() || !payload.contains("prompt") ||
      !payload["prompt"].is_string())
    return {};
  return payload["prompt"].get<std::string>();
}

std::string injected(const std::vector<Remembered>& memories, std::optional<std::size_t> room) {
  // The largest 64-bit value stands for no limit, so one fitting call serves both cases; a room of
  // 0 stays a real budget of 0.
  const std::uint64_t budget = room ? *room : std::numeric_limits<std::uint64_t>::max();
  return corvane::memory::index::context_of(corvane::memory::index::fitted(memories, budget));
}

} // namespace corvane::daemon::hooks::memory

namespace corvane::daemon::hooks {

asio::awaitable<std::string> Answering::memory_text(const std::optional<Resolved>& session,
                                                    const engine::hook::Call& call,
                                                    std::string given) {
  const std::shared_ptr<corvane::memory::Recall> recall = reach_.recall;
  if (!session || !recall)
    co_return std::string();
  const moment::Moment moment = call.moment;
  const engine::Engine engine = call.engine;
  auto delivered =
      co_await recall->recall(session->session, engine, memory::query_of(moment, call.payload()));
  const home::Home& home = home_;
  const places::Places& places = places_;
  // The block and the room both reach the disk.
  auto work = [recall, &home, &places, moment, engine, payload = call.payload(),
               delivered = std::move(delivered), given = std::move(given)] {
    // This comes before the mode test because inject mode also has a block to lift at session
    // start.
    if (moment == moment::Moment::SessionStart)
      memory::keep_in_step(*recall, home, places, engine, payload, delivered.mode,
                           delivered.memories);
    if (delivered.mode != memory::Mode::Inject)
      return std::string();
    const auto room = instructions::Room::of(engine, moment, places, given);
    return memory::injected(delivered.memories, room.room);
  };
  auto pooled = co_await process::on_pool(blocking_, std::move(work));
  // A pool failure becomes empty text, so the hook is answered without memory.
  co_return pooled ? std::move(*pooled) : std::string();
}

} // namespace corvane::daemon::hooks
