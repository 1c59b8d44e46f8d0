/*
 * Lays out and tends a folder pair for each session and engine: home, filled mostly with links,
 * and own, which holds the files the session writes itself. prepared builds both, linking the
 * user's entries into home except the names a session keeps for itself, and seeded then copies an
 * earlier transcript into own. linked_back goes the other way and puts links to the session's
 * transcripts into the user's folder. Those links are kept in a JSON record, which
 * unsound_unlinked and forgotten read to know which links they may remove.
 */
#include "sandbox/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "ids/ids.hpp"
#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "owner/unix/tree.hpp"
#include "sandbox/plan.hpp"
#include "text/text.hpp"
#include "text/try.hpp"
#include "json/json.hpp"

namespace corvane::sandbox::session {

namespace fs = std::filesystem;

namespace {

// Names found on disk and ids handed in must both pass ids::is_public with this prefix before they
// are used as session folders.
constexpr std::string_view session_prefix = "agt";

owner::IoError io(const std::error_code& error) {
  return owner::IoError::os(error.value());
}

bool is_codex(engine::Engine engine) {
  return engine == engine::Engine::Codex;
}

std::string_view transcript_name(engine::Engine engine) {
  return is_codex(engine) ? "sessions" : "projects";
}

// Counts the path parts below the transcript folder, file name included: 2 is project/x.jsonl, and
// 4 is a file three folders down.
int transcript_depth(engine::Engine engine) {
  return is_codex(engine) ? 4 : 2;
}

std::vector<std::string_view> credential_names(engine::Engine engine) {
  if (is_codex(engine))
    return {"auth.json", "installation_id", "models_cache.json", "version.json"};
  return {".credentials.json"};
}

// Looks at the entry itself, so a link whose target is gone still counts as present. Any lstat
// failure counts as absent.
bool exists_unfollowed(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The transcripts beneath a transcript folder at the engine's depth, relative and sorted.
std::vector<Path> transcripts_in(const Path& folder, int depth) {
  // Walks with a stack instead of recursion. At depth 2 the root has level 0, so a folder p is
  // pushed with level 1 and p/a.jsonl is taken, while a.jsonl in the root is not. A folder that
  // cannot be listed ends only its own part of the walk, without an error.
  std::vector<Path> out;
  std::vector<std::pair<Path, int>> stack{{Path(), 0}};
  while (!stack.empty()) {
    auto [relative, level] = stack.back();
    stack.pop_back();
    std::error_code error;
    for (fs::directory_iterator it(folder / relative, error), end; !error && it != end;
         it.increment(error)) {
      const auto name = it->path().filename();
      // The status is that of the entry itself, so links are neither entered nor listed.
      const auto status = it->symlink_status(error);
      if (error)
        break;
      if (fs::is_directory(status) && level + 1 < depth) {
        stack.emplace_back(relative / name, level + 1);
      } else if (fs::is_regular_file(status) && level + 1 == depth &&
                 name.extension() == ".jsonl") {
        if (owner::unix::opened_beneath(folder, relative / name))
          out.push_back(relative / name);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Io made_folder(const Path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error)
    return std::unexpected(io(error));
  return {};
}

// Creating a link fails if the name is taken, which is why callers look with exists_unfollowed
// first.
Io link_made(const Path& link, const Path& target) {
  std::error_code error;
  fs::create_symlink(target, link, error);
  if (error)
    return std::unexpected(io(error));
  return {};
}

} // namespace

// Each character other than an ASCII letter or digit becomes one dash, counted by character and
// not by byte: /home/a_b/é gives -home-a-b--. Different folders can share a name, as /a/b and /a-b
// both give -a-b.
Path claude_project(const Path& config, const Path& work) {
  std::string mapped;
  const auto text = text::lossy_utf8(work.native());
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = text::decode_at(text, at);
    const char32_t c = scalar.point;
    mapped +=
        (c < 0x80 && std::isalnum(static_cast<unsigned char>(c))) ? static_cast<char>(c) : '-';
    // A length of zero still moves on by one byte, or the loop would not end.
    at += scalar.length == 0 ? 1 : scalar.length;
  }
  return config / "projects" / mapped;
}

// home and own are siblings, and other methods rely on it: home's parent is the engine folder, and
// the parent of that is the session folder. The session is put into the path as given, so it must
// have been checked before.
std::pair<Path, Path> SessionHome::laid(const home::Home& runner, std::string_view session,
                                        bool codex) {
  const auto folder =
      runner.path() / "session-homes" / std::string(session) / (codex ? "codex" : "claude-code");
  return {folder / "home", folder / "own"};
}

// Gives nothing for an id that fails the check or for the Corvane engine. Only paths are worked
// out here; prepared creates the folders.
std::optional<SessionHome> SessionHome::for_engine(const home::Home& runner, engine::Engine engine,
                                                   std::string_view session, const Path& work) {
  if (!ids::is_public(session_prefix, session) || engine == engine::Engine::Corvane)
    return std::nullopt;
  auto [home, own] = laid(runner, session, is_codex(engine));
  SessionHome out{home, own, {}, engine};
  if (is_codex(engine)) {
    for (const char* name : {"sessions", "state", "thread-writer-locks", "log", "cache"})
      out.writable.push_back(own / name);
  } else {
    // Only the project folder of this work folder is listed, not the whole projects folder.
    out.writable.push_back(claude_project(own, work));
    out.writable.push_back(own / "plugins" / "data");
    for (const char* name : {"sessions", "todos", "statsig", "debug", "file-history", "paste-cache",
                             "image-cache", "telemetry", "cache", "session-env"})
      out.writable.push_back(own / name);
  }
  return out;
}

std::optional<SessionHome> SessionHome::claude(const home::Home& runner, std::string_view session,
                                               const Path& work) {
  return for_engine(runner, engine::Engine::ClaudeCode, session, work);
}

Path SessionHome::user_transcripts(const places::Places& places) const {
  return (is_codex(engine) ? places.codex : places.claude) / transcript_name(engine);
}

Path SessionHome::own_transcripts() const {
  return own / transcript_name(engine);
}

// Names that are not linked from the user's folder. The list is wider than the writable folders:
// shell_snapshots, for example, gets neither a folder nor a link from prepared.
std::vector<std::string_view> SessionHome::own_names(engine::Engine engine) {
  if (is_codex(engine))
    return {"sessions", "state", "thread-writer-locks", "log", "cache", "shell_snapshots", ".tmp"};
  return {"projects", ".claude.json", "sessions",       "todos",       "statsig",
          "debug",    "file-history", "paste-cache",    "image-cache", "telemetry",
          "cache",    "session-env",  "shell-snapshots"};
}

// Replaces the whole record, so links has to hold every link that should still be known
// afterwards.
Io record(const Path& path, const std::vector<Path>& links) {
  json::Value list = json::Value::array();
  for (const auto& link : links)
    list.push_back(link.string());
  std::string bytes;
  try {
    // Strict handling throws on a path that is not UTF-8. The error is returned before anything is
    // written, so the former record stays.
    bytes = list.dump(-1, ' ', false, json::Value::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(owner::IoError::invalid_data(json::library_text(e)));
  }
  if (auto wrote = home::write_private(path, bytes); !wrote)
    return std::unexpected(owner::IoError::invalid_data(wrote.error().message()));
  return {};
}

// All or nothing: a missing or unreadable file, a value that is no array or one item that is no
// string gives an empty list, and callers then remove no link.
std::vector<Path> recorded(const Path& path) {
  auto text = owner::read_path(path, owner::unbounded);
  if (!text)
    return {};
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array())
    return {};
  std::vector<Path> out;
  for (const auto& item : *parsed) {
    if (!item.is_string())
      return {};
    out.emplace_back(item.get<std::string>());
  }
  return out;
}

// Sorts each recorded link by where it points now. A link to a transcript that still opens stays,
// and one that leads elsewhere into the session is removed. One that is gone, is no longer a link
// or points outside the session is left as it is and merely missing from the result, so it drops
// out of the next record.
std::expected<std::vector<Path>, owner::IoError> SessionHome::unsound_unlinked() const {
  // For S/codex/home this gives S, the folder of the whole session.
  Path session = home.parent_path().parent_path();
  if (session.empty())
    session = home;
  const auto transcripts = own_transcripts();
  std::vector<Path> stays;
  for (const auto& link : recorded(host_links())) {
    std::error_code error;
    auto target = fs::read_symlink(link, error);
    if (error)
      continue;
    // The transcript folder itself is excluded, as a link to it names no single transcript.
    if (beneath(target, transcripts) && target != transcripts &&
        owner::unix::opened_beneath(transcripts, target.lexically_relative(transcripts))) {
      stays.push_back(link);
      continue;
    }
    if (beneath(target, session)) {
      if (::unlink(link.c_str()) != 0)
        return std::unexpected(owner::IoError::last());
    }
  }
  return stays;
}

Io SessionHome::linked_back(const places::Places& places) const {
  auto stays = unsound_unlinked();
  if (!stays)
    return std::unexpected(std::move(stays.error()));
  auto links = std::move(*stays);
  const auto user = user_transcripts(places);
  const auto mine = own_transcripts();
  for (const auto& relative : transcripts_in(mine, transcript_depth(engine))) {
    const auto link = user / relative;
    const auto target = mine / relative;
    if (std::find(links.begin(), links.end(), link) != links.end())
      continue;
    if (!exists_unfollowed(link)) {
      if (auto made = made_folder(link.parent_path()); !made)
        return made;
      if (auto made = link_made(link, target); !made)
        return made;
      links.push_back(link);
      continue;
    }
    std::error_code error;
    // A link that already leads to this transcript is taken into the record. Any other entry of
    // that name is the user's and is neither replaced nor recorded, so it is not removed later.
    if (fs::is_symlink(fs::symlink_status(link, error)) && fs::read_symlink(link, error) == target)
      links.push_back(link);
  }
  return record(host_links(), links);
}

// Entries that are no session ids are dropped, and sorting gives a fixed order, which a directory
// listing does not.
std::expected<std::vector<std::string>, owner::IoError> sessions_in(const Path& folder) {
  CORVANE_TRY(names, names_in(folder));
  std::erase_if(names, [](const std::string& name) {
    return !text::is_utf8(name) || !ids::is_public(session_prefix, name);
  });
  std::sort(names.begin(), names.end());
  return names;
}

Io SessionHome::unsound_unlinked_in(const home::Home& runner) {
  auto sessions = sessions_in(runner.path() / "session-homes");
  if (!sessions)
    return std::unexpected(std::move(sessions.error()));
  for (const auto& session : *sessions)
    for (bool codex : {false, true}) {
      auto [home, own] = laid(runner, session, codex);
      std::error_code error;
      // An engine the session never used has no folder here, and a link in its place is not
      // followed.
      if (!fs::is_directory(fs::symlink_status(home.parent_path(), error)))
        continue;
      // The writable list stays empty because unsound_unlinked does not use it.
      SessionHome one{home, own, {}, codex ? engine::Engine::Codex : engine::Engine::ClaudeCode};
      auto stays = one.unsound_unlinked();
      if (!stays)
        return std::unexpected(std::move(stays.error()));
      if (auto wrote = record(one.host_links(), *stays); !wrote)
        return wrote;
    }
  return {};
}

// The links go first because the record that names them lies in the folder being removed; the
// other way round they would be left dangling with nothing to list them.
std::expected<bool, owner::IoError> SessionHome::forgotten(const Path& session_folder) {
  for (const char* engine : {"claude-code", "codex"})
    for (const auto& link : recorded(session_folder / engine / "host-links.json")) {
      std::error_code error;
      auto target = fs::read_symlink(link, error);
      // A link that has since been pointed elsewhere is not the session's any more and stays.
      if (error || !beneath(target, session_folder))
        continue;
      // A link that vanished after it was read counts as removed.
      if (::unlink(link.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(owner::IoError::last());
    }
  return owner::unix::removed(session_folder);
}

// A missing folder gives an empty list, while any other failure is an error.
std::expected<std::vector<std::string>, owner::IoError> names_in(const Path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error == std::errc::no_such_file_or_directory)
    return out;
  if (error)
    return std::unexpected(io(error));
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error)
      return std::unexpected(io(error));
    out.push_back(it->path().filename().string());
  }
  // A failed step turns the iterator into the end value, so the loop stops and the error shows
  // only here.
  if (error)
    return std::unexpected(io(error));
  return out;
}

// Removes the links directly in the folder and leaves real files and folders. A missing folder is
// fine.
Io unlinked(const Path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (fs::is_symlink(it->symlink_status(error)))
      if (::unlink(it->path().c_str()) != 0)
        return std::unexpected(owner::IoError::last());
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(io(error));
  return {};
}

// home/plugins is a real folder whose entries link to the user's plugins, all but data. data leads
// to the session's own folder, which in turn holds links to the user's data entries, so new
// entries land with the session and existing ones are still found.
Io SessionHome::plugins_laid(const Path& user_claude) const {
  const auto plugins = home / "plugins";
  if (auto made = made_folder(plugins); !made)
    return made;
  // Old links are cleared first, so a plugin the user has removed does not linger as a dead link.
  if (auto cleared = unlinked(plugins); !cleared)
    return cleared;
  auto names = names_in(user_claude / "plugins");
  if (!names)
    return std::unexpected(std::move(names.error()));
  for (const auto& name : *names)
    if (name != "data" && !exists_unfollowed(plugins / name))
      if (auto made = link_made(plugins / name, user_claude / "plugins" / name); !made)
        return made;
  const auto data = own / "plugins" / "data";
  if (!beneath(data, own))
    return std::unexpected(owner::IoError::invalid_input(
        fmt::format("{} lies outside the session's own folder", data.string())));
  auto folder = owner::unix::laid(own, data.lexically_relative(own));
  if (!folder)
    return std::unexpected(std::move(folder.error()));
  if (auto cleared = folder->unlinked_links(); !cleared)
    return cleared;
  auto user_data = names_in(user_claude / "plugins" / "data");
  if (!user_data)
    return std::unexpected(std::move(user_data.error()));
  for (const auto& name : *user_data)
    if (auto made = folder->linked(name, (user_claude / "plugins" / "data" / name).string()); !made)
      return made;
  if (!exists_unfollowed(plugins / "data"))
    return link_made(plugins / "data", data);
  return {};
}

// Can run again on an existing session: links are cleared and made anew, while real files in home
// stay and keep their names.
Io SessionHome::prepared(const places::Places& places) const {
  for (const auto& folder : {home, own})
    if (auto made = made_folder(folder); !made)
      return made;
  for (const auto& folder : writable) {
    // Checked before anything is created, and own itself is refused, since its relative path names
    // no folder within it.
    if (!beneath(folder, own) || folder == own)
      return std::unexpected(owner::IoError::invalid_input(
          fmt::format("{} lies outside the session's own folder", folder.string())));
    if (auto made = owner::unix::laid(own, folder.lexically_relative(own)); !made)
      return std::unexpected(std::move(made.error()));
  }
  auto stays = unsound_unlinked();
  if (!stays)
    return std::unexpected(std::move(stays.error()));
  if (auto wrote = record(host_links(), *stays); !wrote)
    return wrote;
  if (auto cleared = unlinked(home); !cleared)
    return cleared;
  std::vector<std::string> tops;
  for (const auto& folder : writable) {
    // Takes the first part of the path below own: plugins/data gives plugins. Two writable folders
    // with the same first part give one entry.
    auto top = (*folder.lexically_relative(own).begin()).string();
    if (std::find(tops.begin(), tops.end(), top) == tops.end())
      tops.push_back(std::move(top));
  }
  const Path user = is_codex(engine) ? places.codex : places.claude;
  auto names = names_in(user);
  if (!names)
    return std::unexpected(std::move(names.error()));
  const auto owned = own_names(engine);
  // Withholds the user's entry for a name the session has itself; without this the session would
  // write to the user's folder through the link.
  const auto mine = [&](std::string_view name) {
    return std::find(owned.begin(), owned.end(), name) != owned.end() ||
           std::find(tops.begin(), tops.end(), name) != tops.end();
  };
  std::vector<std::pair<std::string, Path>> links;
  for (const auto& name : *names)
    if (!mine(name))
      links.emplace_back(name, user / name);
  // Linked even when the user's folder has no such file yet, so one created later is seen through
  // the link. A name already listed above is skipped by the check in the last loop.
  for (auto name : credential_names(engine))
    if (!mine(name))
      links.emplace_back(std::string(name), user / name);
  for (const auto& top : tops)
    links.emplace_back(top, own / top);
  if (!is_codex(engine)) {
    // Has to come before the last loop: plugins is among the tops, and only because home/plugins
    // exists by then is it not linked straight to own.
    if (auto laid_plugins = plugins_laid(places.claude); !laid_plugins)
      return laid_plugins;
    // own_names holds this name back from the listing, so its link to the separate file is added
    // here.
    links.emplace_back(".claude.json", places.claude_json);
  }
  for (const auto& [name, target] : links)
    if (!exists_unfollowed(home / name))
      if (auto made = link_made(home / name, target); !made)
        return made;
  return {};
}

// Leaves a marker beside home and own, at which seeded returns at once.
Io SessionHome::begun() const {
  if (auto wrote = home::write_private(home.parent_path() / "seeded", ""); !wrote)
    return std::unexpected(owner::IoError::invalid_data(wrote.error().message()));
  return {};
}

// Finds files by the end of their name, at up to four path parts: the id 7 matches
// 2025/01/02/rollout-x-7.jsonl. Unlike transcripts_in it also takes files higher up and links, so
// seeded has to tell the two apart.
std::vector<Path> rollouts_of(const Path& transcripts, std::string_view id) {
  std::vector<Path> out;
  const auto suffix = fmt::format("-{}.jsonl", id);
  std::vector<std::pair<Path, int>> stack{{Path(), 0}};
  while (!stack.empty()) {
    auto [relative, level] = stack.back();
    stack.pop_back();
    std::error_code error;
    for (fs::directory_iterator it(transcripts / relative, error), end; !error && it != end;
         it.increment(error)) {
      const auto name = it->path().filename();
      // A separate error keeps one entry whose kind cannot be read from ending the walk.
      std::error_code kind_error;
      const bool folder = fs::is_directory(it->symlink_status(kind_error)) && !kind_error;
      if (folder) {
        if (level < 3)
          stack.emplace_back(relative / name, level + 1);
      } else if (text::lossy_utf8(name.native()).ends_with(suffix)) {
        out.push_back(relative / name);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Path> SessionHome::named(const Path& transcripts, engine::Engine engine,
                                     std::string_view id, const Path& work) {
  if (is_codex(engine))
    return rollouts_of(transcripts, id);
  // The result is relative to the transcript folder: projects/-w becomes -w, which gives
  // -w/id.jsonl. There is one such path at most, and it need only exist as an entry.
  const auto project = claude_project("", work).lexically_relative("projects");
  const auto relative = project / fmt::format("{}.jsonl", id);
  if (exists_unfollowed(transcripts / relative))
    return {relative};
  return {};
}

// Copies the source's transcript into own unless own has it already. The marker is written even
// when nothing was found to copy, so later calls stop at once.
Io SessionHome::seeded(const places::Places& places, const home::Home& runner,
                       std::string_view source, const Path& work) const {
  if (exists_unfollowed(home.parent_path() / "seeded"))
    return {};
  const auto mine = own_transcripts();
  if (named(mine, engine, source, work).empty()) {
    const auto user = user_transcripts(places);
    const auto homes = runner.path() / "session-homes";
    const auto engine_folder = home.parent_path();
    for (const auto& relative : named(user, engine, source, work)) {
      const auto entry = user / relative;
      std::error_code error;
      auto status = fs::symlink_status(entry, error);
      if (error)
        return std::unexpected(io(error));
      std::expected<owner::Fd, owner::IoError> from = std::unexpected(owner::IoError::os(ENOENT));
      if (fs::is_symlink(status)) {
        auto target = fs::read_symlink(entry, error);
        if (error)
          return std::unexpected(io(error));
        // The link leads back into this session's own engine folder, so there is nothing to bring
        // over.
        if (beneath(target, engine_folder))
          continue;
        // A link may lead to another session, whose transcript is then opened from the session
        // homes folder and not through the user's link. Any target outside is refused.
        if (!beneath(target, homes))
          return std::unexpected(owner::IoError::permission_denied(
              fmt::format("{} leads outside Corvane's session homes", entry.string())));
        from = owner::unix::opened_beneath(homes, target.lexically_relative(homes));
      } else {
        from = owner::unix::opened_beneath(user, relative);
      }
      // The source must be open before the copy is created, so a source that cannot be opened
      // leaves no empty transcript behind.
      if (!from)
        return std::unexpected(std::move(from.error()));
      auto to = owner::unix::made_beneath(mine, relative);
      if (!to)
        return std::unexpected(std::move(to.error()));
      if (auto copied = owner::copied(from->get(), to->get()); !copied)
        return copied;
    }
  }
  return begun();
}

} // namespace corvane::sandbox::session
