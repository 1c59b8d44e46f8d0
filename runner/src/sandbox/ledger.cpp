/*
 * Keeps a folder of ".held" JSON records, so that what appears in guarded places while a box runs
 * can be dealt with even when the runner that started the box is gone. A joining snapshots the
 * places and writes the record, `started` adds the leader and members, and `left` ends the box and
 * settles its snapshot. `left_behind` does the same for records whose owner no longer lives. While
 * overlapping boxes still run, an ended box merges its snapshot into their records instead of
 * settling it. Records are changed under the folder lock.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "ids/ids.hpp"
#include "owner/owner.hpp"
#include "process/unix.hpp"
#include "sandbox/policy.hpp"
#include "sandbox/quarantine.hpp"

namespace corvane::sandbox::quarantine {

namespace {

constexpr std::uintmax_t record_limit = 16u * 1024 * 1024;
// A box with more live members than this cannot be recorded, so `started` fails and the admission
// that relies on it refuses to let the program run.
constexpr std::size_t member_limit = 64;
constexpr std::size_t scan_limit = 4096;
constexpr std::string_view no_start = "the runner cannot read when it started";

json::Result<Path> read_path(const json::Value& v) {
  if (!v.is_string())
    return std::unexpected(json::JsonError::type(v, "a path string"));
  return Path(v.get<std::string>());
}

json::Result<Paths> read_paths(const json::Value& v) {
  if (!v.is_array())
    return std::unexpected(json::JsonError::type(v, "a sequence"));
  Paths out;
  for (const auto& item : v) {
    CORVANE_TRY(path, read_path(item));
    out.insert(std::move(path));
  }
  return out;
}

json::Ordered write_paths(const Paths& paths) {
  json::Ordered out = json::Ordered::array();
  for (const auto& path : paths)
    out.push_back(path.string());
  return out;
}

// The members of an object, or of its array form, by name in the declared order.
class Members {
public:
  // The array form gives values by position, so the order of `names` is part of the stored format:
  // [5, 9] for {"dev", "ino"} reads as dev 5 and ino 9. A shorter array leaves the later names
  // unset, which `required` reports as missing, and a longer one fails. The map holds pointers
  // into `v`, so `v` must outlive the result.
  static json::Result<Members> of(const json::Value& v, std::vector<std::string_view> names,
                                  std::string_view expected) {
    Members out;
    if (v.is_array()) {
      if (v.size() > names.size())
        return std::unexpected(json::JsonError::length(v.size(), expected));
      for (std::size_t i = 0; i < v.size(); ++i)
        out.found_.emplace(std::string(names[i]), &v[i]);
      return out;
    }
    if (!v.is_object())
      return std::unexpected(json::JsonError::type(v, expected));
    // Only the declared names are looked up, so an unknown key in an object is passed over and
    // does not fail the read.
    for (auto name : names)
      if (auto it = v.find(name); it != v.end())
        out.found_.emplace(std::string(name), &*it);
    return out;
  }
  json::Result<const json::Value*> required(std::string_view name) const {
    auto it = found_.find(std::string(name));
    if (it == found_.end())
      return std::unexpected(json::JsonError::missing(name));
    return it->second;
  }
  // A null counts as absent here, while `required` hands it on. That is how a record written
  // before its leader is known, with a null "boxed", reads back as having none.
  const json::Value* optional(std::string_view name) const {
    auto it = found_.find(std::string(name));
    return it == found_.end() || it->second->is_null() ? nullptr : it->second;
  }

private:
  std::map<std::string, const json::Value*> found_;
};

json::Ordered identity_json(const Identity& id) {
  return json::Writer().field("dev", id.dev).field("ino", id.ino).done();
}

json::Result<Identity> identity_from(const json::Value& v) {
  CORVANE_TRY(m, Members::of(v, {"dev", "ino"}, "struct Identity"));
  CORVANE_TRY(dev, m.required("dev"));
  CORVANE_TRY(ino, m.required("ino"));
  CORVANE_TRY(d, json::read<std::uint64_t>(*dev));
  CORVANE_TRY(i, json::read<std::uint64_t>(*ino));
  return Identity{d, i};
}

json::Result<StandIn> stand_in_from(const json::Value& v) {
  CORVANE_TRY(m, Members::of(v, {"root", "path", "identity", "folder"}, "struct StandIn"));
  CORVANE_TRY(root, m.required("root"));
  CORVANE_TRY(path, m.required("path"));
  CORVANE_TRY(identity, m.required("identity"));
  CORVANE_TRY(folder, m.required("folder"));
  CORVANE_TRY(r, read_path(*root));
  CORVANE_TRY(p, read_path(*path));
  CORVANE_TRY(id, identity_from(*identity));
  CORVANE_TRY(f, json::read<bool>(*folder));
  return StandIn{std::move(r), std::move(p), id, f};
}

std::optional<process::Life> own_life() {
  return process::Life::of(::getpid());
}

std::string held_line(const Held& held) {
  if (const auto* as = std::get_if<Path>(&held.outcome))
    return fmt::format("box: {} was made during a boxed command and is held as {}",
                       held.path.string(), as->string());
  return fmt::format("box: {} was made during a boxed command and cannot be held: {}",
                     held.path.string(), std::get<std::string>(held.outcome));
}

void add_held(std::vector<LeftBehind>& items, std::vector<Held> held) {
  for (auto& one : held)
    items.push_back({std::move(one)});
}

// What a box runtime lays at a place it hides that does not exist: an empty file no one may
// write, or an empty folder.
bool runtime_placeholder(const Path& place, const Lister& list) {
  struct stat st {};
  // lstat does not follow a link, so a link is judged as itself and is neither of the two kinds.
  if (::lstat(place.c_str(), &st) != 0)
    return false;
  // The mask covers the write bits of owner, group and others: an empty file of mode 0444 passes,
  // one of mode 0644 does not.
  if (S_ISREG(st.st_mode))
    return st.st_size == 0 && (st.st_mode & 0222) == 0;
  if (!S_ISDIR(st.st_mode))
    return false;
  // A folder that cannot be listed is not known to be empty, so it does not count as a
  // placeholder.
  auto listed = list(place);
  return listed && listed->empty();
}

bool any_lives(std::span<const process::Life> lives) {
  return std::any_of(lives.begin(), lives.end(), [](const auto& life) { return life.lives(); });
}

} // namespace

json::Ordered Quarantine::to_json() const {
  json::Ordered before_json = json::Ordered::object();
  for (const auto& [path, id] : before)
    before_json[path.string()] = identity_json(id);
  json::Ordered standing_json = json::Ordered::array();
  for (const auto& s : standing)
    standing_json.push_back(json::Writer()
                                .field("root", s.root.string())
                                .field("path", s.path.string())
                                .field("identity", identity_json(s.identity))
                                .field("folder", s.folder)
                                .done());
  return json::Writer()
      .field("roots", write_paths(roots))
      .field("before", before_json)
      .field("absent", write_paths(absent))
      .field("standing", standing_json)
      .field("mounts", write_paths(mounts))
      .done();
}

json::Result<Quarantine> Quarantine::from_json(const json::Value& v) {
  CORVANE_TRY(
      m, Members::of(v, {"roots", "before", "absent", "standing", "mounts"}, "struct Quarantine"));
  Quarantine out;
  CORVANE_TRY(roots, m.required("roots"));
  CORVANE_TRY(r, read_paths(*roots));
  out.roots = std::move(r);
  CORVANE_TRY(before, m.required("before"));
  // The keys are paths here and not declared names, so unlike the structs this map has no array
  // form.
  if (!before->is_object())
    return std::unexpected(json::JsonError::type(*before, "a map"));
  for (const auto& [key, item] : before->items()) {
    CORVANE_TRY(id, identity_from(item));
    out.before.emplace(Path(key), id);
  }
  CORVANE_TRY(absent, m.required("absent"));
  CORVANE_TRY(a, read_paths(*absent));
  out.absent = std::move(a);
  CORVANE_TRY(standing, m.required("standing"));
  if (!standing->is_array())
    return std::unexpected(json::JsonError::type(*standing, "a sequence"));
  for (const auto& item : *standing) {
    CORVANE_TRY(s, stand_in_from(item));
    out.standing.push_back(std::move(s));
  }
  // Only "mounts" may be missing or null, which leaves the set empty; the other four must be
  // there.
  if (const auto* mounts = m.optional("mounts")) {
    CORVANE_TRY(mo, read_paths(*mounts));
    out.mounts = std::move(mo);
  }
  return out;
}

json::Ordered Record::to_json() const {
  json::Ordered members_json = json::Ordered::array();
  for (const auto& life : members)
    members_json.push_back(life.to_json());
  return json::Writer()
      .field("owner", owner.to_json())
      .field("boxed", boxed ? boxed->to_json() : json::Ordered())
      .field("members", members_json)
      .field("holds", holds)
      .field("quarantine", quarantine.to_json())
      .optional("work", work)
      .done();
}

json::Result<Record> Record::from_json(const json::Value& v) {
  CORVANE_TRY(m, Members::of(v, {"owner", "boxed", "members", "holds", "quarantine", "work"},
                             "struct Record"));
  Record out;
  CORVANE_TRY(owner, m.required("owner"));
  CORVANE_TRY(o, process::Life::from_json(*owner));
  out.owner = o;
  // "boxed", "members" and "work" may be missing or null. A record without "owner", "holds" or
  // "quarantine" fails to read, and `left_behind` then reports and removes it.
  if (const auto* boxed = m.optional("boxed")) {
    CORVANE_TRY(b, process::Life::from_json(*boxed));
    out.boxed = b;
  }
  if (const auto* members = m.optional("members")) {
    if (!members->is_array())
      return std::unexpected(json::JsonError::type(*members, "a sequence"));
    for (const auto& item : *members) {
      CORVANE_TRY(life, process::Life::from_json(item));
      out.members.push_back(life);
    }
  }
  CORVANE_TRY(holds, m.required("holds"));
  CORVANE_TRY(h, json::read<bool>(*holds));
  out.holds = h;
  CORVANE_TRY(quarantine, m.required("quarantine"));
  CORVANE_TRY(q, Quarantine::from_json(*quarantine));
  out.quarantine = std::move(q);
  if (const auto* work = m.optional("work")) {
    CORVANE_TRY(w, Work::from_json(*work));
    out.work = std::move(w);
  }
  return out;
}

std::expected<Record, std::string> read_record(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(owner::IoError::last().message());
  // Judged before the file is opened: opening a named pipe for reading can wait for a writer
  // without end, and since lstat does not follow links, a link in place of a record is refused as
  // well.
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > record_limit)
    return std::unexpected(std::string("it is no record the runner wrote"));
  auto text = owner::read_path(path, owner::unbounded);
  if (!text)
    return std::unexpected(text.error().message());
  auto parsed = json::parse(*text);
  if (!parsed)
    return std::unexpected(parsed.error().message());
  auto record = Record::from_json(*parsed);
  if (!record)
    return std::unexpected(record.error().message());
  return std::move(*record);
}

std::string LeftBehind::line() const {
  return std::visit(
      [](const auto& it) -> std::string {
        using T = std::decay_t<decltype(it)>;
        // The final branch is the line for Unended, so a new kind in the variant needs a branch of
        // its own above it.
        if constexpr (std::is_same_v<T, Held>)
          return held_line(it);
        else if constexpr (std::is_same_v<T, Unreadable>)
          return fmt::format("box: the record {} of a box cannot be read, written or removed: {}",
                             it.path.string(), it.error);
        else if constexpr (std::is_same_v<T, Ended>)
          return fmt::format("ended box {} of an earlier runner: {}", it.record.stem().string(),
                             it.work ? it.work->shown() : std::string("a boxed command"));
        else
          return fmt::format("box: the box of the record {} outlives its leader and does not end "
                             "when signalled, so its record stays for the next start",
                             it.record.string());
      },
      item);
}

LeftBehind unread(const Path& path, std::string error) {
  return {LeftBehind::Unreadable{path, std::move(error)}};
}

void reported(const home::Home& home, const LeftBehind& item) {
  home.log(item.line());
}

// This acts as well as answers: it tells a living box to end, waits for about three seconds at
// most, and returns whether every known process is gone. Without a recorded leader it returns true
// at once and signals nothing. `left` and `left_behind` call it with the ledger lock held, so
// others who want the lock wait that long too.
bool Record::box_ended() const {
  using Clock = std::chrono::steady_clock;
  constexpr auto step = std::chrono::milliseconds(20);
  if (!boxed)
    return true;
  // What the box runs is read before its leader is told to end: a process of another session
  // (the runtime's bwrap) is found as the leader's descendant only while the leader lives.
  std::vector<process::Life> known = members;
  // Members recorded earlier are kept beside those found now, since a recorded process may no
  // longer be found through the leader yet still be alive.
  for (const auto& life : process::unix::members(*boxed))
    if (std::find(known.begin(), known.end(), life) == known.end())
      known.push_back(life);
  if (!boxed->lives() && !any_lives(known))
    return true;
  // The leader gets up to two seconds to end by itself, and only if it could be told; otherwise
  // the step for the whole group follows at once.
  if (process::unix::told_to_end(*boxed)) {
    const auto from = Clock::now();
    while (boxed->lives() && Clock::now() - from <= std::chrono::seconds(2))
      std::this_thread::sleep_for(step);
  }
  process::unix::group_ended(*boxed, known);
  const auto from = Clock::now();
  for (;;) {
    if (!boxed->lives() && !any_lives(known))
      return true;
    // One survivor is enough for false. `left` then keeps the record on disk, and `left_behind`
    // counts the box among the running ones.
    if (Clock::now() - from > std::chrono::seconds(1))
      return false;
    std::this_thread::sleep_for(step);
  }
}

std::expected<owner::unix::Lock, home::HomeError> Ledger::locked() const {
  if (auto made = owner::unix::folder(folder_); !made)
    return std::unexpected(home::HomeError::prepare(folder_, made.error()));
  auto lock = owner::unix::waited(lock_path());
  if (!lock)
    return std::unexpected(home::HomeError::prepare(folder_, lock.error()));
  return std::move(*lock);
}

std::expected<Joining, home::HomeError> Ledger::joining() const {
  auto lock = locked();
  if (!lock)
    return std::unexpected(std::move(lock.error()));
  return Joining(*this, std::move(*lock));
}

std::expected<void, home::HomeError> Ledger::written(const Path& path, const Record& record) {
  std::string bytes;
  try {
    // Strict: a path replaced on the way would name another place than the one judged.
    bytes = record.to_json().dump(-1, ' ', false, json::Ordered::error_handler_t::strict);
  } catch (const std::exception& e) {
    // With the strict handler dump throws on text that is not valid UTF-8, such as a path with a
    // stray byte. That comes back as a write error before anything reaches the disk.
    return std::unexpected(
        home::HomeError::write(path, owner::IoError::invalid_data(json::library_text(e))));
  }
  return home::write_private(path, bytes);
}

std::expected<Joined, home::HomeError> Joining::joined(const Plan& plan, const Survey& survey,
                                                       const Lister& list, bool holds,
                                                       std::span<const Path> stood_in) && {
  auto snapshot = Quarantine::of(plan, survey, list);
  const auto roots = plan.power_roots();
  snapshot.standing = unix::laid(roots, stood_in);
  auto id = ids::uuid();
  // `records` picks entries by the ".held" extension, so a file named otherwise would not be found
  // again.
  Path path = ledger_.folder() /
              (digest::hex(std::span<const std::uint8_t>(id.data(), id.size())) + ".held");
  auto owner = own_life();
  std::expected<void, home::HomeError> wrote;
  // Later sweeps judge a record by whether its owner lives, so without a readable identity for
  // this process no record is written and the joining fails.
  if (!owner)
    wrote = std::unexpected(
        home::HomeError::prepare(path, owner::IoError::invalid_data(std::string(no_start))));
  else
    wrote = Ledger::written(path, Record{*owner,
                                         std::nullopt,
                                         {},
                                         holds,
                                         snapshot,
                                         plan.policy ? plan.policy->work : std::nullopt});
  if (!wrote) {
    (void)unix::cleared(snapshot.standing);
    return std::unexpected(std::move(wrote.error()));
  }
  // Let go here: a caller that fails later ends the box through the ledger, which locks again.
  { auto released = std::move(lock_); }
  return Joined{std::move(path), std::move(snapshot)};
}

// True means that the record on disk names this leader and every process in `listed`. The watcher
// may call it many times and the admission once more, so it merges into what is there and does not
// start afresh.
bool Ledger::started(const Path& record_path, const process::Life& leader,
                     std::span<const process::Life> listed) const {
  // A list without the leader is refused, an empty one included, so a leader is not recorded on
  // the strength of a list that does not show it.
  if (std::find(listed.begin(), listed.end(), leader) == listed.end())
    return false;
  auto lock = locked();
  if (!lock)
    return false;
  auto record = read_record(record_path);
  if (!record)
    return false;
  // A record keeps its first leader: the same one may come back with more members, another is
  // turned away.
  if (record->boxed && *record->boxed != leader)
    return false;
  record->boxed = leader;
  // Ended members go before the new ones are added, so short-lived helpers do not use up the
  // limit. With 60 recorded, 50 of them ended, and 20 new ones listed, 30 remain and not 80.
  std::erase_if(record->members, [](const process::Life& life) { return !life.lives(); });
  for (const auto& member : listed)
    if (std::find(record->members.begin(), record->members.end(), member) == record->members.end())
      record->members.push_back(member);
  std::sort(record->members.begin(), record->members.end());
  // Checked before the write, so a refusal leaves the record on disk as it was.
  if (record->members.size() > member_limit)
    return false;
  return written(record_path, *record).has_value();
}

std::vector<std::pair<Path, std::expected<Record, std::string>>>
Ledger::records(const Lister& list) const {
  std::vector<std::pair<Path, std::expected<Record, std::string>>> out;
  auto listed = list(folder_);
  if (!listed)
    return out;
  for (const auto& entry : *listed) {
    // The limit counts records read, not entries seen, so other files in the folder do not use it
    // up.
    if (out.size() >= scan_limit)
      break;
    if (entry.extension() != ".held")
      continue;
    // A failed read stays in the list with its error: `left_behind` reports and removes such a
    // record, `ended` passes over it.
    out.emplace_back(entry, read_record(entry));
  }
  return out;
}

void Ledger::removed(std::span<const Path> paths, std::vector<LeftBehind>& items) {
  for (const auto& path : paths)
    if (::unlink(path.c_str()) != 0)
      items.push_back(unread(path, owner::IoError::last().message()));
}

// Sweeps what the ended box's snapshot covers around the running boxes, then merges that snapshot
// into each of their records. False means that at least one record did not take it, so the caller
// must not drop the last copy of the snapshot.
bool Ledger::handed_on(const Quarantine& snapshot, std::vector<std::pair<Path, Record>>& running,
                       const Lister& list, std::vector<LeftBehind>& items) {
  Paths mounts;
  for (const auto& [path, record] : running) {
    auto points = record.quarantine.mount_points();
    mounts.insert(points.begin(), points.end());
  }
  // The runtime of a running box lays placeholders of its own where the controls it hides do not
  // exist, binds over any it finds, and removes its own when it ends: they are its mounts until
  // then. It may lay them while this sweep runs, or find an ended box's leftover, so each place
  // is judged when the sweep reaches it; an empty placeholder left for the last box does nothing.
  const std::function<bool(const Path&)> laid = [&](const Path& place) {
    return std::any_of(running.begin(), running.end(), [&](const auto& held) {
      const auto& q = held.second.quarantine;
      const bool around = q.absent.contains(place) ||
                          std::any_of(q.roots.begin(), q.roots.end(),
                                      [&](const Path& root) { return beneath(place, root); });
      return around && runtime_placeholder(place, list);
    });
  };
  add_held(items, snapshot.swept_around(list, mounts, laid));
  bool all = true;
  for (auto& [path, record] : running) {
    // Every overlapping record gets the snapshot, because nobody knows yet which of these boxes
    // will end last.
    record.quarantine = record.quarantine.merged(snapshot);
    // A failed write does not stop the loop, so the remaining boxes still get the snapshot.
    if (auto wrote = written(path, record); !wrote) {
      items.push_back(unread(path, wrote.error().message()));
      all = false;
    }
  }
  return all;
}

// `snapshot` goes in and comes out: the snapshots of dead overlapping records are merged into it,
// and a second pass in `left` starts from the merged one. HandedOn means the running boxes carry
// it, Settled that no overlapping box was running and it was settled here, Retained that the box's
// own record has to stay.
Ledger::Outcome Ledger::ended(Quarantine& snapshot, const Path& record_path, const Lister& list,
                              std::vector<LeftBehind>& items) const {
  std::vector<std::pair<Path, Record>> running;
  std::vector<Path> adopted;
  for (auto& [path, read] : records(list)) {
    if (!read || path == record_path || !read->quarantine.overlaps(snapshot))
      continue;
    // One living process is enough to count as running: the runner, the leader or a single member.
    // A box whose runner died is therefore not adopted while something of it still runs.
    const bool live =
        read->owner.lives() || (read->boxed && read->boxed->lives()) || any_lives(read->members);
    if (live) {
      running.emplace_back(path, std::move(*read));
    } else {
      snapshot = snapshot.merged(read->quarantine);
      adopted.push_back(path);
    }
  }
  if (!running.empty()) {
    if (handed_on(snapshot, running, list, items)) {
      // Adopted records are removed only after their snapshots have gone into the running records,
      // into this box's own record, or through settling. Removing them earlier would lose those
      // snapshots if a write failed.
      removed(adopted, items);
      return Outcome::HandedOn;
    }
    // Not every running box took the snapshot, so it goes back into this box's own record, without
    // leader or members. For such a record `box_ended` is true at once, so `left_behind` can take
    // it up as soon as this runner is gone.
    if (auto owner = own_life()) {
      // Its work was the ending runner's to tell, and is told.
      if (auto wrote =
              written(record_path, Record{*owner, std::nullopt, {}, true, snapshot, std::nullopt});
          wrote)
        removed(adopted, items);
      else
        items.push_back(unread(record_path, wrote.error().message()));
    } else {
      items.push_back(unread(record_path, std::string(no_start)));
    }
    return Outcome::Retained;
  }
  add_held(items, snapshot.settled(list));
  removed(adopted, items);
  return Outcome::Settled;
}

std::vector<LeftBehind> Ledger::left(const Joined& joined, const Lister& list, bool again) const {
  std::vector<LeftBehind> items;
  auto lock = locked();
  if (!lock) {
    // Without the lock nothing is touched: the box is not signalled and its record stays for a
    // later start.
    items.push_back(unread(joined.record, lock.error().message()));
    return items;
  }
  Quarantine snapshot;
  // The record on disk goes before `joined.snapshot`, because other boxes that ended meanwhile may
  // have merged their snapshots into it.
  if (auto record = read_record(joined.record)) {
    if (!record->box_ended()) {
      items.push_back({LeftBehind::Unended{joined.record}});
      return items;
    }
    snapshot = std::move(record->quarantine);
  } else {
    // An unreadable record gives no leader or members to signal, so only the places are dealt
    // with, from the snapshot taken at joining.
    items.push_back(unread(joined.record, record.error()));
    snapshot = joined.snapshot;
  }
  auto outcome = ended(snapshot, joined.record, list, items);
  // A retained record now carries the snapshot, so removing it would lose the places still to be
  // settled.
  if (outcome != Outcome::Retained) {
    const Path paths[] = {joined.record};
    removed(paths, items);
  }
  // The second pass catches what turns up in the places just after the first. It is needed only
  // after settling, since a snapshot that was handed on is carried by the running boxes. The lock
  // is let go for the second of waiting, so other launches can go on.
  if (outcome == Outcome::Settled && again) {
    { auto released = std::move(*lock); }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Another box may have joined during the wait, so `ended` reads the records afresh and may now
    // hand the snapshot on.
    auto relock = locked();
    if (!relock) {
      items.push_back(unread(lock_path(), relock.error().message()));
      return items;
    }
    (void)ended(snapshot, joined.record, list, items);
  }
  return items;
}

std::vector<LeftBehind> Ledger::left_behind(const Lister& list) const {
  std::vector<LeftBehind> items;
  auto lock = locked();
  if (!lock) {
    items.push_back(unread(lock_path(), lock.error().message()));
    return items;
  }
  std::vector<std::pair<Path, std::expected<Record, std::string>>> ended_list;
  std::vector<Path> running_paths;
  for (auto& [path, read] : records(list)) {
    // The order of the tests matters: `box_ended` signals the box, so it is reached only when the
    // owner no longer lives. A box that does not end counts as running, and an unreadable record
    // counts as ended.
    if (!read || (!read->owner.lives() && read->box_ended()))
      ended_list.emplace_back(path, std::move(read));
    else
      running_paths.push_back(path);
  }
  for (auto& [path, read] : ended_list) {
    const Path paths[] = {path};
    if (!read) {
      // An unreadable record names no places to settle, so it is reported and removed.
      items.push_back(unread(path, read.error()));
      removed(paths, items);
      continue;
    }
    std::vector<std::pair<Path, Record>> running;
    // Read again for each ended record, because `handed_on` rewrites the running ones. If ended A
    // and B both overlap running R, R holds A's snapshot on disk by the time B's turn comes;
    // merging B into a copy read earlier would write R back without A.
    for (const auto& other : running_paths)
      if (auto again = read_record(other); again && again->quarantine.overlaps(read->quarantine))
        running.emplace_back(other, std::move(*again));
    if (running.empty()) {
      items.push_back({LeftBehind::Ended{path, read->work}});
      add_held(items, read->quarantine.settled(list));
      removed(paths, items);
    } else if (handed_on(read->quarantine, running, list, items)) {
      // Reached only when every running record took the snapshot. Otherwise the record stays, is
      // not told as ended, and is tried again at the next call.
      items.push_back({LeftBehind::Ended{path, read->work}});
      removed(paths, items);
    }
  }
  return items;
}

} // namespace corvane::sandbox::quarantine
