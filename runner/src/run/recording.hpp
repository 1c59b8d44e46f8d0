#pragma once

// The outlet every engine adapter gets: it forwards to the owner's outlet, collects the main
// agent's replies as the turn's answer, turns a fresh engine session after a rewind into a
// carried one, and keeps quiet for a hidden summary turn.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run/outlet.hpp"
#include "text/text.hpp"

namespace corvane::run {

// The most bytes of a turn's answer.
inline constexpr std::size_t answer_limit = 8192;

class Recording final : public Outlet {
public:
  Recording(Outlet& inner, bool quiet, std::optional<std::string> from = std::nullopt)
      : from_(std::move(from)), inner_(inner), quiet_(quiet) {}

  void event(const std::string& session, event::Event event) override;
  void delta(const std::string& session, event::Delta delta) override;
  void native(const std::string& session, engine::Engine engine,
              const std::string& native) override;
  void resumed(const std::string& session, engine::Engine engine,
               const std::string& native) override;
  void carried(const std::string& session, engine::Engine engine, const std::string& from,
               const std::string& native) override;
  void started(const std::string& session, std::uint32_t pid, const std::filesystem::path& folder,
               RunPermission permission) override;
  void ended(const std::string& session, std::uint32_t pid) override;
  bool silent(const std::string& session, std::uint32_t pid) override;
  void rated(const std::filesystem::path& folder, cloud::protocol::Windows windows) override;

  // The collected replies joined by blank lines, cut to 8192 bytes; none when none came.
  [[nodiscard]] std::optional<std::string> answer() const;
  // Whether the engine process started.
  [[nodiscard]] bool was_started() const noexcept { return started_; }

private:
  std::optional<std::string> from_;
  Outlet& inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  bool quiet_;
  bool started_ = false;
};

using text::cut_text;

} // namespace corvane::run
