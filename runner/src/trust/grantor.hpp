#pragma once

// The Grantor carries out every change the owner makes to the grants: approving a waiting
// executable, declining one, adding and removing a project root, approving a Codex layer and
// keeping stricter tool settings. Only one approval ceremony runs at a time, and after the
// owner declined one no new one starts for the cool-down.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "home/home.hpp"
#include "places/places.hpp"
#include "trust/error.hpp"
#include "trust/executable.hpp"
#include "trust/grants.hpp"
#include "trust/presence.hpp"
#include "trust/store.hpp"

namespace corvane::trust::grantor {

using Path = std::filesystem::path;
using grants::Grant;
using grants::Grants;
using presence::Terminal;

// Declines kept in declines.json at most.
inline constexpr std::size_t declines_max = 256;

class Grantor {
public:
  using Clock = std::chrono::steady_clock;

  // Reads declines.json once; a missing or malformed one starts empty.
  Grantor(std::shared_ptr<store::Store> store, home::Home home, Clock::duration cool_down);
  Grantor(const Grantor&) = delete;
  Grantor& operator=(const Grantor&) = delete;

  [[nodiscard]] const std::shared_ptr<store::Store>& store() const noexcept { return store_; }

  // The pending executables the owner has not declined, in the order given.
  [[nodiscard]] std::vector<Executable> waiting(const std::vector<Executable>& executables,
                                                const Grants& grants) const;
  // The same, remembered as the last list shown.
  [[nodiscard]] std::vector<Executable> pending(const std::vector<Executable>& executables,
                                                const Grants& grants);
  // The executable the typed pin names, chosen under the last list's lock.
  [[nodiscard]] std::expected<Executable, TrustError>
  chosen(const std::vector<Executable>& executables, const Grants& grants,
         std::string_view typed) const;
  [[nodiscard]] std::expected<Executable, TrustError>
  admit(const std::vector<Executable>& executables, const Grants& grants, std::string_view typed,
        const std::optional<Terminal>& terminal);
  [[nodiscard]] std::expected<Executable, TrustError>
  decline(const std::vector<Executable>& executables, const Grants& grants, std::string_view typed);
  // The root's canonical path once the owner approved it.
  [[nodiscard]] std::expected<Path, TrustError> add_root(const Path& folder,
                                                         const places::Places& places,
                                                         const std::optional<Terminal>& terminal);
  // Whether a stored root was revoked.
  [[nodiscard]] std::expected<bool, TrustError> remove_root(const Grants& grants,
                                                            const Path& folder);
  [[nodiscard]] std::expected<Layer, TrustError>
  admit_layer(const Path& folder, const std::optional<Terminal>& terminal);

  // The narrowings kept, for a reload of the grants (`refreshed`) and a harness coming into
  // force (`ratchet`).
  [[nodiscard]] grants::Kept& kept() noexcept { return kept_; }

  // Runs one approval: Cooling within the cool-down of a decline, Busy while another runs.
  [[nodiscard]] std::expected<void, TrustError>
  ceremony(const Grant& grant, std::string_view reason, const std::optional<Terminal>& terminal);

  // Tests move the clock of the cool-down.
  void declined_at(Clock::time_point when);

private:
  [[nodiscard]] Path declines_path() const { return home_.path() / "declines.json"; }

  std::shared_ptr<store::Store> store_;
  home::Home home_;
  Clock::duration cool_down_;
  std::mutex ceremony_;
  mutable std::mutex last_decline_lock_;
  std::optional<Clock::time_point> last_decline_;
  mutable std::mutex declines_lock_;
  std::set<std::string> declines_;
  mutable std::mutex last_list_lock_;
  std::set<std::string> last_list_;
  grants::Kept kept_;
};

} // namespace corvane::trust::grantor
