/*
 * Builds what Claude Code is started with: its arguments, the JSON line for its standard input,
 * its box policy and its environment. `launch_of` and `variables_of` assemble these from one
 * `Gathered` value out of the smaller builders. The places kept from the engine are written as
 * deny rules and as settings of its inner sandbox, both taken from the same list of unreachable
 * places, and `unnameable` must approve their spelling first. Apart from that path,
 * `settings_that_widen` reads the settings files the engine would load and gives a reason to
 * refuse the turn when one loosens that inner sandbox.
 */
#include "run/claude/launch.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "ids/ids.hpp"
#include "owner/owner.hpp"
#include "package/render/render.hpp"
#include "sandbox/policy/plan.hpp"
#include "text/text.hpp"

namespace corvane::run::claude {

namespace {

using cloud::protocol::RunPermission;
using harness::Permission;

// The tools that `allowed_tools` narrows to the working folder when an order turns them on, since
// their bare names would allow edits outside it.
bool is_edit_like(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "NotebookEdit";
}

// Splits at single spaces, so `A B(x)` gives `A` and `B(x)`. A rule with a space inside its
// parentheses would be cut in two, and two spaces in a row would give an empty word. The results
// are views into `default_allowed`.
std::vector<std::string_view> default_words() {
  std::vector<std::string_view> out;
  std::string_view rest = default_allowed;
  while (!rest.empty()) {
    auto cut = rest.find(' ');
    out.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos)
      break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

// Whether one path lies in the other, or both are the same, comparing whole components.
bool nested(const Path& a, const Path& b) {
  // The walk stops at the end of the shorter path, which is what makes the test work both ways:
  // `/a` and `/a/b` match in either order, while `/a/b` and `/a/bc` differ at their last
  // component. An empty path has nothing to compare and matches everything.
  auto x = a.lexically_normal(), y = b.lexically_normal();
  auto i = x.begin(), j = y.begin();
  for (; i != x.end() && j != y.end(); ++i, ++j) {
    if (i->empty() || j->empty())
      break; // a trailing separator ends the comparison
    if (*i != *j)
      return false;
  }
  return true;
}

// The places the rules and settings name: the unreachable ones, the runner socket, and the
// folders and state file the "Edit" rules name in their every spelling.
std::vector<Path> named_places(const places::Places& places, const home::Home& home) {
  // This list has to cover each path that `denied_tools` and `inner_box` write out. A place added
  // there and not here would escape the UTF-8 check and could be denied under an altered name.
  auto out = sandbox::policy::unreachable(places, home);
  out.push_back(runner_socket(home));
  const Path folders[] = {home.path(), places.codex, places.claude};
  for (auto& p : sandbox::policy::each_spelling(folders))
    out.push_back(std::move(p));
  const Path state[] = {places.claude_json};
  for (auto& p : sandbox::policy::each_spelling(state))
    out.push_back(std::move(p));
  return out;
}

// Gives null both for an absent key and for a value that is not an object, so callers can look up
// a member without checking the type first. The pointer borrows from `object`.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object())
    return nullptr;
  auto at = object.find(key);
  return at == object.end() ? nullptr : &*at;
}

// Accepts the JSON boolean alone; the text "true" or the number 1 does not count. An absent member
// is neither true nor false, so this and `is_false` are not opposites.
bool is_true(const json::Value* v) {
  return v && v->is_boolean() && v->get<bool>();
}
bool is_false(const json::Value* v) {
  return v && v->is_boolean() && !v->get<bool>();
}
bool non_empty_array(const json::Value* v) {
  return v && v->is_array() && !v->empty();
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8, and
  // no bytes give 0. The encoder also writes a closing NUL after the text, which falls on the
  // string's own terminator and so needs no extra room.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

} // namespace

std::string_view ruled_tool(std::string_view word) {
  return word.substr(0, word.find('('));
}

// Resume and fork carry the id of the existing conversation. A new one gets a random id on each
// call, so the caller has to keep the result.
SessionArg native_for(const Continuation& continuation) {
  switch (continuation.kind) {
  case Continuation::Kind::Resume:
    return {SessionArg::Kind::Resume, continuation.native};
  case Continuation::Kind::Fork:
    return {SessionArg::Kind::Fork, continuation.native};
  case Continuation::Kind::New:
    break;
  }
  return {SessionArg::Kind::Fresh, ids::uuid_text()};
}

std::vector<std::string> args(const Path& plugin, const std::optional<Path>& agents,
                              const SessionArg& session, const std::optional<std::string>& model,
                              const std::string& settings, const std::vector<std::string>& denied,
                              const ToolPolicy& policy) {
  std::vector<std::string> out = {"-p",
                                  "--output-format",
                                  "stream-json",
                                  "--input-format",
                                  "stream-json",
                                  "--verbose",
                                  "--include-partial-messages",
                                  "--include-hook-events",
                                  "--plugin-dir",
                                  plugin.string()};
  if (agents) {
    out.emplace_back("--agents");
    out.push_back(agents->string());
  }
  // With `--strict-mcp-config` the plugin's file is the sole source of MCP servers, and
  // `--setting-sources user` keeps settings found in the project's folder from being loaded.
  // `settings_candidates` relies on the latter: it lists the managed files and the user's file,
  // but none from the project.
  out.emplace_back("--mcp-config");
  out.push_back((plugin / ".mcp.json").string());
  for (const char* word : {"--strict-mcp-config", "--setting-sources", "user", "--settings"})
    out.emplace_back(word);
  out.push_back(settings);
  switch (session.kind) {
  case SessionArg::Kind::Fresh:
    out.emplace_back("--session-id");
    out.push_back(session.id);
    break;
  // A fork is a resume with one more flag: both name the old conversation, and `--fork-session`
  // makes the engine continue it under a new id.
  case SessionArg::Kind::Resume:
  case SessionArg::Kind::Fork:
    out.emplace_back("--resume");
    out.push_back(session.id);
    if (session.kind == SessionArg::Kind::Fork)
      out.emplace_back("--fork-session");
    break;
  }
  out.emplace_back("--model");
  out.push_back(model ? *model : std::string(default_model));
  // The allowed rules travel as one argument joined by spaces, while the denied ones below are an
  // argument each. The denied list has no end mark, so whatever is appended after it must begin
  // with an option.
  out.emplace_back("--allowedTools");
  out.push_back(allowed_tools(policy));
  out.emplace_back("--disallowedTools");
  out.insert(out.end(), denied.begin(), denied.end());
  // Each name is its own argument. Admission lets only names of a model name's shape through
  // (a letter or digit first, then letters, digits, "-", ".", ":", "_"), so none is read as an
  // option and none splits into further rules.
  for (auto& name : policy.named(Permission::Off))
    out.push_back(std::move(name));
  return out;
}

// Only these two modes have a flag; the others add no words and leave the engine in its default
// mode. For `Plan` the flag is one of two measures, as `policy_of` also makes the box read-only.
std::vector<std::string> permission_args(RunPermission mode) {
  switch (mode) {
  case RunPermission::Plan:
    return {"--permission-mode", "plan"};
  case RunPermission::DontAsk:
    return {"--permission-mode", "dontAsk"};
  case RunPermission::Ask:
  case RunPermission::AcceptEdits:
  case RunPermission::Auto:
  case RunPermission::Bypass:
    break;
  }
  return {};
}

// Absent instructions add nothing, but an empty text is still passed. The text is an argument of
// its own, so its spaces and newlines need no quoting.
std::vector<std::string> appended_prompt(const std::optional<std::string>& instructions) {
  if (!instructions)
    return {};
  return {"--append-system-prompt", *instructions};
}

std::string allowed_tools(const ToolPolicy& policy) {
  std::vector<std::string> words;
  const auto defaults = default_words();
  for (auto word : defaults) {
    auto chosen = policy.chosen(engine::Engine::ClaudeCode, ruled_tool(word));
    if (!chosen || *chosen == Permission::On)
      words.emplace_back(word);
  }
  for (const auto& name : policy.named(Permission::On)) {
    bool bare = false;
    // Looks for a default word about the same tool, with or without a rule. The loop above has
    // dealt with such a tool, and adding its bare name here would allow more than a ruled default
    // does.
    for (auto word : defaults)
      bare = bare || ruled_tool(word) == name;
    if (bare)
      continue;
    words.push_back(is_edit_like(name) ? fmt::format("{}(./**)", name) : name);
  }
  std::string out;
  for (const auto& word : words) {
    if (!out.empty())
      out += ' ';
    out += word;
  }
  return out;
}

// Unreachable places are closed to reading, while the home, the Codex and the Claude folders and
// the state file are closed to editing in each of their spellings. These rules bind the engine's
// own tools; `inner_box` states its denials for the commands the engine runs.
std::vector<std::string> denied_tools(const places::Places& places, const home::Home& home) {
  std::vector<std::string> out;
  for (const auto& place : sandbox::policy::unreachable(places, home)) {
    // Two rules for each place, as it may be a file or a folder: the first names the place itself,
    // the second what lies beneath it.
    const auto rule = rule_path(place);
    out.push_back(fmt::format("Read({})", rule));
    out.push_back(fmt::format("Read({}/**)", rule));
  }
  const Path folders[] = {home.path(), places.codex, places.claude};
  for (const auto& spelling : sandbox::policy::each_spelling(folders))
    out.push_back(fmt::format("Edit({})", rule_path(spelling / "**")));
  const Path state[] = {places.claude_json};
  for (const auto& spelling : sandbox::policy::each_spelling(state))
    out.push_back(fmt::format("Edit({})", rule_path(spelling)));
  for (const auto& name : protected_names) {
    const auto named = name.inside ? fmt::format("{}/**", name.name) : std::string(name.name);
    for (const char* lead : {"**/", "//**/", "~/"})
      out.push_back(fmt::format("Edit({}{})", lead, named));
  }
  return out;
}

// Claude Code takes a rule path as absolute when it starts with two slashes, so one is put before
// the path's own: `/srv/a` becomes `//srv/a`. A drive path is first brought to the same form:
// `C:\a` turns into `C:/a`, then `/c/a`, then `//c/a`.
std::string rule_path(const Path& path) {
  auto text = text::lossy_utf8(path.native());
  for (auto& c : text)
    if (c == '\\')
      c = '/';
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    // Setting this bit lower-cases an ASCII letter, which the test above has made sure of.
    const char letter = static_cast<char>(text[0] | 0x20);
    text = "/" + std::string(1, letter) + text.substr(2);
  }
  return "/" + text;
}

ToolPolicy tool_policy(const std::vector<cloud::protocol::RunTool>& tools) {
  std::vector<std::pair<std::string, Permission>> settings;
  settings.reserve(tools.size());
  for (const auto& tool : tools)
    settings.emplace_back(tool.name, tool.permission);
  return ToolPolicy::of(settings);
}

// Follows the lock file's path, swapping its extension: a lock at `a/b.lock` gives `a/b.sock`. The
// copy is needed because `replace_extension` changes the path in place.
Path runner_socket(const home::Home& home) {
  return Path(home.runner_lock()).replace_extension("sock");
}

// The settings passed on the command line, which turn on the engine's own sandbox inside the
// runner's box. `failIfUnavailable` makes the engine stop when it cannot set that sandbox up,
// instead of running commands without it, and `autoAllowBashIfSandboxed` being false keeps
// sandboxed commands subject to the permission rules.
std::string inner_box(const places::Places& places, const home::Home& home) {
  json::Value denied = json::Value::array();
  // The lossy conversion would change a name that is not UTF-8 and so deny a path that does not
  // exist. `launch_of` calls `unnameable` first, so the text here equals the real name.
  for (const auto& place : sandbox::policy::unreachable(places, home))
    denied.push_back(text::lossy_utf8(place.native()));
  denied.push_back(text::lossy_utf8(runner_socket(home).native()));
  // `Value` writes its members sorted by key, at every level.
  json::Value settings = {{"autoMemoryEnabled", false},
                          {"sandbox",
                           {{"allowUnsandboxedCommands", false},
                            {"autoAllowBashIfSandboxed", false},
                            {"enabled", true},
                            {"failIfUnavailable", true},
                            {"filesystem", {{"denyRead", denied}, {"denyWrite", denied}}},
                            {"network", {{"allowAllUnixSockets", false}}}}}};
  return json::compact(settings);
}

// A value means failure: the first place whose bytes are not UTF-8, converted so that it can be
// shown in a message.
std::optional<std::string> unnameable(const places::Places& places, const home::Home& home) {
  for (const auto& place : named_places(places, home))
    if (!text::is_utf8(place.native()))
      return text::lossy_utf8(place.native());
  return std::nullopt;
}

std::vector<Path> settings_candidates(const places::Places& places) {
  return {Path(managed_linux), Path(managed_macos), places.claude / "settings.json"};
}

// The files are taken in the order of `settings_candidates`, and the first one with a reason ends
// the search, so the managed files are reported ahead of the user's.
std::optional<std::string> settings_that_widen(const places::Places& places,
                                               const home::Home& home) {
  for (const auto& file : settings_candidates(places)) {
    // Read whole, however large: Claude Code reads it whole too.
    auto content = owner::read_path(file, owner::unbounded);
    if (!content)
      continue;
    // Claude Code reads a member named twice by its last value, and so does this check: a
    // strict read would skip such a file and miss what it widens.
    auto parsed = json::parse(*content, json::Repeats::LastWins);
    if (!parsed)
      continue;
    if (auto reason = widened(text::lossy_utf8(file.native()), *parsed, places, home))
      return reason;
  }
  return std::nullopt;
}

// Judges one parsed settings file; `shown` serves only to name it in the message. A `sandbox` or
// `filesystem` member that is absent or not an object is replaced by the shared empty object, so
// the lookups below find nothing and need no checks of their own.
std::optional<std::string> widened(std::string_view shown, const json::Value& settings,
                                   const places::Places& places, const home::Home& home) {
  static const json::Value empty = json::Value::object();
  const json::Value* found = member(settings, "sandbox");
  const json::Value& sandbox = found && found->is_object() ? *found : empty;
  const json::Value* filesystem = member(sandbox, "filesystem");
  const json::Value& files = filesystem && filesystem->is_object() ? *filesystem : empty;

  bool reaches = false;
  if (const auto* writes = member(files, "allowWrite"); writes && writes->is_array()) {
    const auto denied = sandbox::policy::unreachable(places, home);
    for (const auto& entry : *writes) {
      if (!entry.is_string())
        continue;
      const auto path = setting_path(entry.get_ref<const std::string&>(), places);
      // An entry counts when it lies inside a denied place and also when it lies above one. The
      // entry `//` resolves to `/`, which holds them all.
      for (const auto& place : denied)
        reaches = reaches || nested(path, place);
    }
  }

  // The first match gives the reason, so a file with several such settings is reported for one of
  // them. The two lists count only when they have entries, and `enabled` only when it is set to
  // false, not when it is left out.
  const char* reason = nullptr;
  if (non_empty_array(member(sandbox, "excludedCommands")))
    reason = "it names sandbox.excludedCommands, which would run outside Claude Code's own sandbox";
  else if (non_empty_array(member(files, "allowRead")))
    reason = "it names sandbox.filesystem.allowRead, which would reopen what Corvane denies";
  else if (reaches)
    reason = "it names a sandbox.filesystem.allowWrite over a place Corvane denies";
  else if (is_true(member(files, "disabled")))
    reason = "it sets sandbox.filesystem.disabled";
  else if (is_true(member(sandbox, "enableWeakerNestedSandbox")))
    reason = "it sets sandbox.enableWeakerNestedSandbox, which weakens Claude Code's own sandbox";
  else if (is_false(member(sandbox, "enabled")) ||
           is_true(member(sandbox, "allowUnsandboxedCommands")))
    reason = "it turns Claude Code's own sandbox off or lets a command leave it";
  if (!reason)
    return std::nullopt;
  return fmt::format("{}: {}", shown, reason);
}

// With the Claude folder at `/h/.claude` and the home at `/h`, `~/a` gives `/h/a`, `//srv` gives
// `/srv` and `b/c` gives `/h/.claude/b/c`. A path with a single leading slash keeps its place,
// because joining an absolute path replaces the left side.
Path setting_path(std::string_view text, const places::Places& places) {
  if (text.starts_with("~/"))
    return places.home / Path(std::string(text.substr(2)));
  if (text.starts_with("//"))
    return Path("/" + std::string(text.substr(2)));
  if (text == "~")
    return places.home;
  return places.claude / Path(std::string(text));
}

sandbox::policy::SessionPlaces session_places(const sandbox::session::SessionHome& session) {
  // The session's home is read and its own places written. The box lays a readable folder over
  // the written places beneath it read-only, so the engine's folder holding both is not read.
  return {session.engine, {session.home, session.own}, session.writable};
}

std::expected<sandbox::Policy, sandbox::policy::PolicyError>
policy_of(const cloud::protocol::RunOrder& order, const places::Places& places,
          const home::Home& home, const sandbox::session::SessionHome& session,
          const std::optional<std::string>& base_url) {
  // Kept in a named variable because `for_run` is given its address.
  const auto laid = session_places(session);
  auto policy =
      sandbox::Policy::for_run(engine::Engine::ClaudeCode, order.folder, places, home, &laid);
  if (!policy)
    return policy;
  // Both changes are made to a finished policy, and the read-only one comes last, so a plan turn
  // with a base URL gets both.
  if (base_url)
    policy = sandbox::Policy::admitting(std::move(*policy), base_url);
  if (order.permission_mode == RunPermission::Plan)
    policy = sandbox::Policy::reading_only(std::move(*policy), order.folder, places, home);
  return policy;
}

std::expected<sandbox::Policy, sandbox::policy::PolicyError>
policy_of(const cloud::protocol::RunOrder& order, const places::Places& places,
          const home::Home& home, const sandbox::session::SessionHome& session) {
  std::optional<std::string> base_url;
  // A variable that is set but empty counts as unset, so no host is admitted for it.
  if (const char* value = std::getenv("ANTHROPIC_BASE_URL"); value && *value)
    base_url = value;
  return policy_of(order, places, home, session, base_url);
}

// Without images the content is the plain prompt; with them it is an array holding the images in
// their given order and the prompt as its last part. The newline at the end completes the message,
// as the engine reads its input line by line, and newlines inside the prompt are escaped by the
// JSON.
std::string said(std::string_view prompt, std::span<const Picture> images) {
  json::Value content;
  if (images.empty()) {
    content = std::string(prompt);
  } else {
    content = json::Value::array();
    for (const auto& image : images)
      content.push_back({{"type", "image"},
                         {"source",
                          {{"type", "base64"},
                           {"media_type", std::string(image.media_type)},
                           {"data", base64(image.bytes)}}}});
    content.push_back({{"type", "text"}, {"text", std::string(prompt)}});
  }
  json::Value line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
  return json::compact(line) + "\n";
}

// Fails only when the hook program cannot give a `PATH` value. The configuration folder is the
// session's home, not the user's own Claude folder, so the engine keeps its state with the
// session.
std::expected<sandbox::Variables, command::CommandError>
environment(const command::HookProgram& program, const std::optional<std::string>& path_value,
            const sandbox::session::SessionHome& session) {
  auto path = program.first_on(path_value);
  if (!path)
    return std::unexpected(std::move(path.error()));
  // No CORVANE_HOME: every hook and server line names the home itself, and what the engine is
  // given its tools read too.
  return sandbox::Variables{{"PATH", std::move(*path)},
                            {"CLAUDE_CONFIG_DIR", session.home.string()},
                            {"CLAUDE_SECURESTORAGE_CONFIG_DIR", ""}};
}

std::optional<Path> packaged_agents(const home::Home& home) {
  auto path = package::render::claude_agents(home);
  std::error_code error;
  // The overload with an error code does not throw, so a path that cannot be examined counts as
  // absent and `args` leaves out `--agents`.
  if (std::filesystem::is_regular_file(path, error))
    return path;
  return std::nullopt;
}

} // namespace corvane::run::claude

namespace corvane::run::claude {

// The kind decides which member holds the detail. A policy or command error that is not set gives
// an empty message instead of reading an empty optional.
std::string LaunchError::message() const {
  switch (kind) {
  case Kind::Sandbox:
    return policy ? policy->message() : std::string();
  case Kind::Package:
    return command ? command->message() : std::string();
  case Kind::Unboxable:
    break;
  }
  return text;
}

std::expected<Launch, LaunchError> launch_of(const Gathered& g) {
  Launch out;
  out.input = said(g.order.prompt, g.images);
  auto policy = policy_of(g.order, g.places, g.home, g.session, g.base_url);
  if (!policy)
    return std::unexpected(
        LaunchError{LaunchError::Kind::Sandbox, std::move(policy.error()), std::nullopt, {}});
  out.policy = std::move(*policy);
  // Has to come before the arguments are built, because the rules and settings in them are written
  // with a conversion that would hide a bad name.
  if (auto place = unnameable(g.places, g.home))
    return std::unexpected(LaunchError{
        LaunchError::Kind::Unboxable, std::nullopt, std::nullopt,
        fmt::format("the place {} cannot be named in its settings, as it is not UTF-8", *place)});
  out.args =
      args(g.home.claude_plugin(), packaged_agents(g.home), g.session_arg, g.order.model,
           inner_box(g.places, g.home), denied_tools(g.places, g.home), tool_policy(g.order.tools));
  // These words follow the open-ended list of denied tools. Both groups, when not empty, begin
  // with an option, which ends that list and keeps their values from being read as tool names.
  for (auto& word : permission_args(g.order.permission_mode))
    out.args.push_back(std::move(word));
  for (auto& word : appended_prompt(g.order.instructions))
    out.args.push_back(std::move(word));
  return out;
}

std::expected<sandbox::Variables, LaunchError> variables_of(const Gathered& g) {
  auto variables = environment(g.program, g.path_value, g.session);
  if (!variables)
    return std::unexpected(
        LaunchError{LaunchError::Kind::Package, std::nullopt, std::move(variables.error()), {}});
  // The two `expected` types differ in their error, so the value is moved out and wrapped anew.
  return std::move(*variables);
}

} // namespace corvane::run::claude
