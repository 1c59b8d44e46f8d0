/*
 * Sits between an engine adapter and the owner's outlet, passing calls on while it gathers the
 * reply texts that answer() later joins. A quiet turn withholds events, deltas and session ids
 * from the owner, yet still gathers replies and still reports the process and rate windows. The
 * mutex guards the gathered texts.
 */
#include "run/recording.hpp"

#include "text/text.hpp"

namespace corvane::run {

void Recording::event(const std::string& session, event::Event event) {
  // Replies that name an agent and blank ones are left out, so answer() gives none if nothing else
  // came.
  if (event.kind == event::Kind::Reply && !event.agent && event.text &&
      !text::trimmed_white_space(*event.text).empty()) {
    // The lock ends with this block, before the owner is called, and the text is copied because
    // the event is moved on below.
    std::lock_guard hold(mutex_);
    texts_.push_back(*event.text);
  }
  if (!quiet_)
    inner_.event(session, std::move(event));
}

void Recording::delta(const std::string& session, event::Delta delta) {
  if (!quiet_)
    inner_.delta(session, std::move(delta));
}

void Recording::native(const std::string& session, engine::Engine engine,
                       const std::string& native) {
  if (quiet_)
    return;
  // With an earlier id "a", a new id "b" is reported as carried from "a"; the same id "a" again
  // counts as plain native.
  if (from_ && *from_ != native)
    inner_.carried(session, engine, *from_, native);
  else
    inner_.native(session, engine, native);
}

void Recording::resumed(const std::string& session, engine::Engine engine,
                        const std::string& native) {
  if (!quiet_)
    inner_.resumed(session, engine, native);
}

void Recording::carried(const std::string& session, engine::Engine engine, const std::string& from,
                        const std::string& native) {
  if (!quiet_)
    inner_.carried(session, engine, from, native);
}

void Recording::started(const std::string& session, std::uint32_t pid,
                        const std::filesystem::path& folder, RunPermission permission) {
  started_ = true;
  inner_.started(session, pid, folder, permission);
}

void Recording::ended(const std::string& session, std::uint32_t pid) {
  inner_.ended(session, pid);
}

bool Recording::silent(const std::string& session, std::uint32_t pid) {
  return inner_.silent(session, pid);
}

void Recording::rated(const std::filesystem::path& folder, cloud::protocol::Windows windows) {
  inner_.rated(folder, std::move(windows));
}

std::optional<std::string> Recording::answer() const {
  std::lock_guard hold(mutex_);
  if (texts_.empty())
    return std::nullopt;
  std::string joined;
  for (const auto& text : texts_) {
    // Gathered texts are not blank, so an empty `joined` means the first one: "A" and "B" give
    // "A", a blank line, "B". The limit applies to the joined text, separators included.
    if (!joined.empty())
      joined += "\n\n";
    joined += text;
  }
  return cut_text(joined, answer_limit);
}

} // namespace corvane::run
