/*
 * Keeps a session's turn records as JSON, with the folder contents they name held by digest in an
 * object store, and works out what a turn changed. A take walks the folder, stores new contents
 * and saves a record; settling loads that record, walks the folder again and saves the answer and
 * the changed paths. Sweeping finds the contents still in use from the remaining records and any
 * pending restore, so it runs after records are removed. A locked, process-wide cache hands the
 * latest tree from one step to the next.
 */
#include "run/checkpoint/checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "clock/clock.hpp"
#include "home/home.hpp"
#include "ids/ids.hpp"
#include "owner/unix/tree.hpp"
#include "run/checkpoint/intent.hpp"
#include "run/checkpoint/objects.hpp"
#include "text/text.hpp"

namespace corvane::run::checkpoint {

namespace {

// The tree of each store's latest take, as its walk built it: the next take reads it as the
// earlier snapshot instead of reading back every listing of the folder. A tree is named by its
// root digest and each listing by its contents, so what is kept always matches the store, and the
// walk still asks the store for each contents digest it reuses. Only the stores taken last are
// kept.
class LatestTrees {
public:
  // Both the store and the root digest must match; a store whose latest tree is a different one
  // gets null, and the caller reads the listings back instead. The shared pointer keeps a tree
  // alive for its user even if the entry is dropped meanwhile.
  std::shared_ptr<const walk::Node> find(const Path& store, const objects::Digest& root) {
    std::lock_guard hold(lock_);
    for (const auto& kept : kept_)
      if (kept.root == root && kept.store == store)
        return kept.tree;
    return nullptr;
  }
  void keep(const Path& store, const objects::Digest& root,
            std::shared_ptr<const walk::Node> tree) {
    std::lock_guard hold(lock_);
    // Each store has at most one entry. The new one goes to the front, so the back is the store
    // taken longest ago: after takes of A, B and C, A is dropped.
    std::erase_if(kept_, [&](const Kept& kept) { return kept.store == store; });
    kept_.insert(kept_.begin(), Kept{store, root, std::move(tree)});
    if (kept_.size() > limit)
      kept_.pop_back();
  }

private:
  struct Kept {
    Path store;
    objects::Digest root;
    std::shared_ptr<const walk::Node> tree;
  };
  static constexpr std::size_t limit = 2;
  std::mutex lock_;
  std::vector<Kept> kept_;
};

LatestTrees& latest_trees() {
  static LatestTrees trees;
  return trees;
}

using owner::IoError;

// Pruning starts above 110 records and goes down to 100, so its full sweep runs once in several
// takes and not on each one.
constexpr std::size_t prune_above = 110;
constexpr std::size_t prune_keep = 100;
constexpr std::uint64_t exclude_limit = 1'048'576;

// A missing file is an empty optional, not an error; callers decide what absence means.
std::expected<std::optional<std::string>, IoError> read_file(const Path& path) {
  owner::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT)
      return std::optional<std::string>{};
    return std::unexpected(IoError::last());
  }
  auto out = owner::read_whole(fd.get(), owner::unbounded);
  if (!out)
    return std::unexpected(std::move(out.error()));
  return std::optional<std::string>{std::move(*out)};
}

// The names of a folder; a missing folder has none.
std::expected<std::vector<std::string>, IoError> names_in(const Path& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT)
      return out;
    return std::unexpected(IoError::last());
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..")
      out.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int error = errno;
  ::closedir(dir);
  if (error)
    return std::unexpected(IoError::os(error));
  return out;
}

// Accepts just the form turn_path writes: 20 digits and ".json", 25 bytes in all. Other names,
// such as those of temporary files, give nothing and are passed over by turns.
std::optional<std::uint64_t> turn_name(std::string_view name) {
  if (name.size() != 25 || !name.ends_with(".json"))
    return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name.substr(0, 20)) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Twenty digits can exceed 64 bits. The test is n * 10 + d > UINT64_MAX rearranged so that it
    // cannot overflow itself: after 1844674407370955161 a 5 still fits, a 6 is refused.
    if (n > (UINT64_MAX - d) / 10)
      return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The repository's exclusion text: `.git/info/exclude` reached without following a link.
std::optional<std::string> exclusion_text(const Path& folder) {
  owner::Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top)
    return std::nullopt;
  // Each step opens relative to the descriptor before it and refuses a link, so neither `.git` nor
  // `info` can lead elsewhere. The top folder itself may be reached through a link. A `.git` that
  // is a plain file also ends here, with no exclusions.
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  owner::Fd git(::openat(top.get(), ".git", flags));
  if (!git)
    return std::nullopt;
  owner::Fd info(::openat(git.get(), "info", flags));
  if (!info)
    return std::nullopt;
  auto bytes = walk::read_at(info.get(), "exclude", 4096, exclude_limit);
  // A text over the limit is ignored whole, not used in part.
  if (!bytes || bytes->size() > exclude_limit)
    return std::nullopt;
  return text::lossy_utf8(*bytes);
}

// These kinds concern the folder, not the store: a take that meets one still saves its record,
// without files. Any other kind makes the take fail.
bool refusal(const CheckpointError& e) {
  using K = CheckpointError::Kind;
  return e.kind() == K::Unreadable || e.kind() == K::TooMany || e.kind() == K::TooLarge;
}

// Merges two child lists in step, which works only while both are sorted by name in byte order.
// With {a, b} before and {b, c} after, a is removed, b is compared and c is added. A null node
// counts as an empty folder. Folders are never reported themselves, only the things in them.
void compared(const walk::Node* before, const walk::Node* after, const std::string& prefix,
              std::vector<event::Changed>& out) {
  static const walk::Node empty;
  const auto& b = before ? before->children : empty.children;
  const auto& a = after ? after->children : empty.children;
  std::size_t i = 0, k = 0;
  while (i < b.size() || k < a.size()) {
    const walk::Child* cb = nullptr;
    const walk::Child* ca = nullptr;
    if (k == a.size() || (i < b.size() && b[i].name < a[k].name))
      cb = &b[i++];
    else if (i == b.size() || a[k].name < b[i].name)
      ca = &a[k++];
    else {
      cb = &b[i++];
      ca = &a[k++];
    }
    const std::string key =
        prefix.empty() ? (cb ? cb->name : ca->name) : prefix + "/" + (cb ? cb->name : ca->name);
    const bool bf = cb && cb->entry.kind == walk::Kind::Folder;
    const bool af = ca && ca->entry.kind == walk::Kind::Folder;
    // Equal digests mean equal listings all the way down, so the whole subtree is skipped.
    if (bf && af && cb->entry.digest == ca->entry.digest)
      continue;
    // When only one side is a folder, the other is passed as null, so everything inside counts as
    // added or removed. A file replaced by a folder is thus reported as removed, below, and the
    // folder's contents as added.
    if (bf || af)
      compared(bf ? cb->folder.get() : nullptr, af ? ca->folder.get() : nullptr, key, out);
    const bool bthing = cb && !bf;
    const bool athing = ca && !af;
    if (bthing && athing) {
      const auto& x = cb->entry;
      const auto& y = ca->entry;
      // A file also counts as modified when only its runnable flag differs; a link is compared by
      // its target text.
      bool modified =
          x.kind != y.kind ||
          (x.kind == walk::Kind::File && (x.digest != y.digest || x.runnable != y.runnable)) ||
          (x.kind == walk::Kind::Link && x.target != y.target);
      if (modified)
        out.push_back({key, event::Change::Modified});
    } else if (athing) {
      out.push_back({key, event::Change::Added});
    } else if (bthing) {
      out.push_back({key, event::Change::Removed});
    }
  }
}

} // namespace

std::string cut(std::string_view text) {
  constexpr std::size_t limit = 8192;
  return text::cut_text(text, limit);
}

// --- records --------------------------------------------------------------------------------

std::size_t Said::size() const {
  // Counts the text alone. The tags that written() puts around it are not part of the sum that
  // bounded() limits.
  if (const auto* e = std::get_if<Exchange>(&said))
    return e->prompt.size() + (e->answer ? e->answer->size() : 0);
  return std::get<Summary>(said).text.size();
}

std::string Said::written() const {
  // An absent answer is spelt out in words, while an empty one leaves the block empty, so the two
  // remain distinct to the reader.
  if (const auto* e = std::get_if<Exchange>(&said))
    return fmt::format("<user>\n{}\n</user>\n<assistant>\n{}\n</assistant>", e->prompt,
                       e->answer ? *e->answer : "(no answer was recorded)");
  return fmt::format("<summary>\n{}\n</summary>", std::get<Summary>(said).text);
}

json::Result<Said> Said::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "internally tagged enum Said"));
  if (!fields.has("kind"))
    return std::unexpected(json::JsonError::missing("kind"));
  CORVANE_TRY(kind, fields.required<std::string>("kind"));
  if (kind == "exchange") {
    CORVANE_TRY(prompt, fields.required<std::string>("prompt"));
    CORVANE_TRY(answer, fields.optional<std::string>("answer"));
    return Said{Exchange{std::move(prompt), std::move(answer)}};
  }
  if (kind == "summary") {
    CORVANE_TRY(text, fields.required<std::string>("text"));
    return Said{Summary{std::move(text)}};
  }
  return std::unexpected(json::JsonError::variant(kind, {"exchange", "summary"}));
}

json::Ordered Said::to_json() const {
  json::Writer w;
  if (const auto* e = std::get_if<Exchange>(&said))
    w.field("kind", std::string("exchange"))
        .field("prompt", e->prompt)
        .optional("answer", e->answer);
  else
    w.field("kind", std::string("summary")).field("text", std::get<Summary>(said).text);
  return w.done();
}

// Drops whole entries from the front, never part of one. Sizes 40,000, 20,000 and 10,000 add up to
// 70,000, so the first goes and 30,000 remain. A single entry above the limit is dropped too,
// leaving nothing. It consumes the object, hence the calls on moved or temporary values.
Carry Carry::bounded() && {
  constexpr std::size_t limit = 65'536;
  std::size_t sum = 0;
  for (const auto& s : said)
    sum += s.size();
  std::size_t drop = 0;
  while (sum > limit && drop < said.size())
    sum -= said[drop++].size();
  said.erase(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(drop));
  return std::move(*this);
}

std::string Carry::opening(std::string_view message) const {
  // A carry that is present but empty is not the same as no carry: it comes from a rewind to the
  // first turn, and the message says so.
  if (said.empty())
    return fmt::format("This conversation was rewound to its start.\n\n{}", message);
  std::string joined;
  for (const auto& s : said) {
    if (!joined.empty())
      joined += "\n\n";
    joined += s.written();
  }
  return fmt::format("This conversation was rewound. What was said before this message, oldest "
                     "first:\n\n{}\n\nThe user's message now:\n\n{}",
                     joined, message);
}

json::Result<Carry> Carry::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Carry"));
  CORVANE_TRY(said, fields.or_default<std::vector<Said>>("said", {}));
  return Carry{std::move(said)};
}

json::Ordered Carry::to_json() const {
  return json::Writer().field("said", said).done();
}

std::vector<std::string> Checkpoint::left() const {
  std::vector<std::string> out;
  // A record without a snapshot has nothing to list.
  if (files)
    for (const auto& [path, reason] : files->left)
      out.push_back(path);
  return out;
}

json::Result<Checkpoint> Checkpoint::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Checkpoint"));
  Checkpoint c;
  CORVANE_TRY(turn, fields.required<std::uint64_t>("turn"));
  CORVANE_TRY(at, fields.required<std::string>("at"));
  CORVANE_TRY(folder, fields.required<std::string>("folder"));
  CORVANE_TRY(engine, fields.required<engine::Engine>("engine"));
  CORVANE_TRY(prompt, fields.required<std::string>("prompt"));
  CORVANE_TRY(native, fields.optional<std::string>("native"));
  CORVANE_TRY(answer, fields.optional<std::string>("answer"));
  CORVANE_TRY(carried, fields.optional<Carry>("carried"));
  CORVANE_TRY(files, fields.optional<Snapshot>("files"));
  CORVANE_TRY(refused, fields.optional<std::string>("refused"));
  // to_json leaves an empty list out, so a missing member must read back as an empty list.
  CORVANE_TRY(changes, fields.or_default<std::vector<event::Changed>>("changes", {}));
  c.turn = turn;
  c.at = std::move(at);
  c.folder = std::move(folder);
  c.engine = engine;
  c.prompt = std::move(prompt);
  c.native = std::move(native);
  c.answer = std::move(answer);
  c.carried = std::move(carried);
  c.files = std::move(files);
  c.refused = std::move(refused);
  c.changes = std::move(changes);
  return c;
}

json::Ordered Checkpoint::to_json() const {
  json::Writer w;
  w.field("turn", turn).field("at", at).field("folder", folder).field("engine", engine);
  w.field("prompt", prompt).optional("native", native).optional("answer", answer);
  w.optional("carried", carried).optional("files", files).optional("refused", refused);
  if (!changes.empty())
    w.field("changes", changes);
  return w.done();
}

json::Result<Checkpoint> checkpoint_of(std::string_view text) {
  CORVANE_TRY(value, json::parse(text, json::Repeats::LastWinsInNamed, {"left"}));
  return Checkpoint::from_json(value);
}

json::Result<Carry> carry_of(std::string_view text) {
  CORVANE_TRY(value, json::parse(text));
  return Carry::from_json(value);
}

// --- the store ------------------------------------------------------------------------------

std::expected<Store, CheckpointError> Store::of(const home::Home& home, std::string_view session) {
  // The session becomes a folder name in both paths, so its form is checked before either is
  // built. Nothing is created on disk here.
  if (!ids::is_public("agt", session))
    return std::unexpected(CheckpointError::session());
  return Store(home.path() / "checkpoints" / std::string(session),
               home.path() / "session-homes" / std::string(session));
}

std::expected<std::vector<std::string>, CheckpointError> Store::held(const home::Home& home) {
  // The set merges the sessions found in both folders and yields them in ascending order. Names
  // that are not session ids are skipped.
  std::set<std::string> out;
  for (const char* name : {"checkpoints", "session-homes"}) {
    const Path folder = home.path() / name;
    auto names = names_in(folder);
    if (!names)
      return std::unexpected(CheckpointError::failed(folder, names.error()));
    for (auto& n : *names)
      if (ids::is_public("agt", n))
        out.insert(std::move(n));
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// Padding to 20 digits fits the largest 64-bit number; turn 7 is `00000000000000000007.json`.
// turn_name checks this same width, so the two must change together.
Path Store::turn_path(std::uint64_t turn) const {
  return root_ / "turns" / fmt::format("{:020}.json", turn);
}

std::expected<std::vector<std::uint64_t>, CheckpointError> Store::turns() const {
  const Path folder = root_ / "turns";
  auto names = names_in(folder);
  if (!names)
    return std::unexpected(CheckpointError::failed(folder, names.error()));
  std::vector<std::uint64_t> out;
  for (const auto& n : *names)
    if (auto t = turn_name(n))
      out.push_back(*t);
  // Directory order is arbitrary, and callers rely on the sort: back() is the newest turn, and
  // pruning stops at the first turn it keeps.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<Checkpoint, CheckpointError> Store::load(std::uint64_t turn) const {
  const Path path = turn_path(turn);
  auto bytes = read_file(path);
  if (!bytes)
    return std::unexpected(CheckpointError::failed(path, bytes.error()));
  // Here a missing file is an error of its own, so callers can tell an unknown turn from a failed
  // read.
  if (!*bytes)
    return std::unexpected(CheckpointError::no_checkpoint(turn));
  auto record = checkpoint_of(**bytes);
  if (!record)
    return std::unexpected(CheckpointError::garbled(path, record.error().message()));
  return std::move(*record);
}

std::expected<void, CheckpointError> Store::save(const Checkpoint& record) const {
  const Path path = turn_path(record.turn);
  // A path may hold arbitrary bytes, but JSON text must be UTF-8, so such a folder is refused
  // before anything is written.
  if (!text::is_utf8(record.folder))
    return std::unexpected(
        CheckpointError::garbled(path, "path contains invalid UTF-8 characters"));
  if (auto kept = objects::keep(path, json::compact(record.to_json())); !kept)
    return std::unexpected(CheckpointError::failed(path, kept.error()));
  return {};
}

// Unlike clear_carry, a record that is not there is a failure. The sweep then frees contents that
// only this record named.
std::expected<void, CheckpointError> Store::discard(std::uint64_t turn) const {
  const Path path = turn_path(turn);
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(CheckpointError::failed(path, IoError::last()));
  return sweep();
}

std::expected<void, CheckpointError> Store::sweep() const {
  auto listed = turns();
  if (!listed)
    return std::unexpected(listed.error());
  // All records are loaded before anything is removed. One that cannot be read ends the sweep,
  // because the contents it names would be unknown and could be deleted as unused.
  std::vector<Checkpoint> records;
  for (auto t : *listed) {
    auto r = load(t);
    if (!r)
      return std::unexpected(r.error());
    records.push_back(std::move(*r));
  }
  auto store = objects::Objects::opened(objects());
  if (!store)
    return std::unexpected(CheckpointError::failed(root_, store.error()));
  objects::DigestSet live;
  // Shared by all the records, so it gathers the listings of every snapshot. Its keys keep the
  // listings and their file children keep the contents; links have no contents to keep.
  walk::Trees seen;
  for (const auto& r : records) {
    if (!r.files)
      continue;
    if (auto t = walk::tree(*store, r.files->tree, seen); !t)
      return std::unexpected(CheckpointError::failed(turn_path(r.turn), t.error()));
  }
  for (const auto& [digest, node] : seen) {
    live.insert(digest);
    for (const auto& child : node->children)
      if (child.entry.kind == walk::Kind::File)
        live.insert(child.entry.digest);
  }
  // What a pending restore would put back stays until it has settled.
  auto pending = read_file(intent_path());
  if (!pending)
    return std::unexpected(CheckpointError::failed(intent_path(), pending.error()));
  if (*pending) {
    auto intent = intent::intent_of(**pending);
    if (!intent)
      return std::unexpected(CheckpointError::garbled(intent_path(), intent.error().message()));
    for (const auto& step : intent->steps)
      if (step.before.is == intent::Is::File)
        live.insert(step.before.digest);
  }
  if (auto swept = store->sweep(live); !swept)
    return std::unexpected(CheckpointError::failed(root_, swept.error()));
  // Temporary files a killed write left behind.
  for (const Path& folder : {root_ / "turns", root_}) {
    auto names = names_in(folder);
    if (!names)
      return std::unexpected(CheckpointError::failed(root_, names.error()));
    for (const auto& n : *names)
      if (n.starts_with(".") && n.size() > 37 && n[n.size() - 37] == '-')
        if (::unlink((folder / n).c_str()) != 0 && errno != ENOENT)
          return std::unexpected(CheckpointError::failed(root_, IoError::last()));
  }
  return {};
}

std::expected<bool, CheckpointError> Store::forget(const HomesForgotten& forgotten) const {
  // The homes go first; if that fails, the checkpoints are left untouched. The result is true when
  // either folder existed.
  auto homes = forgotten(homes_);
  if (!homes)
    return std::unexpected(CheckpointError::failed(homes_, homes.error()));
  // The kept table holds the packs open: removed, they would keep their space while it lasts.
  objects::Objects::forget(objects());
  auto checkpoints = owner::unix::removed(root_);
  // Once more: a take that opened the store meanwhile kept it again.
  objects::Objects::forget(objects());
  if (!checkpoints)
    return std::unexpected(CheckpointError::failed(root_, std::move(checkpoints.error())));
  return *homes || *checkpoints;
}

// --- taking and settling --------------------------------------------------------------------

std::expected<Checkpoint, CheckpointError> Store::take(const Turn& turn, const Fence& fence) const {
  // A restore cut short is settled before the folder is walked: no turn starts on half a tree.
  if (auto recovered = recover(); !recovered)
    return std::unexpected(recovered.error());
  auto listed = turns();
  if (!listed)
    return std::unexpected(listed.error());
  // Stays empty on a first turn, or when the newest record has no snapshot because its walk was
  // refused.
  std::optional<Snapshot> earlier;
  if (!listed->empty()) {
    auto last = load(listed->back());
    if (!last)
      return std::unexpected(last.error());
    earlier = last->files;
  }
  const auto excluded = exclusion_text(turn.folder);
  auto opened = objects::Objects::opened(objects());
  if (!opened)
    return std::unexpected(CheckpointError::failed(root_, opened.error()));
  // Held only while the walk asks it: the pack this take writes then goes into the table kept
  // for the next take.
  std::optional<objects::Objects> store(std::move(*opened));
  std::shared_ptr<const walk::Node> before;
  if (earlier) {
    before = latest_trees().find(root_, earlier->tree);
    // A tree that cannot be read back is no error here: the walk simply goes without an earlier
    // snapshot. settle cannot do this, as it has to compare against that tree.
    if (!before)
      if (auto t = walk::tree(*store, earlier->tree))
        before = std::move(*t);
  }

  auto writer = objects::Writer::into(store->packs());
  const walk::Sink sink = [&](const objects::Digest& d,
                              std::string_view bytes) -> std::expected<void, IoError> {
    // Contents the store already holds are not written again, so an unchanged file adds nothing to
    // the new pack. This and `has` below refer to the opened store, so neither may be called once
    // it is reset.
    if (store->has(d))
      return {};
    return writer->add(d, bytes);
  };
  walk::Inputs inputs;
  inputs.earlier = before.get();
  inputs.earlier_taken = earlier ? earlier->taken : std::nullopt;
  inputs.has = [&](const objects::Digest& d) { return store->has(d); };
  inputs.excluded = excluded;
  inputs.sink = sink;
  inputs.listed = sink;
  inputs.sink_failed = [this](const IoError& e) { return CheckpointError::failed(root_, e); };

  Checkpoint record;
  auto walked = walk::walk(turn.folder, fence, inputs);
  if (!walked) {
    // A refused folder does not stop the turn: its record is saved with the reason and no files,
    // and the conversation is still kept.
    if (!refusal(walked.error()))
      return std::unexpected(walked.error());
    record.refused = walked.error().message();
  } else {
    store.reset();
    // The contents are whole and in place before any record names them.
    if (auto done = writer->finish(); !done)
      return std::unexpected(CheckpointError::failed(root_, done.error()));
    objects::Objects::remember(objects(), *writer);
    record.files = std::move(walked->snapshot);
  }
  // Numbers start at 1 and follow the newest record left, so they are used again after a rewind:
  // rewinding to turn 3 removes 3 and later, and the next take is 3.
  record.turn = listed->empty() ? 1 : listed->back() + 1;
  record.at = clock::now();
  record.folder = turn.folder.string();
  record.engine = turn.engine;
  record.prompt = turn.prompt;
  record.native = turn.native;
  if (turn.carry)
    record.carried = Carry(*turn.carry).bounded();
  if (auto saved = save(record); !saved)
    return std::unexpected(saved.error());
  // Done only after the record is saved, so the cache names a tree that a record holds. A refused
  // walk leaves the store's former entry alone.
  if (walked && record.files)
    latest_trees().keep(root_, record.files->tree, walked->root);

  auto again = turns();
  if (!again)
    return std::unexpected(again.error());
  if (again->size() > prune_above) {
    // With turns 1 to 111 the index is 11, which is turn 12: turns 1 to 11 go and 100 stay.
    const std::uint64_t cut_turn = (*again)[again->size() - prune_keep];
    auto cut_record = load(cut_turn);
    if (!cut_record)
      return std::unexpected(cut_record.error());
    // The oldest record kept takes over the conversation of those about to go, so history_before
    // still finds a base there. It must be saved before the first removal, since that history is
    // read from the very records being deleted.
    if (!cut_record->carried) {
      auto before_cut = history_before(cut_turn);
      if (!before_cut)
        return std::unexpected(before_cut.error());
      cut_record->carried = std::move(*before_cut);
      if (auto saved = save(*cut_record); !saved)
        return std::unexpected(saved.error());
    }
    for (auto t : *again) {
      if (t >= cut_turn)
        break;
      const Path path = turn_path(t);
      if (::unlink(path.c_str()) != 0)
        return std::unexpected(CheckpointError::failed(path, IoError::last()));
    }
    if (auto swept = sweep(); !swept)
      return std::unexpected(swept.error());
  }
  return record;
}

std::expected<Checkpoint, CheckpointError>
Store::settle(std::uint64_t turn, std::optional<std::string> answer, const Fence& fence) const {
  auto record = load(turn);
  if (!record)
    return std::unexpected(record.error());
  // Without an answer, the field is cleared, even if the record had one.
  record->answer = answer ? std::optional<std::string>(cut(*answer)) : std::nullopt;
  if (record->files) {
    auto store = objects::Objects::opened(objects());
    if (!store)
      return std::unexpected(CheckpointError::failed(root_, store.error()));
    // The tree as the take walked it when it is the store's latest; else read back.
    std::shared_ptr<const walk::Node> before = latest_trees().find(root_, record->files->tree);
    if (!before) {
      // A failed read ends the settling, since no changes can be told without the tree from before
      // the turn.
      auto read = walk::tree(*store, record->files->tree);
      if (!read)
        return std::unexpected(CheckpointError::failed(root_, read.error()));
      before = std::move(*read);
    }
    // No sink is set, as this walk only serves the comparison and its contents are not stored.
    walk::Inputs inputs;
    inputs.earlier = before.get();
    inputs.earlier_taken = record->files->taken;
    inputs.has = [&](const objects::Digest& d) { return store->has(d); };
    // The exclusions recorded at the take, not today's, so a turn that edits the exclusion file
    // does not make untouched files look added or removed.
    inputs.excluded = record->files->excluded;
    auto walked = walk::walk(record->folder, fence, inputs);
    // Every walk failure is only noted in the record here, unlike in take, so the answer is still
    // saved.
    if (!walked)
      record->refused = walked.error().message();
    else
      record->changes = changes(*before, *walked->root);
  }
  if (auto saved = save(*record); !saved)
    return std::unexpected(saved.error());
  return std::move(*record);
}

std::vector<event::Changed> changes(const walk::Node& before, const walk::Node& after) {
  std::vector<event::Changed> out;
  compared(&before, &after, "", out);
  // The walk's order is not path order: folder `a` comes before `a.txt`, giving `a/x` first, but
  // "." sorts before "/" in bytes, so `a.txt` must lead.
  std::sort(out.begin(), out.end(),
            [](const event::Changed& a, const event::Changed& b) { return a.path < b.path; });
  return out;
}

} // namespace corvane::run::checkpoint
