/*
 * Keeps the account's memory index as JSON on disk and picks from it the memories that a session
 * gets. The records convert to and from JSON piece by piece, so reading or writing an index goes
 * through the converters of the memories and modes inside it. A local recall passes three gates
 * (the recall switch, the workspace, the engine's mode), then scores memories by words shared with
 * the query, keeps the best and trims them to a byte budget. That budget counts the same header
 * and line prefix that the context text is later built with, so the two must change together.
 */
#include "memory/index.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/capabilities.hpp"
#include "owner/owner.hpp"
#include "text/text.hpp"
#include "text/try.hpp"

namespace corvane::memory::index {

namespace {

// A memory's line in the context: a line break, "- " and its text.
constexpr std::uint64_t line_overhead = 3;

// Caps at the largest 64-bit value where the product would wrap, so a huge token budget can't turn
// into a tiny byte budget.
std::uint64_t saturating_times(std::uint64_t a, std::uint64_t b) {
  // Dividing the maximum by `a` tests for overflow without causing it; the zero check keeps that
  // division defined.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// A session of the engine gets memory in sync mode only where the runner can keep the block.
bool syncs(engine::Engine engine) {
  // An engine with no cell for this concept counts as unable to sync, the same as a disabled one.
  auto cell = engine::capabilities::of(engine::capabilities::Concept::MemorySync, engine);
  return cell && (*cell)->state() != engine::capabilities::State::Disabled;
}

} // namespace

json::Result<Remembered> Remembered::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Remembered"));
  CORVANE_TRY(id, fields.required<std::string>("id"));
  CORVANE_TRY(text, fields.required<std::string>("text"));
  return Remembered{std::move(id), std::move(text)};
}

json::Ordered Remembered::to_json() const {
  return json::Writer().field("id", id).field("text", text).done();
}

Mode Modes::of(engine::Engine engine) const noexcept {
  switch (engine) {
  case engine::Engine::ClaudeCode:
    return claude_code;
  case engine::Engine::Codex:
    return codex;
  case engine::Engine::Corvane:
    return corvane;
  }
  // Reached only by a value outside the enumerators above, which then gets no memory.
  return Mode::Off;
}

json::Result<Modes> Modes::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Modes"));
  CORVANE_TRY(claude_code, fields.required<Mode>("claude-code"));
  CORVANE_TRY(codex, fields.required<Mode>("codex"));
  CORVANE_TRY(corvane, fields.required<Mode>("corvane"));
  return Modes{claude_code, codex, corvane};
}

json::Ordered Modes::to_json() const {
  return json::Writer()
      .field("claude-code", claude_code)
      .field("codex", codex)
      .field("corvane", corvane)
      .done();
}

Delivered Delivered::nothing(std::optional<std::string> workspace) {
  return Delivered{Mode::Off, {}, std::move(workspace)};
}

json::Result<Delivered> Delivered::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Delivered"));
  CORVANE_TRY(mode, fields.required<Mode>("mode"));
  CORVANE_TRY(memories, fields.required<std::vector<Remembered>>("memories"));
  CORVANE_TRY(workspace_id, fields.optional<std::string>("workspaceId"));
  return Delivered{mode, std::move(memories), std::move(workspace_id)};
}

json::Ordered Delivered::to_json() const {
  return json::Writer()
      .field("mode", mode)
      .field("memories", memories)
      .optional("workspaceId", workspace_id)
      .done();
}

json::Result<Index> Index::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Index"));
  CORVANE_TRY(budget_tokens, fields.required<std::uint64_t>("budgetTokens"));
  CORVANE_TRY(k, fields.required<std::uint64_t>("k"));
  CORVANE_TRY(memories, fields.required<std::vector<Remembered>>("memories"));
  CORVANE_TRY(modes, fields.required<Modes>("modes"));
  CORVANE_TRY(recall, fields.required<bool>("recall"));
  CORVANE_TRY(workspaces_off, fields.required<std::vector<std::string>>("workspacesOff"));
  return Index{budget_tokens, k, std::move(memories), modes, recall, std::move(workspaces_off)};
}

json::Ordered Index::to_json() const {
  return json::Writer()
      .field("budgetTokens", budget_tokens)
      .field("k", k)
      .field("memories", memories)
      .field("modes", modes)
      .field("recall", recall)
      .field("workspacesOff", workspaces_off)
      .done();
}

// A failed read, bad JSON and a wrong shape all give the same empty result, so the caller can't
// tell them apart.
std::optional<Index> Index::load(const Path& path) {
  auto bytes = owner::read_path(path, owner::unbounded);
  if (!bytes)
    return std::nullopt;
  auto parsed = json::parse(*bytes);
  if (!parsed)
    return std::nullopt;
  auto index = Index::from_json(*parsed);
  if (!index)
    return std::nullopt;
  return std::move(*index);
}

std::expected<void, home::HomeError> Index::store(const Path& path) const {
  return home::write_private(path, json::compact(to_json()));
}

Delivered Index::recalled(engine::Engine engine, const std::optional<std::string>& workspace,
                          std::string_view query) const {
  if (!recall)
    return Delivered::nothing(workspace);
  if (workspace && std::ranges::find(workspaces_off, *workspace) != workspaces_off.end())
    return Delivered::nothing(workspace);
  const Mode mode = modes.of(engine);
  // Sync mode on an engine that can't sync delivers nothing; it doesn't fall back to Inject.
  if (mode == Mode::Off || (mode == Mode::Sync && !syncs(engine)))
    return Delivered::nothing(workspace);

  // A query without usable words, such as "" or "hi", filters nothing: every memory passes with
  // score 0.
  const auto asked = words(query);
  std::vector<std::pair<std::size_t, const Remembered*>> scored;
  for (const auto& memory : memories) {
    std::size_t score = 0;
    if (!asked.empty()) {
      // The words come as a set, so a word repeated in a memory adds only one point.
      for (const auto& word : words(memory.text))
        score += asked.contains(word) ? 1 : 0;
      if (score == 0)
        continue;
    }
    // Points into this index's own memories, so nothing is copied until the final choice is known.
    scored.emplace_back(score, &memory);
  }
  // The sort must be stable: memories with equal scores keep the index's order, which alone
  // decides who stays within `k` when the query has no words.
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.first > b.first; });
  if (scored.size() > k)
    scored.resize(static_cast<std::size_t>(k));

  std::vector<Remembered> chosen;
  chosen.reserve(scored.size());
  for (const auto& [score, memory] : scored)
    chosen.push_back(*memory);
  // With 100 budget tokens, `fitted` gets 400 bytes, of which the 38-byte header leaves 362 for
  // memory lines.
  return Delivered{mode, fitted(chosen, saturating_times(budget_tokens, bytes_per_token)),
                   workspace};
}

// Scans once, tracking the current run's start and its length in characters, not bytes. "My cat's
// toys" gives "cat" and "toys"; "My" and "s" are too short.
std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  std::size_t start = 0;
  std::size_t characters = 0;
  auto close = [&](std::size_t end) {
    if (characters >= word_least)
      out.insert(text::lowered(text.substr(start, end - start)));
    characters = 0;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Scalar s = text::decode_at(text, at);
    if (s.valid && text::is_alphanumeric(s.point)) {
      if (characters == 0)
        start = at;
      ++characters;
    } else {
      // Invalid bytes end a word just as punctuation does.
      close(at);
    }
    at += s.length;
  }
  // A word that runs to the end of the text has no separator after it, so it is closed here.
  close(at);
  return out;
}

// Greedy, in the given order. A budget of 60 leaves 22 bytes: a 10-byte text takes 13, a 12-byte
// one needs 15 and is skipped, and a 5-byte one still fits with its 8.
std::vector<Remembered> fitted(const std::vector<Remembered>& memories, std::uint64_t budget) {
  // The comparison keeps the unsigned subtraction from wrapping; a budget no larger than the
  // header leaves no room, and nothing is chosen.
  std::uint64_t room = budget > context_header.size() ? budget - context_header.size() : 0;
  std::vector<Remembered> out;
  for (const auto& memory : memories) {
    const std::uint64_t need = memory.text.size() + line_overhead;
    if (room < need)
      continue;
    room -= need;
    out.push_back(memory);
  }
  return out;
}

std::string context_of(const std::vector<Remembered>& memories) {
  if (memories.empty())
    return {};
  std::string out(context_header);
  for (const auto& memory : memories) {
    // These three bytes are what `line_overhead` counts for each memory.
    out += "\n- ";
    out += memory.text;
  }
  return out;
}

} // namespace corvane::memory::index
