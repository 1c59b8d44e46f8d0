/*
 * Undoes a pairing on this machine and words the result for the user. `unpair` takes the home's
 * lock, stopping a running runner if it must, then reads the credential, removes what was
 * installed, tells the cloud, forgets the credential and lets the lock go. The credential is read
 * before anything is deleted, because the cloud call needs it. Once the lock is held, a failing
 * step does not end the run: its reason is stored in the `Unpaired` report and the next step
 * follows. The helpers share one `Removal`, each appending what it removed or failed to remove,
 * and `Unpaired::text` turns the finished report into lines.
 */
#include "pair/unpair.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "cloud/cloud.hpp"
#include "home/shared.hpp"
#include "local/local.hpp"
#include "memory/sync.hpp"
#include "owner/unix/tree.hpp"
#include "package/package.hpp"
#include "process/pool.hpp"
#include "sandbox/session.hpp"
#include "text/text.hpp"

namespace corvane::pair {

namespace asio = boost::asio;
using home::Fate;

namespace {

std::string shown(const Path& path) {
  return text::lossy_utf8(path.native());
}

// `lstat` does not follow links, so a dangling symlink still counts as present. Any failure of the
// call, a missing parent or a denied folder alike, counts as absent.
bool present(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The stored credential: none when the home holds none, else the record or why it cannot be
// read.
using Stored = std::expected<std::optional<home::Credential>, std::string>;

// Splits three cases that callers treat differently: a credential, an empty optional when the home
// is not paired, and an error text for anything else. Not being paired is thus a normal answer and
// not a failure.
Stored stored_credential(const home::Home& home) {
  auto held = home.held_in(false);
  if (held)
    return std::optional<home::Credential>(std::move(*held));
  if (held.error().kind() == home::HomeError::Kind::NotPaired)
    return std::optional<home::Credential>();
  return std::unexpected(held.error().message());
}

// The coroutine takes `stored` by reference, so the caller must keep it alive until the await
// ends; `unpair` holds it in a local. The two cases without a usable credential return before any
// client is built.
asio::awaitable<CloudFate> tell_cloud(const Stored& stored, asio::any_io_executor blocking) {
  if (!stored)
    co_return CloudFate{CloudFate::Kind::Unreadable, 0, stored.error()};
  if (!*stored)
    co_return CloudFate{CloudFate::Kind::NotPaired, 0, {}};
  const home::Credential& credential = **stored;
  auto cloud = co_await cloud::built(blocking, credential.cloud);
  if (!cloud)
    co_return CloudFate{CloudFate::Kind::Unreachable, 0, cloud.error().message()};
  auto reply = co_await cloud->call(cloud::Method::Post, "/machine/unpair", credential.credential,
                                    std::nullopt);
  if (!reply)
    co_return CloudFate{CloudFate::Kind::Unreachable, 0, reply.error().message()};
  // Any 2xx counts as revoked and 401 means the credential itself was not accepted. Every other
  // status is kept as a number for the report: a 503, for example, becomes `Refused` with 503.
  if (reply->status >= 200 && reply->status <= 299)
    co_return CloudFate{CloudFate::Kind::Revoked, 0, {}};
  if (reply->status == 401)
    co_return CloudFate{CloudFate::Kind::NotAccepted, 0, {}};
  co_return CloudFate{CloudFate::Kind::Refused, reply->status, {}};
}

// Everything between the lock and the cloud: plain disk work, run on the blocking pool.
struct Taken {
  Removal removal;
  Remains remains;
};

// The order matters: the uninstall result is assigned to `out.removal` as a whole, so it must come
// before the two steps that append to it. A failed uninstall is noted against the manifest and the
// other steps still run.
Taken taken_back(const home::Home& home, const places::Places& places) {
  Taken out;
  if (auto packaged = package::uninstall_this_machine(home, places))
    out.removal = std::move(*packaged);
  else
    out.removal.failed.emplace_back(Item{Item::Kind::File, home.path() / "manifest.json"},
                                    packaged.error().message());
  out.remains = forget_runner_state(home, places.home, out.removal);
  forget_the_command(command::CommandLink::of(home, places), out.removal);
  return out;
}

// Folds the result into one of three fates: an error gives `Kept` with its reason, true gives
// `Removed`, and false, when there was no credential to forget, gives `Nothing`.
CredentialFate credential_forgotten(const home::Home& home) {
  auto forgotten = forget_credentials(home);
  if (!forgotten)
    return {CredentialFate::Kind::Kept, forgotten.error().message()};
  return {*forgotten ? CredentialFate::Kind::Removed : CredentialFate::Kind::Nothing, {}};
}

// What the report names once the lock is let go.
struct Left {
  std::optional<Path> still_enabling;
  std::optional<Path> log;
};

Left left_behind(const home::Home& home, const places::Places& places) {
  Left out;
  out.still_enabling = still_enabling(places);
  if (Path log = home.path() / "runner.log"; present(log))
    out.log = std::move(log);
  return out;
}

} // namespace

// A `Shared` entry is explained through its parent folder, a `Root` one by its own path.
// `Unpaired::text` uses this for `Root` and groups the `Shared` entries under one heading itself.
std::string Remain::text() const {
  if (why == Why::Shared)
    return fmt::format("{} is not removed: {}", shown(path),
                       home::not_kept_to_itself(path.parent_path()));
  return fmt::format("Left {}: it is root's and holds the folders this user approved for every "
                     "Corvane home on this machine, so unpairing one home keeps it. `corvane "
                     "roots remove <folder>` takes one folder back.",
                     shown(path));
}

std::string_view kept_because(Item::Kind kind) noexcept {
  switch (kind) {
  case Item::Kind::File:
    return "changed after Corvane wrote it";
  case Item::Kind::Block:
    return "its text changed after Corvane placed it; while it still enables `corvane@corvane`, "
           "Claude Code reports the plugin missing until you remove that line";
  case Item::Kind::Folder:
    return "it holds files Corvane did not write";
  // Leaves the switch for the return below it, which also gives the function a result for a value
  // outside the enumerators.
  case Item::Kind::CodexEntry:
    break;
  }
  return "Codex is not found or its `corvane` entry is not Corvane's any more; run `codex mcp "
         "remove corvane` if you want it gone";
}

Remains forget_runner_state(const home::Home& home, const Path& user_home, Removal& removal) {
  Remains remains;
  // The account's memory leaves the user's files before the record that names it goes; a block
  // that could not be lifted for a failure keeps its record, for a retry.
  const Path synced = home.path() / "memory-synced.json";
  // Set only by a real failure. A block left alone because its text changed does not set it, so
  // the record may go although that block stays in the user's file.
  bool blocks_left = false;
  for (auto& lifted : memory::sync::lifted_all(synced)) {
    Item block{Item::Kind::Block, lifted.file};
    if (!lifted.kept) {
      removal.failed.emplace_back(std::move(block), lifted.kept.error().message());
      blocks_left = true;
    } else if (*lifted.kept == memory::sync::Kept::Lifted) {
      removal.removed.push_back(std::move(block));
    } else if (*lifted.kept == memory::sync::Kept::LeftAlone) {
      removal.failed.emplace_back(std::move(block),
                                  "its text changed after Corvane placed it, so it is left for "
                                  "you to take out");
    }
  }
  const auto layout = home.layout();
  // Only entries with these two fates are this function's concern; layout entries with another
  // fate are neither deleted nor reported here.
  auto forgotten = [](Fate fate) { return fate == Fate::Working || fate == Fate::AccountState; };
  // In a home shared with the user's own files no layout entry is deleted. Those that exist are
  // reported as remains, and the function returns before the deletions below. The memory blocks
  // above have been dealt with by then, shared home or not.
  if (home::shared_with_user(home, user_home)) {
    for (const auto& entry : layout)
      if (forgotten(entry.fate) && present(entry.path))
        remains.push_back({Remain::Why::Shared, entry.path});
    return remains;
  }
  const Path homes = home.path() / "session-homes";
  if (auto sessions = sandbox::session::sessions_in(homes))
    for (const auto& id : *sessions) {
      // Each session home goes through its own removal before the layout entries are deleted. One
      // that fails is recorded and the loop moves on to the next.
      const Path folder = homes / id;
      if (auto gone = sandbox::session::SessionHome::forgotten(folder); !gone)
        removal.failed.emplace_back(Item{Item::Kind::File, folder}, gone.error().message());
    }
  // Two passes over the layout, so that every `Working` entry is tried before the first
  // `AccountState` one, whatever order the layout lists them in.
  for (Fate fate : {Fate::Working, Fate::AccountState})
    for (const auto& entry : layout) {
      if (entry.fate != fate || (blocks_left && entry.path == synced))
        continue;
      auto gone = owner::unix::removed(entry.path);
      if (gone)
        continue;
      const auto& error = gone.error();
      // A refusal is told by its errno or by the error's kind, and it counts as a remain only for
      // `AccountState`. So EACCES on an `AccountState` entry is reported as root's, while the same
      // EACCES on a `Working` entry is a failure the user is asked to fix.
      const bool refused = error.code() == EPERM || error.code() == EACCES ||
                           error.kind() == owner::IoError::Kind::PermissionDenied;
      if (fate == Fate::AccountState && refused)
        remains.push_back({Remain::Why::Root, entry.path});
      else
        removal.failed.emplace_back(Item{Item::Kind::File, entry.path}, error.message());
    }
  return remains;
}

// Lists the files the memory record still names. After `forget_runner_state` met a failed lift the
// record is still there, so its files can be found here.
std::vector<Path> unlifted_blocks(const home::Home& home) {
  const auto synced = memory::sync::Synced::load(home.path() / "memory-synced.json");
  std::vector<Path> out;
  for (const auto& [file, placed] : synced.files)
    out.push_back(file);
  return out;
}

// Both the current and the pending credential are tried before either result is looked at, so a
// failure on the first does not leave the second untouched. If both fail, the current one's error
// is returned. True means at least one was there to forget.
std::expected<bool, home::HomeError> forget_credentials(const home::Home& home) {
  auto current = home.forget_in(false);
  auto pending = home.forget_in(true);
  if (!current)
    return std::unexpected(std::move(current.error()));
  if (!pending)
    return std::unexpected(std::move(pending.error()));
  return *current || *pending;
}

// `remove` has three outcomes: an error is recorded against the link, a path is reported as
// removed, and an empty optional adds nothing to the report.
void forget_the_command(const command::CommandLink& link, Removal& removal) {
  auto gone = link.remove();
  if (!gone) {
    removal.failed.emplace_back(Item{Item::Kind::File, link.link}, gone.error().message());
    return;
  }
  if (*gone)
    removal.removed.push_back(Item{Item::Kind::File, **gone});
}

// Gives the settings path when the plugin is listed there. A file that is missing, cannot be read
// or does not parse gives none, so the report then simply lacks that line.
std::optional<Path> still_enabling(const places::Places& places) {
  const Path settings = places.claude / "settings.json";
  std::ifstream in(settings, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set `bad`, a read error does. Without this check a
  // half-read file would go to the parser.
  if (in.bad())
    return std::nullopt;
  auto value = json::parse(bytes);
  if (!value)
    return std::nullopt;
  // Points into `value`, so it is valid only while `value` lives. It stays null when the document
  // is not an object or lacks the member.
  const json::Value* plugins = nullptr;
  if (value->is_object())
    if (auto at = value->find("enabledPlugins"); at != value->end())
      plugins = &*at;
  if (!plugins || !plugins->is_object() || !plugins->contains("corvane@corvane"))
    return std::nullopt;
  return settings;
}

// Home and places are taken by value because the coroutine outlives the call expression and copies
// them into its pool work. An error is returned only while getting the lock, before anything is
// removed; `wait` is handed to the step that waits for the running runner.
asio::awaitable<std::expected<Unpaired, local::LocalError>> unpair(home::Home home,
                                                                   places::Places places,
                                                                   asio::any_io_executor blocking,
                                                                   std::chrono::nanoseconds wait) {
  Unpaired report;
  auto first = local::hold(home);
  if (!first)
    co_return std::unexpected(std::move(first.error()));
  std::optional<local::Held> held;
  // An empty optional without an error means the lock is held elsewhere. The holder is then asked
  // to stop, and the lock is taken once this process is alone.
  if (*first) {
    held.emplace(std::move(**first));
  } else {
    local::protocol::GrantRequest stop{local::protocol::GrantRequest::Stop{}};
    auto after = co_await local::alone_after(home, std::move(stop), wait, blocking);
    if (!after)
      co_return std::unexpected(std::move(after.error()));
    held.emplace(std::move(*after));
    report.stopped_first = true;
  }
  // Moving out of an optional leaves it engaged with a moved-from value. Clearing it leaves `held`
  // as the one owner, so `held.reset()` below is what ends the lock.
  first->reset();

  auto read = [home] { return stored_credential(home); };
  auto stored = co_await process::on_pool(blocking, std::move(read));
  // A failure of the pool itself is turned into the same unreadable state as a failed read, so
  // `tell_cloud` has one case to handle.
  Stored credential =
      stored ? std::move(*stored) : Stored(std::unexpected(stored.error().message()));

  auto take = [home, places] { return taken_back(home, places); };
  auto taken = co_await process::on_pool(blocking, std::move(take));
  if (taken) {
    report.removal = std::move(taken->removal);
    report.remains = std::move(taken->remains);
  } else {
    report.removal.failed.emplace_back(Item{Item::Kind::File, home.path() / "manifest.json"},
                                       taken.error().message());
  }

  // Whatever the cloud answers, the credential is forgotten next; an unreachable cloud does not
  // stop it, and the report tells the user to revoke the machine by hand.
  report.cloud = co_await tell_cloud(credential, blocking);

  auto forget = [home] { return credential_forgotten(home); };
  auto forgotten = co_await process::on_pool(blocking, std::move(forget));
  report.credential = forgotten
                          ? std::move(*forgotten)
                          : CredentialFate{CredentialFate::Kind::Kept, forgotten.error().message()};
  // The lock covers every step that deletes. The look that follows only reads, so it can run
  // without it.
  held.reset();

  auto look = [home, places] { return left_behind(home, places); };
  if (auto left = co_await process::on_pool(blocking, std::move(look))) {
    report.still_enabling = std::move(left->still_enabling);
    report.log = std::move(left->log);
  }
  co_return report;
}

// After the opening credential sentence each part brings its own leading newline, so parts can be
// absent without leaving blank lines and the text ends without a newline.
std::string Unpaired::text() const {
  std::string out;
  if (stopped_first)
    out += "The running Corvane runner was stopped first.\n";
  switch (credential.kind) {
  case CredentialFate::Kind::Kept:
    out += fmt::format("The credential is kept on this machine ({}): run `corvane unpair` again "
                       "once it can be read, or revoke this machine in Settings › Machines.",
                       credential.reason);
    break;
  case CredentialFate::Kind::Removed:
    out += "Unpaired: the credential is removed from this machine.";
    break;
  case CredentialFate::Kind::Nothing:
    out += "This machine was not paired.";
    break;
  }
  switch (cloud.kind) {
  case CloudFate::Kind::Revoked:
    out += "\nThe Corvane cloud revoked this machine.";
    break;
  case CloudFate::Kind::NotAccepted:
    out += "\nThe Corvane cloud no longer accepts this machine's credential: if the machine is "
           "still listed, revoke it in Settings › Machines.";
    break;
  case CloudFate::Kind::NotPaired:
    break;
  case CloudFate::Kind::Refused:
    out +=
        fmt::format("\nThe Corvane cloud refused the unpairing (HTTP {}): revoke this machine in "
                    "Settings › Machines.",
                    cloud.status);
    break;
  case CloudFate::Kind::Unreachable:
    out += fmt::format("\nThe Corvane cloud could not be reached ({}): revoke this machine in "
                       "Settings › Machines.",
                       cloud.reason);
    break;
  case CloudFate::Kind::Unreadable:
    out += fmt::format("\nThe Corvane cloud was not told, because the credential could not be "
                       "read ({}): revoke this machine in Settings › Machines.",
                       cloud.reason);
    break;
  }
  if (removal.removed.empty() && removal.left.empty() && removal.failed.empty()) {
    out += "\nNothing Corvane added was still on this machine.";
  } else {
    if (!removal.removed.empty()) {
      out += "\nRemoved what Corvane added:";
      for (const auto& item : removal.removed)
        out += fmt::format("\n  removed: {}", item.display());
    }
    if (!removal.left.empty()) {
      out += "\nKept, so delete them yourself if you no longer want them:";
      for (const auto& item : removal.left)
        out += fmt::format("\n  kept: {} ({})", item.display(), kept_because(item.kind));
    }
  }
  for (const auto& [item, why] : removal.failed)
    out += fmt::format("\nCould not remove {} ({}): fix that, then run `corvane unpair` again.",
                       item.display(), why);
  for (const auto& path : removal.refused)
    out += fmt::format("\nLeft untouched: {} (the manifest names it, but it is not a place "
                       "Corvane writes).",
                       shown(path));
  // Remembers whether the heading for a shared home is out. The exchange below returns the old
  // value, so two `Shared` remains give one heading and two "not removed" lines.
  bool shared_told = false;
  for (const auto& remain : remains) {
    if (remain.why == Remain::Why::Root) {
      out += "\n" + remain.text();
      continue;
    }
    // One sentence for the home, then each of its entries that stays.
    if (!std::exchange(shared_told, true))
      out += "\n" + home::not_kept_to_itself(remain.path.parent_path()) + ":";
    out += fmt::format("\n  not removed: {}", shown(remain.path));
  }
  if (still_enabling)
    out += fmt::format("\nKept: {} still enables `corvane@corvane`, a line Corvane did not write "
                       "there; Claude Code reports the plugin missing until you remove that line.",
                       shown(*still_enabling));
  if (log)
    out += fmt::format("\nThe runner's log stays at {} for you to read or delete.", shown(*log));
  return out;
}

} // namespace corvane::pair
