/*
 * Finds the instruction files that belong to a session's folder, fits their text into the room the
 * engine leaves for hook context, and notes what was read. `folder_instructions` loads them at
 * session start and keeps the set with the session; `touched_instructions` needs that set and asks
 * it for more files when a tool reads or writes a path. Both read files on the blocking pool and
 * end in `announce`, which fits the text and mirrors the note. The free functions find Codex's
 * configured limit, the touched path and the note's wording.
 */
#include "daemon/hooks/instructions.hpp"

#include <mutex>
#include <utility>

#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "daemon/hooks.hpp"
#include "engine/events.hpp"
#include "event/event.hpp"
#include "package/render/render.hpp"
#include "process/pool.hpp"
#include "text/text.hpp"

namespace corvane::daemon::hooks::instructions {

namespace {

constexpr std::string_view label_format = "Codex's hook context limit of {} tokens";
constexpr std::string_view read_format = "Read the folder's instructions: {}";
constexpr std::string_view cut_format = "{}; cut {} to fit{}";
constexpr std::string_view left_out_format = "; left out {}";
constexpr std::string_view unfitted_format =
    "The folder's instructions did not fit within {}, so none were read: {}";

std::string display(const Path& path) {
  return text::lossy_utf8(path.native());
}

bool ends_with_tail(const std::optional<std::string>& command, std::string_view tail) {
  return command && std::string_view(*command).ends_with(tail);
}

// A configuration file of the Codex folder, within the read limit; none for one missing,
// irregular or larger.
std::optional<std::string> config_text(const Path& file) {
  auto bytes = corvane::instructions::bytes_of(file, config_read_limit);
  // Text past the limit is dropped whole, so a cut-off configuration is not parsed.
  if (!bytes || bytes->size() > config_read_limit)
    return std::nullopt;
  return bytes;
}

} // namespace

// Walks `hooks`, the event's array, each entry's own `hooks` array and the hooks in it. A wrong
// type at the two outer levels ends the search, while further in it is stepped over, so one odd
// entry does not hide a good one after it. The first hook whose command ends in the tail and whose
// limit is usable decides.
std::optional<std::size_t> codex_limit_in_json(std::string_view text, std::string_view event,
                                               std::string_view tail) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const auto hooks = parsed->find("hooks");
  if (hooks == parsed->end() || !hooks->is_object())
    return std::nullopt;
  const auto entries = hooks->find(std::string(event));
  if (entries == hooks->end() || !entries->is_array())
    return std::nullopt;
  for (const auto& entry : *entries) {
    if (!entry.is_object())
      continue;
    const auto inner = entry.find("hooks");
    if (inner == entry.end() || !inner->is_array())
      continue;
    for (const auto& hook : *inner) {
      if (!hook.is_object())
        continue;
      const auto command = hook.find("command");
      const auto limit = hook.find("additionalContextLimit");
      if (command == hook.end() || !command->is_string() || limit == hook.end())
        continue;
      if (!ends_with_tail(command->get<std::string>(), tail))
        continue;
      // A limit of 0 counts as set. Values such as -1 or 2.5 pass neither test, and the search
      // goes on with the next hook.
      if (limit->is_number_unsigned())
        return limit->get<std::size_t>();
      if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0)
        return static_cast<std::size_t>(limit->get<std::int64_t>());
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> codex_limit_in_toml(std::string_view text, std::string_view event,
                                               std::string_view tail) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  // Indexing a missing key gives an empty view and not an error, so one null test covers a missing
  // table, a missing event and a value that is no array.
  const toml::array* entries = table["hooks"][event].as_array();
  if (!entries)
    return std::nullopt;
  for (const auto& entry : *entries) {
    const toml::table* fields = entry.as_table();
    const toml::array* inner = fields ? (*fields)["hooks"].as_array() : nullptr;
    if (!inner)
      continue;
    for (const auto& hook : *inner) {
      const toml::table* one = hook.as_table();
      if (!one)
        continue;
      const auto command = (*one)["command"].value<std::string>();
      const auto limit = (*one)["additionalContextLimit"].value<std::int64_t>();
      // `value<std::int64_t>()` also converts a float such as 500.0, so the node's own type is
      // tested to admit the same limits as the JSON reader.
      const bool integer = (*one)["additionalContextLimit"].is_integer();
      if (integer && limit && *limit >= 0 && ends_with_tail(command, tail))
        return static_cast<std::size_t>(*limit);
    }
  }
  return std::nullopt;
}

// For an engine other than Codex, or a moment without a Codex event, the room stays unset, which
// `announce` reads as unlimited. The limit comes from hooks.json, else from config.toml, else from
// the default; a 0 in hooks.json is a found limit, so it stands and leaves no room.
Room Room::of(engine::Engine engine, moment::Moment moment, const places::Places& places,
              std::string_view given) {
  if (engine != engine::Engine::Codex)
    return Room{};
  const auto events = engine::events::of(engine::Engine::Codex);
  if (!events)
    return Room{};
  const auto event = (*events)->fires(moment);
  if (!event)
    return Room{};
  const std::string tail = package::render::codex_hook_tail(moment);
  std::optional<std::size_t> limit;
  if (auto text = config_text(places.codex / "hooks.json"))
    limit = codex_limit_in_json(*text, *event, tail);
  if (!limit)
    if (auto text = config_text(places.codex / "config.toml"))
      limit = codex_limit_in_toml(*text, *event, tail);
  const std::size_t tokens = limit.value_or(default_codex_limit);
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  // The division tests for overflow before the product is formed, so a huge limit becomes the
  // largest size instead of wrapping round to a small one.
  std::size_t room = tokens > most / bytes_per_token ? most : tokens * bytes_per_token;
  if (!given.empty()) {
    // The blank line that will stand between the given text and ours.
    const std::size_t taken = given.size() + 2;
    // Sizes are unsigned, so the test keeps the subtraction from wrapping. With room for 1000
    // bytes and 300 given, 302 are taken and 698 stay; with 998 or more given, nothing stays.
    room = room > taken ? room - taken : 0;
  }
  return Room{fmt::format(fmt::runtime(label_format), tokens), room};
}

// Gives the path that a read or write tool names, and none for other tools. A `path` of
// "docs/a.md" with a `cwd` of "/work/app" gives "/work/app/docs/a.md".
std::optional<Path> touched(engine::Engine engine, const json::Value& payload) {
  if (!payload.is_object())
    return std::nullopt;
  const auto tool = payload.find("tool_name");
  const std::string name =
      tool != payload.end() && tool->is_string() ? tool->get<std::string>() : "";
  const engine::ToolKind kind = engine::tool_kind(engine, name);
  if (kind != engine::ToolKind::Read && kind != engine::ToolKind::Write)
    return std::nullopt;
  const auto input = payload.find("tool_input");
  if (input == payload.end() || !input->is_object())
    return std::nullopt;
  std::optional<Path> named;
  // The order of the keys is their priority; an empty or non-string value is passed over for the
  // next key.
  for (const char* key : {"file_path", "notebook_path", "path"}) {
    const auto member = input->find(key);
    if (member != input->end() && member->is_string() && !member->get<std::string>().empty()) {
      named = Path(member->get<std::string>());
      break;
    }
  }
  if (!named)
    return std::nullopt;
  if (named->is_absolute())
    return named;
  const auto cwd = payload.find("cwd");
  // Without a `cwd` a relative path is given up, as it would otherwise be taken against the
  // daemon's own working folder.
  if (cwd == payload.end() || !cwd->is_string() || cwd->get<std::string>().empty())
    return std::nullopt;
  return Path(cwd->get<std::string>()) / *named;
}

std::string listed(const std::vector<Path>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty())
      out += ", ";
    out += display(path);
  }
  return out;
}

std::string noted(const std::vector<Path>& files,
                  const std::optional<corvane::instructions::Fitted>& fitted,
                  std::string_view label) {
  if (!fitted)
    return fmt::format(fmt::runtime(unfitted_format), label, listed(files));
  std::string read = fmt::format(fmt::runtime(read_format), listed(fitted->files));
  if (!fitted->cut)
    return read;
  // Counts on `fitted->files` being the leading part of `files`, in the same order. From A, B, C
  // and D, with A and B fitted and B cut, the note ends in "A, B; cut B to fit; left out C, D".
  std::string left;
  if (files.size() > fitted->files.size())
    left = fmt::format(
        fmt::runtime(left_out_format),
        listed(std::vector<Path>(files.begin() + static_cast<std::ptrdiff_t>(fitted->files.size()),
                                 files.end())));
  return fmt::format(fmt::runtime(cut_format), read, display(*fitted->cut), left);
}

// Empty parts are skipped, so they leave no stray blank line. `Room::of` counts on the separator
// being two bytes long.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    if (part.empty())
      continue;
    if (!out.empty())
      out += "\n\n";
    out += part;
  }
  return out;
}

} // namespace corvane::daemon::hooks::instructions

namespace corvane::daemon::hooks {

namespace {

using corvane::instructions::Instructions;
using corvane::instructions::Loaded;
using instructions::Path;

// The bound of a session's repository root: the first granted project root that holds the
// folder, else the folder itself.
Path bound_of(const Path& folder, const in_force::InForce& laws) {
  // The order of the roots decides, not their depth: if /work is listed before /work/app, a folder
  // under /work/app is bound by /work.
  if (const auto& grants = laws.grants())
    for (const auto& root : grants->roots)
      if (corvane::instructions::within(folder, root))
        return root;
  return folder;
}

struct Started {
  std::optional<std::pair<Instructions, Loaded>> started;
  instructions::Room room;
};

struct Touched {
  Loaded loaded;
  instructions::Room room;
};

} // namespace

// The note is mirrored before the fit is tested, so files that did not fit still show up in the
// session's events while the engine gets no text.
std::optional<std::string> Answering::announce(const std::string& session, engine::Engine engine,
                                               const Loaded& loaded,
                                               const instructions::Room& room) {
  if (loaded.files.empty())
    return std::nullopt;
  auto fitted = loaded.fitted(room.room.value_or(corvane::instructions::unlimited), room.label);
  auto note = event::Event::make(event::Kind::Note, engine, event::Source::Hook);
  note.text = instructions::noted(loaded.files, fitted, room.label);
  reach_.mirror->act(session, note);
  if (!fitted)
    return std::nullopt;
  return std::move(fitted->text);
}

asio::awaitable<std::optional<std::string>>
Answering::folder_instructions(const std::optional<Resolved>& session,
                               const engine::hook::Call& call,
                               std::shared_ptr<const in_force::InForce> laws, std::string given) {
  if (!session || !session->driven || call.moment != moment::Moment::SessionStart)
    co_return std::nullopt;
  const json::Value& payload = call.payload();
  const bool resumed = payload.is_object() && payload.contains("source") &&
                       payload["source"].is_string() && payload["source"] == "resume";
  const std::string id = session->session;
  auto [folder, kept] = sessions_.with([&](sessions::Sessions& sessions) {
    return std::pair{sessions.folder_of(id), sessions.instructions_of(id)};
  });
  // A resumed session whose set is still kept has nothing to load. One without a set goes on,
  // since its later tool calls need it.
  if (!folder || (kept && resumed))
    co_return std::nullopt;
  const engine::Engine engine = call.engine;
  const bool codex = engine == engine::Engine::Codex;
  const Path bound = bound_of(*folder, *laws);
  const places::Places& places = places_;
  // Runs on the pool, so it takes copies; `places` alone is a reference, and `places_` must
  // outlive the job. The room is worked out only when text will be announced, which a resumed
  // session skips.
  auto read = [folder = *folder, bound, codex, engine, &places, given, resumed] {
    Started out;
    out.started = Instructions::at_start(folder, bound, codex);
    if (out.started && !resumed)
      out.room = instructions::Room::of(engine, moment::Moment::SessionStart, places, given);
    return out;
  };
  auto pooled = co_await process::on_pool(blocking_, std::move(read));
  if (!pooled || !pooled->started)
    co_return std::nullopt;
  auto& [state, loaded] = *pooled->started;
  sessions_.with([&, &state = state](sessions::Sessions& sessions) {
    sessions.keep_instructions(id, std::move(state));
  });
  // A resumed session was given its files before; the set stays for its later tool calls.
  if (resumed)
    co_return std::nullopt;
  co_return announce(id, engine, loaded, pooled->room);
}

asio::awaitable<std::optional<std::string>>
Answering::touched_instructions(const std::optional<Resolved>& session,
                                const engine::hook::Call& call) {
  if (!session || !session->driven)
    co_return std::nullopt;
  auto path = instructions::touched(call.engine, call.payload());
  if (!path)
    co_return std::nullopt;
  const std::string id = session->session;
  auto kept =
      sessions_.with([&](sessions::Sessions& sessions) { return sessions.instructions_of(id); });
  if (!kept)
    co_return std::nullopt;
  const engine::Engine engine = call.engine;
  const moment::Moment moment = call.moment;
  const places::Places& places = places_;
  auto read = [kept, path = *path, engine, moment, &places] {
    Touched out;
    {
      // Pool jobs for two tool calls of one session may overlap, so the lock lets one at a time
      // into the shared set. The inner block releases it before the configuration files are read.
      std::lock_guard hold(kept->lock);
      out.loaded = kept->instructions.on_touch(path);
    }
    if (!out.loaded.files.empty())
      out.room = instructions::Room::of(engine, moment, places, "");
    return out;
  };
  auto pooled = co_await process::on_pool(blocking_, std::move(read));
  if (!pooled)
    co_return std::nullopt;
  co_return announce(id, engine, pooled->loaded, pooled->room);
}

} // namespace corvane::daemon::hooks
