/*
 * Flattens outlet calls into plain records that a test can compare after a run. The overrides,
 * apart from the silence query, build a Call and pass it to add(), which appends under a mutex, so
 * calls from several threads end up in one order. Readers get copies taken under the same mutex
 * and can look while a run is still going.
 */
#pragma once

// An outlet that records every call in order, and answers `silent` as the test sets it.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "run/outlet.hpp"

namespace corvane::run::testing {

struct Call {
  std::string op;
  std::string session;
  std::string a; // engine, pid or folder
  std::string b; // native id, from id or text
  // An event's status word, or for "carried" the native id that follows the one in b.
  std::string c;
  std::optional<event::Event> event;
};

class Told final : public Outlet {
public:
  void event(const std::string& session, event::Event event) override {
    Call call{"event", session, std::string(text::to_word(event.kind)), event.text.value_or(""),
              {},      {}};
    if (event.status)
      call.c = std::string(text::to_word(*event.status));
    // Moved last, because the kind, text and status above are read from it first.
    call.event = std::move(event);
    add(std::move(call));
  }
  void delta(const std::string& session, event::Delta delta) override {
    add({"delta", session, {}, delta.text, {}, {}});
  }
  void native(const std::string& session, engine::Engine engine,
              const std::string& native) override {
    add({"native", session, std::string(engine::to_word(engine)), native, {}, {}});
  }
  void resumed(const std::string& session, engine::Engine engine,
               const std::string& native) override {
    add({"resumed", session, std::string(engine::to_word(engine)), native, {}, {}});
  }
  void carried(const std::string& session, engine::Engine engine, const std::string& from,
               const std::string& native) override {
    add({"carried", session, std::string(engine::to_word(engine)), from, native, {}});
  }
  // The permission is not recorded, so a test cannot check it here.
  void started(const std::string& session, std::uint32_t pid, const std::filesystem::path& folder,
               RunPermission) override {
    add({"started", session, std::to_string(pid), folder.string(), {}, {}});
  }
  void ended(const std::string& session, std::uint32_t pid) override {
    add({"ended", session, std::to_string(pid), {}, {}, {}});
  }
  // Counted but not put among the calls, so asking does not disturb the order that ops() shows. A
  // set on_silent takes precedence over silent_answer.
  bool silent(const std::string& session, std::uint32_t pid) override {
    asked_silent.fetch_add(1);
    if (on_silent)
      return on_silent(session, pid);
    return silent_answer.load();
  }
  void rated(const std::filesystem::path& folder, cloud::protocol::Windows) override {
    add({"rated", {}, folder.string(), {}, {}, {}});
  }

  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard hold(mutex_);
    return calls_;
  }
  // Events carry their kind, as "event " and its word; other calls give just their name.
  [[nodiscard]] std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& call : calls())
      out.push_back(call.op == "event" ? "event " + call.a : call.op);
    return out;
  }

  std::atomic<bool> silent_answer{true};
  std::atomic<int> asked_silent{0};
  // Not guarded by the mutex, so set it before another thread can ask.
  std::function<bool(const std::string&, std::uint32_t)> on_silent;

private:
  void add(Call call) {
    std::lock_guard hold(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

} // namespace corvane::run::testing
