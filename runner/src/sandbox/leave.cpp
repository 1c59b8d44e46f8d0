/*
 * Records a box's processes while it starts, holds the boxed program back until that is done, and
 * settles the box when its handle goes. The leader's pid is named into a shared slot, where the
 * detached watcher and the admission both wait for it before they write the members they find to
 * the ledger. The admission then sets the handed flag, which stops the watcher.
 */
#include "sandbox/leave.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "owner/unix.hpp"
#include "process/unix.hpp"

namespace corvane::sandbox {

namespace {

constexpr auto leader_wait = std::chrono::seconds(10);

} // namespace

void Leading::named(std::uint32_t pid) const {
  {
    std::lock_guard hold(led_->mutex);
    led_->leader = pid;
  }
  led_->named.notify_all();
}

std::optional<process::Life> Leading::awaited(std::chrono::nanoseconds wait) const {
  std::unique_lock hold(led_->mutex);
  // The predicate is tested before the first wait, so a pid named earlier is found without a
  // notification.
  if (!led_->named.wait_for(hold, wait, [&] { return led_->leader.has_value(); }))
    return std::nullopt;
  const auto pid = *led_->leader;
  hold.unlock();
  // A pid above 2147483647 turns negative as a signed process id, and calls such as kill take a
  // negative id for a process group.
  if (static_cast<std::int32_t>(pid) < 0)
    return std::nullopt;
  return process::Life::of(pid);
}

std::expected<void, std::error_code> Leading::watched(quarantine::Ledger ledger,
                                                      std::filesystem::path record,
                                                      std::shared_ptr<Led> led) {
  try {
    // The thread is detached and may outlive the caller, so it owns all it uses through its
    // captures.
    std::thread watcher(
        [ledger = std::move(ledger), record = std::move(record), led = std::move(led)] {
          ::pthread_setname_np(::pthread_self(), "box-members");
          auto leader = Leading(led).awaited(leader_wait);
          if (!leader || led->handed.load())
            return;
          std::vector<process::Life> recorded;
          while (!led->handed.load()) {
            if (!leader->lives())
              return;
            auto members = process::unix::members(*leader);
            const bool fresh = std::any_of(members.begin(), members.end(), [&](const auto& life) {
              return std::find(recorded.begin(), recorded.end(), life) == recorded.end();
            });
            // The list moves on only when the write went through, so a failed write is tried again
            // about 10 ms later.
            if (fresh && ledger.started(record, *leader, members))
              recorded = std::move(members);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        });
    watcher.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
  return {};
}

Leave::Leave(quarantine::Ledger ledger, home::Home home, quarantine::Joined joined)
    : ledger_(std::move(ledger)), home_(std::move(home)), joined_(std::move(joined)),
      led_(std::make_shared<Led>()) {}

// A moved-from optional stays engaged, so each one is emptied by exchange; otherwise dropping the
// old handle would settle the box the new one holds.
Leave::Leave(Leave&& other) noexcept
    : ledger_(other.ledger_), home_(other.home_),
      joined_(std::exchange(other.joined_, std::nullopt)),
      temp_(std::exchange(other.temp_, std::nullopt)),
      bridge_(std::exchange(other.bridge_, std::nullopt)),
      short_temp_(std::exchange(other.short_temp_, std::nullopt)),
      handoff_(std::exchange(other.handoff_, std::nullopt)), led_(other.led_) {}

Leave::~Leave() {
  leaving(true);
}

handoff::Admission Leave::admitting() const {
  auto led = led_;
  auto ledger = ledger_;
  auto home = home_;
  std::optional<std::filesystem::path> record;
  if (joined_)
    record = joined_->record;
  return [led = std::move(led), ledger = std::move(ledger), home = std::move(home),
          record = std::move(record)]() -> bool {
    auto leader = Leading(led).awaited(leader_wait);
    bool recorded = false;
    if (leader && record) {
      auto members = process::unix::members(*leader);
      recorded = ledger.started(*record, *leader, members);
    }
    // Set after the admission's own recording, so the watcher keeps covering the box until then,
    // and set on failure too, since the watcher loops until it sees the flag or the leader ends.
    led->handed.store(true);
    if (!recorded)
      home.log(fmt::format("box: the record {} cannot name every process of the box it holds, so "
                           "the boxed program is not let run",
                           record ? record->string() : std::string()));
    return recorded;
  };
}

void Leave::leaving(bool again) noexcept {
  try {
    if (auto handed = std::exchange(handoff_, std::nullopt)) {
      std::error_code ignored;
      if (std::filesystem::exists(std::filesystem::symlink_status(handed->first, ignored)))
        (void)owner::unix::pipe_closed(handed->first);
      std::filesystem::remove(handed->second, ignored);
    }
    if (joined_) {
      auto joined = std::move(*joined_);
      // Emptied before the ledger is called, so a second call or the drop does not settle the same
      // box twice, even after a throw.
      joined_.reset();
      for (const auto& item : ledger_.left(joined, quarantine::entries, again))
        quarantine::reported(home_, item);
      // A record still on disk means its box did not end or its snapshot is still kept there. The
      // resets then only forget the paths, and the early return leaves the folders in place.
      struct stat st {};
      if (::lstat(joined.record.c_str(), &st) == 0) {
        bridge_.reset();
        short_temp_.reset();
        if (auto temp = std::exchange(temp_, std::nullopt))
          home_.log(fmt::format("box: the folder {} stays while the record {} holds its box, for "
                                "the next start to clear",
                                temp->string(), joined.record.string()));
        return;
      }
    }
    for (auto* held : {&bridge_, &short_temp_, &temp_}) {
      auto folder = std::exchange(*held, std::nullopt);
      if (!folder)
        continue;
      std::error_code error;
      std::filesystem::remove_all(*folder, error);
      if (error && error != std::errc::no_such_file_or_directory)
        home_.log(fmt::format("box: the folder {} of a box cannot be removed: {}", folder->string(),
                              error.message()));
    }
  } catch (...) {
    // Settling never throws out of a drop; what it could not do stays for the next start.
  }
}

} // namespace corvane::sandbox
