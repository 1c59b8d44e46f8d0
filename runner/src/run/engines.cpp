#include "run/adapter.hpp"
#include "run/claude/claude.hpp"
#include "run/codex/codex.hpp"

namespace corvane::run {

namespace {

// The seams are the adapter's own, which outlive every turn.
boost::asio::awaitable<std::expected<void, RunError>> claude_turn(Turn& turn,
                                                                  const images::Seams& images) {
  auto seam = claude::seam_of(turn, images);
  co_return co_await claude::run(seam);
}

} // namespace

Adapters engines(const images::Seams& images) {
  Adapters made;
  made.claude = [images](Turn& turn) { return claude_turn(turn, images); };
  made.codex = [images](Turn& turn) { return codex::run(turn, images); };
  return made;
}

} // namespace corvane::run
