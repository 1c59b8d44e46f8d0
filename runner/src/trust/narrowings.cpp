/*
 * Reads, merges and writes the stricter tool settings kept for server approvals. Data goes from
 * Narrowings::read through `joined`, which adds the copy held in Kept, to `with`, which prunes and
 * adds; `narrow` then writes the result back. `refreshed` takes the merge alone into the grants,
 * while `ratchet` goes through the write. Of the two mutexes, the one for writing is taken first
 * and the one for the held copy second.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "guard/tools/tools.hpp"
#include "owner/owner.hpp"
#include "trust/grants.hpp"
#include "trust/shown.hpp"

namespace corvane::trust::grants {

namespace {

TrustError unreadable(const Path& path, std::string_view reason) {
  return TrustError::store(fmt::format("{}: {}", shown_path(path), reason));
}

} // namespace

std::expected<std::optional<std::string>, owner::IoError> read_bounded(const Path& path,
                                                                       std::size_t limit) {
  owner::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT)
      return std::nullopt;
    return std::unexpected(owner::IoError::last());
  }
  auto bytes = owner::read_whole(fd.get(), limit);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<Narrowings, TrustError> Narrowings::read(const Path& path) {
  auto bytes = read_bounded(path, narrowed_file_max);
  if (!bytes)
    return std::unexpected(unreadable(path, bytes.error().message()));
  if (!*bytes)
    return Narrowings{};
  // read_bounded does not refuse a long file itself, it returns one byte past the limit: 4,194,304
  // bytes pass here, 4,194,305 do not.
  if ((*bytes)->size() > narrowed_file_max)
    return std::unexpected(unreadable(path, "too large"));
  // A member named twice in the outer object keeps its last value; anywhere deeper it is
  // refused, as in every other record.
  auto doc = json::parse(**bytes, json::Repeats::LastWinsAtTop);
  if (!doc)
    return std::unexpected(unreadable(path, doc.error().message()));
  auto map = json::read<Map>(*doc);
  if (!map)
    return std::unexpected(unreadable(path, map.error().message()));
  return Narrowings(std::move(*map));
}

std::expected<void, TrustError> Narrowings::store(const Path& path) const {
  std::string bytes;
  bytes.reserve(128);
  bytes += json::compact(json::write(map_));
  if (auto written = home::write_private(path, bytes); !written)
    return std::unexpected(TrustError::store(written.error().message()));
  return {};
}

// Settings that are each stricter somewhere stay side by side. With one kept that is strict on
// tool x only, settings strict on y only join it, settings as strict on x and also strict on y
// replace it, and an equal copy changes nothing.
void Narrowings::keep(const std::string& key, const ToolPermissions& settings) {
  auto& list = map_[key];
  for (const auto& kept : list)
    if (!guard::tools::loosens(kept, std::span(&settings, 1)))
      return;
  std::erase_if(list, [&](const ToolPermissions& kept) {
    return !guard::tools::loosens(settings, std::span(&kept, 1));
  });
  list.push_back(settings);
}

Narrowings Narrowings::joined(Narrowings other) && {
  for (const auto& [key, list] : other.map_)
    for (const auto& settings : list)
      keep(key, settings);
  return std::move(*this);
}

Narrowings Narrowings::with(Narrowings map, const std::vector<Approval>& approvals,
                            const std::vector<std::pair<std::string, ToolPermissions>>& fresh) {
  std::map<std::string, std::string> by_pin;
  // The last approval of a pin wins: after keys p:1 and then p:2 only p:2 is live, and what was
  // kept under p:1 is dropped below.
  for (const auto& approval : approvals)
    by_pin[approval.pin] = approval.key();
  std::set<std::string> live;
  for (const auto& [pin, key] : by_pin)
    live.insert(key);
  std::erase_if(map.map_, [&](const auto& entry) { return !live.contains(entry.first); });
  for (const auto& [key, settings] : fresh)
    map.keep(key, settings);
  return map;
}

// The pointer leads into the map and lasts only until that key is erased; null means the key is
// absent.
const std::vector<ToolPermissions>* Narrowings::find(const std::string& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

Path narrowed_file(const home::Home& home) {
  return home.path() / "narrowed.json";
}

std::expected<Narrowings, TrustError>
Kept::narrowed_to(const Path& file, const std::vector<Approval>& approvals,
                  const std::vector<std::pair<std::string, ToolPermissions>>& fresh) {
  CORVANE_TRY(on_disk, Narrowings::read(file));
  // Locked after the read, so file access does not hold up other users of the copy, and a failed
  // read has returned before `held_` is moved from.
  std::lock_guard hold(holding_);
  Narrowings merged = std::move(on_disk).joined(std::move(held_));
  held_ = Narrowings::with(std::move(merged), approvals, fresh);
  return held_;
}

std::expected<Narrowings, TrustError>
Kept::narrow(const home::Home& home, const std::vector<Approval>& approvals,
             const std::vector<std::pair<std::string, ToolPermissions>>& fresh) {
  // Spans read, merge and write, so two calls cannot overwrite each other's narrowings. The mutex
  // is not recursive: a caller that holds write_lock() must not call this.
  std::lock_guard write(writing_);
  CORVANE_TRY(narrowed, narrowed_to(narrowed_file(home), approvals, fresh));
  // A failure from here on is returned, but the fresh settings are already in `held_` and go into
  // the next merge.
  if (auto ready = home.ensure(); !ready)
    return std::unexpected(TrustError::store(ready.error().message()));
  if (auto stored = narrowed.store(narrowed_file(home)); !stored)
    return std::unexpected(std::move(stored.error()));
  return narrowed;
}

// Needs `grants.approvals` filled first: narrowings of approvals not listed there are dropped from
// the held copy.
void refreshed(const home::Home& home, Grants& grants, Kept& kept) {
  auto narrowed = kept.narrowed_to(narrowed_file(home), grants.approvals, {});
  if (narrowed) {
    grants.narrowings = std::move(*narrowed);
    return;
  }
  home.log(fmt::format("no server approval holds, the stricter settings kept are unreadable: {}",
                       narrowed.error().message()));
  grants.narrowings_unreadable = true;
}

bool ratchet(const home::Home& home, const Grants& grants, const std::vector<harness::Mcp>& servers,
             Kept& kept, bool stopping) {
  auto stricter = grants.narrowing(servers);
  if (stricter.empty())
    return false;
  // Leaves before Kept is touched, so the settings are not held in memory either.
  if (stopping) {
    home.log("a stricter server setting is not kept: the runner is stopping");
    return false;
  }
  auto narrowed = kept.narrow(home, grants.approvals, stricter);
  if (!narrowed) {
    home.log(fmt::format("a stricter server setting is not kept: {}", narrowed.error().message()));
    return false;
  }
  home.log(fmt::format("{} servers set stricter than approved: the stricter setting bounds them "
                       "until approved again",
                       stricter.size()));
  return true;
}

} // namespace corvane::trust::grants
