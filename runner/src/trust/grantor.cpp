/*
 * Carries the owner's decisions from the waiting list to the store, and keeps the declines that
 * hide an executable from that list. pending() has to run before a shortened pin can be used,
 * because it records the pins chosen() searches. Approvals of executables, roots and layers pass
 * through ceremony(), which applies the cool-down and lets one run at a time; declining and
 * revoking do not. The declines, the last list and the time of the last decline each have their
 * own mutex, and a fourth is held while the store is asked.
 */
#include "trust/grantor.hpp"

#include <fmt/format.h>

#include "trust/layer.hpp"
#include "trust/shown.hpp"
#include "json/json.hpp"

namespace corvane::trust::grantor {

namespace {

// A file that is missing, unreadable, not JSON or not a list of strings counts as no declines. The
// effect is that things declined earlier are listed again; nothing becomes approved by it.
std::set<std::string> read_declines(const Path& path) {
  auto bytes = grants::read_bounded(path, grants::narrowed_file_max);
  if (!bytes || !*bytes)
    return {};
  auto doc = json::parse(**bytes);
  if (!doc)
    return {};
  auto list = json::read<std::vector<std::string>>(*doc);
  if (!list)
    return {};
  std::set<std::string> out;
  // Stops after declines_max entries: of 300 in the file the first 256 are taken.
  for (std::size_t i = 0; i < list->size() && i < declines_max; ++i)
    out.insert((*list)[i]);
  return out;
}

} // namespace

// declines_path() reads home_, so home_ must be initialised before declines_. Members are
// initialised in the order the class declares them, so that order has to stay.
Grantor::Grantor(std::shared_ptr<store::Store> store, home::Home home, Clock::duration cool_down)
    : store_(std::move(store)), home_(std::move(home)), cool_down_(cool_down),
      declines_(read_declines(declines_path())) {}

std::vector<Executable> Grantor::waiting(const std::vector<Executable>& executables,
                                         const Grants& grants) const {
  std::lock_guard hold(declines_lock_);
  std::vector<Executable> out;
  for (auto& executable : grants.pending(executables))
    if (!declines_.contains(executable.pin()))
      out.push_back(std::move(executable));
  return out;
}

// waiting() has released the declines lock by the time the last list is locked, so the two are not
// held together. The new pins replace the old list and are not merged into it, so a shortened pin
// counts only against the latest listing.
std::vector<Executable> Grantor::pending(const std::vector<Executable>& executables,
                                         const Grants& grants) {
  auto list = waiting(executables, grants);
  std::set<std::string> pins;
  for (const auto& executable : list)
    pins.insert(executable.pin());
  std::lock_guard hold(last_list_lock_);
  last_list_ = std::move(pins);
  return list;
}

std::expected<Executable, TrustError> Grantor::chosen(const std::vector<Executable>& executables,
                                                      const Grants& grants,
                                                      std::string_view typed) const {
  // Held for the whole call because last_list_ is passed by reference and a concurrent pending()
  // could replace it.
  std::lock_guard hold(last_list_lock_);
  return grants.chosen(executables, typed, last_list_);
}

// Chooses among everything the grants leave pending and does not look at the declines, so the full
// pin can still approve something declined earlier.
std::expected<Executable, TrustError> Grantor::admit(const std::vector<Executable>& executables,
                                                     const Grants& grants, std::string_view typed,
                                                     const std::optional<Terminal>& terminal) {
  CORVANE_TRY(executable, chosen(executables, grants, typed));
  // Sixteen digits is also the shortest pin that may be typed, so the owner can compare this text
  // with the listing.
  std::string reason =
      fmt::format("pin {} \u00b7 Approve {}", executable.pin().substr(0, 16), executable.display());
  if (auto held = ceremony(Grant::of(executable), reason, terminal); !held)
    return std::unexpected(std::move(held.error()));
  return executable;
}

std::expected<Executable, TrustError> Grantor::decline(const std::vector<Executable>& executables,
                                                       const Grants& grants,
                                                       std::string_view typed) {
  CORVANE_TRY(executable, chosen(executables, grants, typed));
  std::set<std::string> live;
  for (const auto& waiting : grants.pending(executables))
    live.insert(waiting.pin());
  std::lock_guard hold(declines_lock_);
  // Forgets declines of things that no longer wait, so the set does not collect pins of resources
  // since changed or removed. The pin being declined was chosen from the pending ones, so it is
  // live.
  std::erase_if(declines_, [&](const std::string& pin) { return !live.contains(pin); });
  declines_.insert(executable.pin());
  std::vector<std::string> kept;
  for (const auto& pin : declines_) {
    if (kept.size() == declines_max)
      break;
    kept.push_back(pin);
  }
  // The declines lock is still held here, so two declines cannot write the file at once. The set
  // in memory is already updated, so after a failed write the caller gets an error while the
  // executable stays hidden for the life of this object.
  if (auto ready = home_.ensure(); !ready)
    return std::unexpected(TrustError::store(ready.error().message()));
  if (auto written = home::write_private(declines_path(), json::compact(json::write(kept)));
      !written)
    return std::unexpected(TrustError::store(written.error().message()));
  return executable;
}

std::expected<Path, TrustError> Grantor::add_root(const Path& folder, const places::Places& places,
                                                  const std::optional<Terminal>& terminal) {
  // Checked before the ceremony, so the owner is not asked about a folder that would be refused.
  // The path returned here is the one shown, granted and handed back, not the one passed in.
  CORVANE_TRY(root, grants::root_of(folder, places, home_));
  std::string reason = fmt::format("Let Corvane run sessions under {}", shown_path(root));
  if (auto held = ceremony(Grant(Grant::Root{root}), reason, terminal); !held)
    return std::unexpected(std::move(held.error()));
  return root;
}

std::expected<bool, TrustError> Grantor::remove_root(const Grants& grants, const Path& folder) {
  Path canonical = layer::resolved(folder);
  for (const auto& root : grants.roots) {
    // Compares both the resolved path and the path as given, so a root whose path now resolves
    // elsewhere can still be removed by its stored spelling.
    if (root != canonical && root != folder)
      continue;
    if (auto gone = store_->revoke(Grant(Grant::Root{root})); !gone)
      return std::unexpected(std::move(gone.error()));
    return true;
  }
  return false;
}

std::expected<Layer, TrustError> Grantor::admit_layer(const Path& folder,
                                                      const std::optional<Terminal>& terminal) {
  // The layer is read once, and that one reading supplies the folder shown, the digest granted and
  // the value returned, so all three agree.
  auto read = layer::of(folder);
  if (!read)
    return std::unexpected(TrustError(std::move(read.error())));
  std::string reason = fmt::format("Let driven Codex runs load {}", shown_path(read->folder));
  if (auto held = ceremony(Grant(Grant::Layer{read->folder, read->digest}), reason, terminal);
      !held)
    return std::unexpected(std::move(held.error()));
  return std::move(*read);
}

std::expected<void, TrustError> Grantor::ceremony(const Grant& grant, std::string_view reason,
                                                  const std::optional<Terminal>& terminal) {
  {
    std::lock_guard hold(last_decline_lock_);
    // With a cool-down of 30 seconds and a decline at second 100, a request at second 110 is
    // refused because 10 is less than 30, and one at second 130 goes on. The block ends the lock
    // before the store is asked, which may take as long as the owner does.
    if (last_decline_ && Clock::now() - *last_decline_ < cool_down_)
      return std::unexpected(TrustError(TrustError::Kind::Cooling));
  }
  // Tries the lock and does not wait, so a second request is told Busy at once and does not queue
  // a prompt behind the first.
  std::unique_lock running(ceremony_, std::try_to_lock);
  if (!running.owns_lock())
    return std::unexpected(TrustError(TrustError::Kind::Busy));
  auto held = store_->grant(grant, reason, terminal);
  // Only a decline starts the cool-down. After any other failure the owner can try again straight
  // away.
  if (!held && held.error().kind() == TrustError::Kind::Declined) {
    std::lock_guard hold(last_decline_lock_);
    last_decline_ = Clock::now();
  }
  return held;
}

void Grantor::declined_at(Clock::time_point when) {
  std::lock_guard hold(last_decline_lock_);
  last_decline_ = when;
}

} // namespace corvane::trust::grantor
