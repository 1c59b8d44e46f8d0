/*
 * Decides which process is calling and what environment started commands receive. Ancestry is
 * judged in two stages: command names pick a candidate position in the chain, then executables and
 * scripts read through the linux helpers confirm that the candidate really runs a configured
 * program. Process identity combines pid, start time and boot session, with the boot id cached for
 * the whole run. The rest keeps the shared aftercare count that shutdown-style waits watch, and
 * builds commands from a filtered copy of the current environment.
 */
#include "process/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include "engine/engine.hpp"
#include "process/linux.hpp"
#include "text/text.hpp"

extern char** environ;

namespace corvane::process {

namespace {

// Pids are signed in the kernel's interface, so 2147483647 passes and 2147483648 counts as
// negative.
bool negative_as_i32(std::uint32_t pid) {
  return pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

constexpr std::array<std::string_view, 8> shells{"sh",   "zsh",  "cmd",  "bash",
                                                 "dash", "fish", "pwsh", "powershell"};
// Claude Code's npm package puts its native program in place as claude.exe.
constexpr std::array<std::string_view, 3> engine_lines{"claude", "claude.exe", "codex"};
// Wrappers that up_to_its_box steps over when it looks for the process behind a boxed engine.
constexpr std::array<std::string_view, 2> box_launchers{"sandbox-exec", "bwrap"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Whether `path` lies inside `folder`, compared by path components.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Whole components are compared, so /a/bc does not lie inside /a/b, which a plain text prefix
  // test would accept.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f)
      return false;
  // Something must remain after the folder's components: a folder does not lie inside itself.
  return p != path.end();
}

// Codex's package folder when `program` (canonical) is its entry,
// `<node_modules>/@openai/codex/bin/codex.js`.
std::optional<std::filesystem::path> codex_package(const std::filesystem::path& program) {
  auto package = program.parent_path().parent_path();
  if (program.filename() != "codex.js" || program.parent_path().filename() != "bin" ||
      package.filename() != "codex" || package.parent_path().filename() != "@openai" ||
      package.parent_path().parent_path().filename() != "node_modules")
    return std::nullopt;
  return package;
}

// Whether `running` is a node running Codex's entry `program`, whichever node it is: Codex's
// package brings no node of its own.
bool runs_codex_entry(const Running& running, const std::filesystem::path& program) {
  // The package check comes last and must stay part of this condition, because is_one_of
  // dereferences codex_package for the same program once this returned true.
  auto name = running.executable.filename();
  return running.script && *running.script == program && (name == "node" || name == "nodejs") &&
         codex_package(program);
}

// Whether `executable` is a program of Codex's package, or of one of its platform packages
// (`@openai/codex-<platform>`) where node finds them from it: in the package itself, or in a
// node_modules folder that holds it (the hoisted layout), links followed (pnpm's layout).
bool of_codex(const std::filesystem::path& executable, const std::filesystem::path& package) {
  if (lies_inside(executable, package))
    return true;
  // Climbs from the package towards the root, stopping there because the root has no relative
  // part. For /p/node_modules/@openai/codex the first step, @openai, is passed over and the
  // second, /p/node_modules, is searched; node_modules folders further up are searched too.
  for (auto at = package.parent_path(); at.has_relative_path(); at = at.parent_path()) {
    if (at.filename() != "node_modules")
      continue;
    std::error_code failed;
    // The error_code forms keep a missing or unreadable @openai folder from throwing. The failure
    // ends this level's search, and the climb goes on with the next folder up.
    for (std::filesystem::directory_iterator entry(at / "@openai", failed), end;
         !failed && entry != end; entry.increment(failed)) {
      if (!entry->path().filename().string().starts_with("codex-"))
        continue;
      // The entry may be a link, while the executable is in canonical form, so the entry is
      // resolved before the two are compared.
      auto platform = linux::resolved(entry->path());
      if (platform && lies_inside(executable, *platform))
        return true;
    }
  }
  return false;
}

json::Result<BootId> read_boot_value(const json::Value& value) {
  if (!value.is_array())
    return std::unexpected(json::JsonError::type(value, "a tuple of size 2"));
  if (value.size() != 2)
    return std::unexpected(json::JsonError::length(value.size(), "a tuple of size 2"));
  CORVANE_TRY(first, json::read<std::uint64_t>(value[0]));
  CORVANE_TRY(second, json::read<std::uint64_t>(value[1]));
  return BootId{first, second};
}

} // namespace

const std::optional<BootId>& boot() {
  // A failed read is cached like a successful one: if the first call finds no id, every later call
  // in this process finds none, and no Life can be made or confirmed.
  static const std::optional<BootId> id = linux::read_boot();
  return id;
}

std::optional<Life> Life::of(std::uint32_t pid) {
  if (negative_as_i32(pid))
    return std::nullopt;
  auto stat = linux::proc_stat(pid);
  // A zombie keeps its pid and its stat entry until its parent collects it, so being readable does
  // not yet mean being alive.
  if (!stat || stat->state == 'Z' || stat->state == 'X')
    return std::nullopt;
  const auto& id = process::boot();
  if (!id)
    return std::nullopt;
  return Life{pid, linux::ticks_to_micros(stat->start_ticks), *id};
}

bool Life::lives() const {
  // The boot session is compared first because pid and start time mean nothing across a reboot:
  // both count afresh from each boot.
  const auto& id = process::boot();
  if (!id || *id != this->boot)
    return false;
  auto now = of(pid);
  // The pid may have been reused since; a later process under it has another start time, so it
  // does not match.
  return now && now->began == began;
}

json::Result<Life> Life::from_json(const json::Value& value) {
  // The array form is positional and takes exactly three elements; shorter and longer arrays are
  // both refused, with different messages.
  if (value.is_array()) {
    if (value.size() < 3)
      return std::unexpected(json::JsonError::length(value.size(), "struct Life"));
    if (value.size() > 3)
      return std::unexpected(json::JsonError::length(value.size(), "fewer elements in array"));
    CORVANE_TRY(pid, json::read<std::uint32_t>(value[0]));
    CORVANE_TRY(began, json::read<std::uint64_t>(value[1]));
    CORVANE_TRY(id, read_boot_value(value[2]));
    return Life{pid, began, id};
  }
  CORVANE_TRY(fields, json::Fields::of(value, "struct Life"));
  CORVANE_TRY(pid, fields.required<std::uint32_t>("pid"));
  CORVANE_TRY(began, fields.required<std::uint64_t>("began"));
  const json::Value* boot_value = fields.get("boot");
  if (!boot_value)
    return std::unexpected(json::JsonError::missing("boot"));
  CORVANE_TRY(id, read_boot_value(*boot_value));
  return Life{pid, began, id};
}

// Writes the object form, which from_json reads back.
json::Ordered Life::to_json() const {
  json::Ordered id = json::Ordered::array({boot[0], boot[1]});
  return json::Writer().field("pid", pid).field("began", began).field("boot", id).done();
}

// For example, "  812 /bin/zsh" gives the name "zsh" and the parent 812, while "812" alone has no
// separator after trimming and gives none.
std::optional<std::pair<std::string, std::uint32_t>> parse_ps(std::string_view text) {
  text = corvane::text::trimmed(text);
  auto split = std::find_if(text.begin(), text.end(), is_space);
  if (split == text.end())
    return std::nullopt;
  std::string_view first(text.begin(), split);
  std::string_view second = corvane::text::trimmed(std::string_view(split + 1, text.end()));
  // from_chars accepts no plus sign, so one is taken off here; a lone "+" becomes empty and is
  // refused below.
  if (!first.empty() && first.front() == '+')
    first.remove_prefix(1);
  if (first.empty() ||
      !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t parent = 0;
  // The digits are already checked, so what can still fail is the range: 4294967296 does not fit
  // 32 bits and gives none.
  auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), parent);
  if (error != std::errc{} || end != first.data() + first.size())
    return std::nullopt;
  auto slash = second.rfind('/');
  if (slash != std::string_view::npos)
    second.remove_prefix(slash + 1);
  return std::pair{std::string(second), parent};
}

bool is_shell(std::string_view name) {
  // A name made of dashes alone becomes empty, which is not in the table.
  while (!name.empty() && name.front() == '-')
    name.remove_prefix(1);
  return listed(shells, name);
}

std::optional<std::size_t> cli_index(std::span<const Ancestor> ancestry) {
  for (std::size_t i = 0; i < ancestry.size(); ++i)
    if (!is_shell(ancestry[i].name))
      return i;
  return std::nullopt;
}

bool is_engine_name(std::string_view name) {
  if (listed(engine_lines, name))
    return true;
  // Claude Code's own installer names each program it keeps by its version: "2.1.358".
  std::size_t dots = 0;
  // Whether the current part has a digit yet. It refuses empty parts: "2..1" fails at the second
  // dot, and "2.1." fails at the end although it has two dots.
  bool digit = false;
  for (char c : name) {
    if (c == '.') {
      if (!digit)
        return false;
      ++dots;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digit;
}

std::optional<std::size_t> engine_index(std::span<const Ancestor> ancestry) {
  auto i = cli_index(ancestry);
  if (!i || !is_engine_name(ancestry[*i].name))
    return std::nullopt;
  return i;
}

// With no ancestor other than shells, the whole chain is returned, since there is no command line
// to cut at.
std::vector<Ancestor> up_to_its_box(std::span<const Ancestor> ancestry) {
  auto i = cli_index(ancestry);
  if (!i)
    return {ancestry.begin(), ancestry.end()};
  std::size_t end = *i + 1;
  // Codex from npm is a node script that starts Codex's own program: the script is the engine too.
  if (end < ancestry.size() && ancestry[*i].name == "codex" && ancestry[end].name == "node")
    ++end;
  // For zsh, claude, bash, bwrap, node the command line is at 1; the loop passes bash and bwrap
  // and stops at 4, so all five are returned. Without bwrap the shells passed over do not count,
  // and the result ends at claude.
  bool boxed = false;
  while (end < ancestry.size() &&
         (is_shell(ancestry[end].name) || listed(box_launchers, ancestry[end].name))) {
    boxed = boxed || listed(box_launchers, ancestry[end].name);
    ++end;
  }
  // A boxed engine answers for the process that started its box launcher.
  std::size_t last = boxed && end < ancestry.size() ? end : *i;
  return {ancestry.begin(), ancestry.begin() + static_cast<std::ptrdiff_t>(last) + 1};
}

std::optional<std::uint32_t> verified_cli(std::span<const Ancestor> ancestry,
                                          std::span<const std::filesystem::path> programs) {
  auto i = engine_index(ancestry);
  if (!i)
    return std::nullopt;
  std::uint32_t pid = ancestry[*i].pid;
  bool verified = false;
  // The next entry in the chain is taken as the parent, which lets a native program started by a
  // launcher script be recognised. At the end of the chain only the process itself can be judged.
  if (*i + 1 < ancestry.size()) {
    verified = runs_one_of(pid, ancestry[*i + 1].pid, programs);
  } else if (auto running = linux::running(pid)) {
    verified = is_one_of(*running, std::nullopt, programs);
  }
  if (!verified)
    return std::nullopt;
  return pid;
}

bool runs_one_of(std::uint32_t pid, std::optional<std::uint32_t> parent,
                 std::span<const std::filesystem::path> programs) {
  auto running = linux::running(pid);
  if (!running)
    return false;
  std::optional<Running> parent_running;
  if (parent)
    parent_running = linux::running(*parent);
  return is_one_of(*running, parent_running, programs);
}

bool is_one_of(const Running& running, const std::optional<Running>& parent,
               std::span<const std::filesystem::path> programs) {
  for (const auto& given : programs) {
    // Processes are described by canonical paths, so each configured program is resolved first;
    // one that does not resolve is skipped and the others still count.
    auto program = linux::resolved(given);
    if (!program)
      continue;
    if (running.executable == *program || launches(running, *program) ||
        runs_codex_entry(running, *program))
      return true;
    // An engine whose launcher script starts its native program from inside its own package.
    if (parent && launches(*parent, *program)) {
      // For a program /p/node_modules/pkg/bin/cli.js this is /p/node_modules/pkg, and the child's
      // executable has to lie below it.
      auto grandparent = program->parent_path().parent_path();
      if (program->parent_path().has_relative_path() &&
          lies_inside(running.executable, grandparent))
        return true;
    }
    // Codex's native program under the node that runs Codex's entry, wherever either lies.
    if (parent && runs_codex_entry(*parent, *program) &&
        of_codex(running.executable, *codex_package(*program)))
      return true;
  }
  return false;
}

bool launches(const Running& running, const std::filesystem::path& program) {
  if (!running.script || *running.script != program)
    return false;
  // Naming the script as first argument is not enough: the executable must also be the node
  // belonging to that installation, so another program given the same path does not match.
  auto interpreter = interpreter_of(program);
  return interpreter && *interpreter == running.executable;
}

std::optional<std::filesystem::path> interpreter_of(const std::filesystem::path& program) {
  std::filesystem::path at = program;
  // Stops at the nearest node_modules above the program, or gives none at the root. From
  // /usr/lib/node_modules/x/cli.js the base is /usr/lib, then /usr, so the result is
  // /usr/bin/node; from /p/node_modules/x/cli.js it is /p/bin/node.
  while (at.filename() != "node_modules") {
    if (!at.has_relative_path())
      return std::nullopt;
    at = at.parent_path();
  }
  std::filesystem::path base = at.parent_path();
  if (base.filename() == "lib")
    base = base.parent_path();
  return linux::resolved(base / "bin" / "node");
}

InFlight& in_flight() {
  static InFlight count;
  return count;
}

bool settled_within(std::chrono::milliseconds wait) {
  auto& state = in_flight();
  std::unique_lock hold(state.mutex);
  auto start = std::chrono::steady_clock::now();
  // The time left is worked out anew on each pass, so early or spurious wake-ups do not lengthen
  // the total wait. The count is read under the lock, which wait_for releases while it sleeps.
  while (state.count != 0) {
    auto spent = std::chrono::steady_clock::now() - start;
    if (spent > wait)
      break;
    state.fell.wait_for(hold, wait - spent);
  }
  // Tested again rather than assumed, so a count that reached zero just as the time ran out still
  // reports true.
  return state.count == 0;
}

bool scrubbed(std::string_view name) noexcept {
  // Every name the engines scrub is ASCII, so comparing the raw bytes gives the same answer as
  // comparing the name with its invalid bytes replaced.
  return std::any_of(engine::all_engines.begin(), engine::all_engines.end(),
                     [&](engine::Engine e) { return engine::scrubbed(e, name); });
}

std::vector<Variable> environment(std::span<const Variable> variables) {
  std::vector<Variable> out;
  for (const auto& variable : variables)
    if (!scrubbed(variable.first))
      out.push_back(variable);
  return out;
}

std::vector<Variable> own_environment() {
  std::vector<Variable> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // A name is never empty, so the separator is looked for after the first byte.
    auto equals = text.size() > 1 ? text.find('=', 1) : std::string_view::npos;
    if (equals == std::string_view::npos)
      continue;
    out.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return out;
}

Command command(std::string program) {
  Command out(std::move(program));
  // The inherited environment is cleared before the filtered pairs are added; in the other order
  // the additions would be lost.
  out.env_clear();
  auto variables = own_environment();
  for (const auto& [name, value] : environment(variables))
    out.env(name, value);
  return out;
}

} // namespace corvane::process
