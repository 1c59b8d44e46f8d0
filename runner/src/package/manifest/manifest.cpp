/*
 * Keeps the record of what packaging has put on the machine, so that it can be recognised and
 * taken away later. load and store move the record from and to manifest.json in the home folder,
 * while write, place_block and remove change the disk and the record together. ownership compares
 * a file with its recorded digest, and remove_all deletes only files it calls Ours. confine
 * filters a record against Bounds; remove_all runs it before deleting anything and returns what is
 * still in place as a new manifest.
 */
#include "package/manifest/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "ids/ids.hpp"
#include "package/manifest/block.hpp"
#include "text/text.hpp"
#include "text/try.hpp"

namespace corvane::package::manifest {

namespace {

// Components with empty and "." ones dropped; a leading "/" stands as its own.
std::vector<std::string> components(const Path& path) {
  // `/a//./b/` gives `/`, `a` and `b`. `..` is kept as a name and not resolved, so paths that must
  // not climb are put through is_plain as well.
  std::string_view text = path.native();
  std::vector<std::string> out;
  if (text.starts_with('/'))
    out.emplace_back("/");
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view part = text.substr(at, end - at);
    if (!part.empty() && part != ".")
      out.emplace_back(part);
    at = end + 1;
  }
  return out;
}

struct Listed {
  std::string path;
  std::string sha256;
  static json::Result<Listed> from_json(const json::Value& v) {
    CORVANE_TRY(f, json::Fields::of(v, "struct Listed"));
    CORVANE_TRY(path, f.required<std::string>("path"));
    CORVANE_TRY(digest, f.required<std::string>("sha256"));
    return Listed{std::move(path), std::move(digest)};
  }
};

struct Placed {
  std::string path;
  std::string text;
  static json::Result<Placed> from_json(const json::Value& v) {
    CORVANE_TRY(f, json::Fields::of(v, "struct Placed"));
    CORVANE_TRY(path, f.required<std::string>("path"));
    CORVANE_TRY(text, f.required<std::string>("text"));
    return Placed{std::move(path), std::move(text)};
  }
};

json::Result<std::string> utf8_text(const Path& path) {
  if (!text::is_utf8(path.native()))
    return std::unexpected(json::JsonError::invalid("path contains invalid UTF-8 characters"));
  return path.native();
}

// Reads errno right after the call, before anything else can change it. With `follow` the target
// of a link is described, without it the link itself.
std::optional<owner::IoError> look(const Path& path, struct stat& st, bool follow) {
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0)
    return owner::IoError::last();
  return std::nullopt;
}

// Starts the link check at the root's parent, so the root's own last name must not be a link
// either.
bool is_folder_root_of(const Path& folder, const Path& root, const Bounds&) {
  return is_plain(folder) && same_path(folder, root) && unlinked(root.parent_path(), folder);
}

} // namespace

bool ByComponents::operator()(const Path& a, const Path& b) const noexcept {
  return text::compare_paths(a.native(), b.native()) < 0;
}

bool same_path(const Path& a, const Path& b) {
  return components(a) == components(b);
}

// Compares whole names, so `/a/bc` is not beneath `/a/b`, while a path counts as beneath itself.
bool at_or_beneath(const Path& path, const Path& prefix) {
  auto p = components(path);
  auto q = components(prefix);
  return q.size() <= p.size() && std::equal(q.begin(), q.end(), p.begin());
}

json::Result<McpEntry> McpEntry::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct McpEntry"));
  CORVANE_TRY(command, f.required<std::string>("command"));
  CORVANE_TRY(args, f.required<std::vector<std::string>>("args"));
  return McpEntry{std::move(command), std::move(args)};
}

json::Ordered McpEntry::to_json() const {
  return json::Writer().field("command", command).field("args", args).done();
}

std::string Item::display() const {
  std::string p = text::lossy_utf8(path.native());
  switch (kind) {
  case Kind::File:
    return p;
  case Kind::Block:
    return fmt::format("Corvane's block in {}", p);
  case Kind::Folder:
    return fmt::format("{} (holds files Corvane did not write)", p);
  case Kind::CodexEntry:
    return "Codex's `corvane` MCP entry";
  }
  return p;
}

// Each pair is the root where the link check begins and the prefix a file must be at or beneath.
// For a project the prefix is one file, so its pair admits nothing else in `.claude`.
std::vector<std::pair<Path, Path>> Bounds::trees(const Registered& registered) const {
  std::vector<std::pair<Path, Path>> out = {
      {home.path(), home.path() / "packages"},
      {places.agents, places.agents / "skills"},
      {places.codex, places.codex / "agents"},
      {places.codex, places.codex / "hooks.json"},
  };
  for (const auto& project : registered)
    out.emplace_back(project, project / ".claude" / "settings.local.json");
  return out;
}

bool Bounds::holds_file(const Path& path, const Registered& registered) const {
  if (!is_plain(path))
    return false;
  for (const auto& [root, prefix] : trees(registered))
    if (at_or_beneath(path, prefix) && unlinked(root, path))
      return true;
  return false;
}

// Both kinds of slash end a piece, so `/a/..\b` is refused too. Empty pieces pass, as in `/a//b`,
// and a relative path does not.
bool is_plain(const Path& path) {
  std::string text = text::lossy_utf8(path.native());
  if (!text.starts_with('/'))
    return false;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == '/' || text[at] == '\\') {
      std::string_view piece(text.data() + start, at - start);
      if (piece == "." || piece == "..")
        return false;
      start = at + 1;
    }
  }
  return true;
}

// Checks each name below the root, the last one included, but not the root itself. A name that
// does not exist ends the walk with true, since nothing can lie beneath it; any other failure to
// look gives false.
bool unlinked(const Path& root, const Path& path) {
  auto r = components(root);
  auto p = components(path);
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin()))
    return false;
  Path at = root;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    at /= p[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0)
      return errno == ENOENT;
    if (S_ISLNK(st.st_mode))
      return false;
  }
  return true;
}

// The temporary lies in the same folder as the file: `settings.local.json` becomes
// `settings.local.corvane-` followed by a new identifier without its dashes.
std::expected<owner::unix::Temporary, owner::IoError> user_temporary(const Path& path) {
  std::string digits;
  for (char c : ids::uuid_text())
    if (c != '-')
      digits += c;
  Path temporary = path;
  temporary.replace_extension("corvane-" + digits);
  return owner::unix::temporary_at(std::move(temporary));
}

std::expected<void, owner::IoError> rewrite(const Path& path, std::string_view bytes,
                                            const owner::unix::Ready& ready) {
  struct stat st {};
  // The link is followed here, so the mode passed on below is that of the real file. The 07777
  // mask keeps the permission, set-id and sticky bits and drops the file type.
  if (auto failed = look(path, st, true))
    return std::unexpected(*failed);
  CORVANE_TRY(temporary, user_temporary(path));
  return owner::unix::write_whole(std::move(temporary), path, bytes, st.st_mode & 07777,
                                  owner::unix::Placing::Replace, ready);
}

std::string sha256(std::string_view bytes) {
  return digest::sha256(bytes);
}

// There are three outcomes: the bytes, an empty optional when nothing is there, or an error. A
// caller has to test both levels.
std::expected<std::optional<std::string>, owner::IoError> read_file(const Path& path) {
  // Without O_NONBLOCK, opening a pipe that nobody writes to would hang before the type check
  // below is reached.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::optional<std::string>{};
    return std::unexpected(owner::IoError::last());
  }
  owner::Fd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(owner::IoError::last());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(owner::IoError::os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  auto out = owner::read_whole(fd, owner::unbounded, static_cast<std::size_t>(st.st_size));
  if (!out)
    return std::unexpected(std::move(out.error()));
  return std::optional<std::string>{std::move(*out)};
}

// A missing file is an empty manifest, while an unreadable or malformed one is an error, so a
// damaged record is not taken for nothing recorded.
std::expected<Manifest, home::HomeError> Manifest::load(const home::Home& home) {
  Path path = home.path() / "manifest.json";
  auto bytes = read_file(path);
  if (!bytes)
    return std::unexpected(home::HomeError::read(path, bytes.error()));
  if (!*bytes)
    return Manifest{};
  if (!text::is_utf8(**bytes))
    return std::unexpected(home::HomeError::read(
        path, owner::IoError::invalid_data("stream did not contain valid UTF-8")));
  auto value = json::parse(**bytes);
  auto corrupt = [&](json::JsonError e) {
    return std::unexpected(home::HomeError::corrupt(path, std::move(e)));
  };
  if (!value)
    return corrupt(value.error());
  auto f = json::Fields::of(*value, "struct Stored");
  if (!f)
    return corrupt(f.error());
  Manifest m;
  auto files = f->or_default<std::vector<Listed>>("files", {});
  if (!files)
    return corrupt(files.error());
  auto registered = f->or_default<std::vector<std::string>>("registered", {});
  if (!registered)
    return corrupt(registered.error());
  auto made = f->or_default<std::vector<std::string>>("made", {});
  if (!made)
    return corrupt(made.error());
  auto blocks = f->or_default<std::vector<Placed>>("blocks", {});
  if (!blocks)
    return corrupt(blocks.error());
  auto codex = f->optional<McpEntry>("codexMcp");
  if (!codex)
    return corrupt(codex.error());
  // Only the type is checked; the value is not kept, and store writes its own.
  if (auto written_by = f->optional<std::string>("writtenBy"); !written_by)
    return corrupt(written_by.error());
  for (auto& listed : *files)
    m.files[Path(listed.path)] = std::move(listed.sha256);
  for (auto& folder : *registered)
    m.registered.insert(Path(folder));
  for (auto& folder : *made)
    m.made.insert(Path(folder));
  for (auto& placed : *blocks)
    m.blocks[Path(placed.path)] = std::move(placed.text);
  m.codex_mcp = std::move(*codex);
  return m;
}

// All paths are converted before the disk is touched, so one that is not UTF-8 leaves the old
// manifest as it was.
std::expected<void, home::HomeError> Manifest::store(const home::Home& home) const {
  Path path = home.path() / "manifest.json";
  auto corrupt = [&](json::JsonError e) {
    return std::unexpected(home::HomeError::corrupt(path, std::move(e)));
  };
  json::Ordered stored = json::Ordered::object();
  stored["writtenBy"] = "corvane";
  json::Ordered files = json::Ordered::array();
  for (const auto& [p, digest] : this->files) {
    auto t = utf8_text(p);
    if (!t)
      return corrupt(t.error());
    files.push_back(json::Ordered{{"path", *t}, {"sha256", digest}});
  }
  stored["files"] = files;
  for (const auto& [key, set] : {std::pair{"registered", &registered}, std::pair{"made", &made}}) {
    json::Ordered list = json::Ordered::array();
    for (const auto& p : *set) {
      auto t = utf8_text(p);
      if (!t)
        return corrupt(t.error());
      list.push_back(*t);
    }
    stored[key] = list;
  }
  json::Ordered placed = json::Ordered::array();
  for (const auto& [p, text] : blocks) {
    auto t = utf8_text(p);
    if (!t)
      return corrupt(t.error());
    placed.push_back(json::Ordered{{"path", *t}, {"text", text}});
  }
  stored["blocks"] = placed;
  stored["codexMcp"] = codex_mcp ? codex_mcp->to_json() : json::Ordered(nullptr);
  std::string bytes = json::pretty(stored) + "\n";
  // An unchanged manifest is not written again. A failed read is no error here; the write is
  // simply tried.
  if (auto present = read_file(path); present && *present && **present == bytes)
    return {};
  if (auto ready = home.ensure(); !ready)
    return std::unexpected(ready.error());
  return home::write_private(path, bytes);
}

// For a readable file a recorded digest decides alone: a listed file that was edited is Changed
// even if it still carries a header. Among files not listed, a `.md` may have the header anywhere,
// a `.toml` must start with it, and the rest are Foreign.
Ownership Manifest::ownership(const Path& path) const {
  auto bytes = read_file(path);
  if (!bytes)
    return bytes.error().is_not_found() ? Ownership::Absent : Ownership::Unreadable;
  if (!*bytes)
    return Ownership::Absent;
  if (auto listed = files.find(path); listed != files.end())
    return sha256(**bytes) == listed->second ? Ownership::Ours : Ownership::Changed;
  std::string text = text::lossy_utf8(**bytes);
  std::string extension = path.extension().native();
  if (extension == ".md" && text.find(render::markdown_header) != std::string::npos)
    return Ownership::Ours;
  if (extension == ".toml" && text.starts_with(render::toml_header))
    return Ownership::Ours;
  return Ownership::Foreign;
}

// Consumes this manifest and splits it into what lies within the bounds and the paths that do not.
// Projects come first: when one is refused, its settings file and `.claude` folder are refused as
// well, because the later steps look only at kept.registered.
std::pair<Manifest, std::vector<Path>> Manifest::confine(const Bounds& bounds) && {
  Manifest kept;
  std::vector<Path> refused;
  for (const auto& folder : registered) {
    if (is_plain(folder))
      kept.registered.insert(folder);
    else
      refused.push_back(folder);
  }
  for (auto& [p, digest] : files) {
    if (bounds.holds_file(p, kept.registered))
      kept.files[p] = std::move(digest);
    else
      refused.push_back(p);
  }
  for (const auto& folder : made) {
    // holds_file covers only what lies at or beneath the prefixes, such as `skills`. The folders
    // above them, which write may have made, are admitted here one by one.
    bool root = is_folder_root_of(folder, bounds.places.agents, bounds) ||
                is_folder_root_of(folder, bounds.places.codex, bounds);
    for (const auto& project : kept.registered)
      root = root || (is_plain(folder) && same_path(folder, project / ".claude") &&
                      unlinked(project, folder));
    if (bounds.holds_file(folder, kept.registered) || root)
      kept.made.insert(folder);
    else
      refused.push_back(folder);
  }
  json::Value members = render::registration_members(bounds.home);
  std::string joined = block::joined(members);
  for (auto& [p, text] : blocks) {
    // The recorded text may later be cut out of a user's file, so it must be exactly what
    // block::insert makes from the current members: their joined text plus one newline or comma.
    // With no members, no block is accepted.
    bool ok = is_plain(p) && !members.empty() && text.size() == joined.size() + 1 &&
              text.starts_with(joined) && (text.back() == '\n' || text.back() == ',');
    bool placed = false;
    for (const auto& project : kept.registered)
      placed = placed ||
               (same_path(p, project / ".claude" / "settings.local.json") && unlinked(project, p));
    if (ok && placed)
      kept.blocks[p] = std::move(text);
    else
      refused.push_back(p);
  }
  kept.codex_mcp = std::move(codex_mcp);
  return {std::move(kept), std::move(refused)};
}

// Records the digest of the planned content without reading the file, so the path must already
// hold that content; otherwise ownership would report it as Changed.
void Manifest::adopt(const render::Planned& planned) {
  files[planned.path] = sha256(planned.content);
}

std::expected<void, PackageError> Manifest::write(const render::Planned& planned) {
  if (planned.path.has_parent_path()) {
    Path parent = planned.path.parent_path();
    // Gathered before create_directories, which does not tell which folders it made. For
    // `/h/.agents/skills/x` where only `/h` exists, this is `x`, `skills` and `.agents`; they are
    // recorded so that removal can take them away again.
    std::vector<Path> missing;
    for (Path up = parent; !up.empty(); up = up.parent_path()) {
      struct stat st {};
      if (::stat(up.c_str(), &st) == 0)
        break;
      missing.push_back(up);
      if (up == up.parent_path())
        break;
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(PackageError::prepare(parent, owner::IoError::os(ec.value())));
    // Recorded before the file is written, so the folders are known even if that write fails.
    for (auto& folder : missing)
      made.insert(std::move(folder));
  }
  if (auto wrote = home::write_private(planned.path, planned.content); !wrote)
    return std::unexpected(PackageError::home(std::move(wrote.error())));
  adopt(planned);
  return {};
}

// The file leaves the record only once unlink has succeeded, so one that is already gone is an
// error here.
std::expected<void, PackageError> Manifest::remove(const Path& path) {
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(PackageError::remove(path, owner::IoError::last()));
  files.erase(path);
  // Climbs only through folders recorded as made. rmdir refuses one that is not empty, and that
  // ends the climb, so files put there by others stay.
  for (Path folder = path.parent_path(); made.contains(folder) && folder != folder.parent_path();
       folder = folder.parent_path()) {
    if (::rmdir(folder.c_str()) != 0)
      break;
    made.erase(folder);
  }
  return {};
}

// `old` is the earlier record and this manifest receives the new one. A recorded block is lifted
// out and a fresh one inserted, so changed members replace the old text and do not pile up beside
// it.
std::expected<Placement, PackageError> Manifest::place_block(const Manifest& old, const Path& path,
                                                             const json::Value& members) {
  struct stat st {};
  if (auto failed = look(path, st, false))
    return std::unexpected(PackageError::prepare(path, *failed));
  if (S_ISLNK(st.st_mode))
    return Placement::LeftAlone;
  auto bytes = read_file(path);
  if (!bytes)
    return std::unexpected(PackageError::prepare(path, bytes.error()));
  if (!*bytes)
    return std::unexpected(PackageError::prepare(path, owner::IoError::os(ENOENT)));
  if (!text::is_utf8(**bytes))
    return std::unexpected(PackageError::prepare(
        path, owner::IoError::invalid_data("stream did not contain valid UTF-8")));
  const std::string& present = **bytes;
  std::string base = present;
  if (auto recorded = old.blocks.find(path); recorded != old.blocks.end()) {
    auto lifted = block::lift(present, recorded->second);
    if (!lifted) {
      // The old text is still there but cannot be cut out, for instance because it occurs twice,
      // so its record is carried over. When the text is gone, no record is carried over.
      if (present.find(recorded->second) != std::string::npos)
        blocks[path] = recorded->second;
      return Placement::LeftAlone;
    }
    base = std::move(*lifted);
  }
  auto inserted = block::insert(base, members);
  if (!inserted)
    return Placement::LeftAlone;
  // Recorded before the comparison, so a file that needs no write still has its block in this
  // manifest.
  blocks[path] = inserted->second;
  if (inserted->first == present)
    return Placement::Unchanged;
  if (auto wrote = rewrite(path, inserted->first); !wrote)
    return std::unexpected(PackageError::prepare(path, wrote.error()));
  return Placement::Written;
}

// Works through files, blocks, folders and projects in that order, since folders can go only once
// their files have, and projects stay only for what remains. Admitted items that are still in
// place go into the returned manifest, so a later call can try again. The Codex entry is handed on
// untouched.
std::pair<Removal, Manifest> Manifest::remove_all(const Bounds& bounds) && {
  auto [confined, refused] = std::move(*this).confine(bounds);
  Removal removal;
  removal.refused = std::move(refused);
  Manifest kept;
  kept.codex_mcp = confined.codex_mcp;
  kept.made = confined.made;

  for (const auto& [p, digest] : confined.files) {
    switch (confined.ownership(p)) {
    case Ownership::Absent:
      break;
    case Ownership::Ours:
      if (::unlink(p.c_str()) == 0) {
        removal.removed.push_back({Item::Kind::File, p});
      } else if (errno != ENOENT) {
        auto error = owner::IoError::last();
        kept.files[p] = digest;
        removal.failed.emplace_back(Item{Item::Kind::File, p}, error.message());
      }
      break;
    case Ownership::Changed:
    case Ownership::Foreign:
    case Ownership::Unreadable:
      kept.files[p] = digest;
      removal.left.push_back({Item::Kind::File, p});
      break;
    }
  }

  json::Value members = render::registration_members(bounds.home);
  for (const auto& [p, text] : confined.blocks) {
    auto bytes = read_file(p);
    if (bytes && !*bytes)
      continue;
    std::optional<std::string> failure;
    if (!bytes)
      failure = bytes.error().message();
    else if (!text::is_utf8(**bytes))
      failure = "stream did not contain valid UTF-8";
    if (failure) {
      kept.blocks[p] = text;
      removal.failed.emplace_back(Item{Item::Kind::Block, p}, *failure);
      continue;
    }
    if (block::is_absent(**bytes, text, members))
      continue;
    auto lifted = block::lift(**bytes, text);
    // Something of the block or its members is still there but cannot be cut out as recorded, so
    // the file is not touched and the block stays on record.
    if (!lifted) {
      kept.blocks[p] = text;
      removal.left.push_back({Item::Kind::Block, p});
      continue;
    }
    if (auto wrote = rewrite(p, *lifted); !wrote) {
      kept.blocks[p] = text;
      removal.failed.emplace_back(Item{Item::Kind::Block, p}, wrote.error().message());
      continue;
    }
    removal.removed.push_back({Item::Kind::Block, p});
  }

  // Deepest first, because rmdir takes only empty folders: `.agents/skills/x` must go before
  // `.agents/skills`.
  std::vector<Path> folders(confined.made.begin(), confined.made.end());
  std::stable_sort(folders.begin(), folders.end(), [](const Path& a, const Path& b) {
    return components(a).size() > components(b).size();
  });
  for (const auto& folder : folders) {
    if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) {
      kept.made.erase(folder);
      continue;
    }
    auto error = owner::IoError::last();
    // A folder that holds a kept file stays without a report of its own, as that file is already
    // in left or failed.
    bool holds_kept = std::any_of(kept.files.begin(), kept.files.end(), [&](const auto& file) {
      return at_or_beneath(file.first, folder) && !same_path(file.first, folder);
    });
    if (holds_kept)
      continue;
    std::error_code ec;
    auto listing = std::filesystem::directory_iterator(folder, ec);
    // A folder with something in it is reported as left. rmdir's own error is shown only when the
    // listing fails or turns out empty.
    if (!ec && listing != std::filesystem::directory_iterator())
      removal.left.push_back({Item::Kind::Folder, folder});
    else
      removal.failed.emplace_back(Item{Item::Kind::Folder, folder}, error.message());
  }

  // A project stays registered while its settings file or `.claude` folder is still recorded:
  // confine admits those paths through kept.registered, so without the project the next removal
  // would refuse them.
  for (const auto& project : confined.registered) {
    Path settings = project / ".claude" / "settings.local.json";
    if (kept.files.contains(settings) || kept.blocks.contains(settings) ||
        kept.made.contains(project / ".claude"))
      kept.registered.insert(project);
  }
  return {std::move(removal), std::move(kept)};
}

bool Manifest::is_empty() const {
  return *this == Manifest{};
}

} // namespace corvane::package::manifest
