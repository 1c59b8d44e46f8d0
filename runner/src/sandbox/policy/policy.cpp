/*
 * Builds the policy of one box step by step and turns it into the settings of the sandbox runtime.
 * A basic policy for a folder hides the users' homes and the runner's unreadable places, shows
 * chosen programs and guards the protected places; an engine's run adds its accounts, session,
 * hosts and network mode to it. Further steps take a policy by value and return it wider or
 * narrower, and several spell paths by the folders already written, so written folders must be in
 * place before them. The last step joins the policy with a survey of the disk and fails when a
 * needed path is not UTF-8.
 */
#include "sandbox/policy/policy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <ranges>

#include <fmt/format.h>

#include "home/home.hpp"
#include "places/places.hpp"
#include "places/runtime_folder.hpp"
#include "sandbox/hosts.hpp"
#include "sandbox/mounts/spelled.hpp"
#include "sandbox/policy/plan.hpp"
#include "sandbox/policy/programs.hpp"
#include "sandbox/survey/survey.hpp"
#include "text/text.hpp"

namespace corvane::sandbox {

namespace {

using policy::Besides;
using policy::Path;
using policy::PolicyError;
using policy::Power;
using Kind = PolicyError::Kind;

constexpr std::array<std::string_view, 5> claude_hosts = {
    "api.anthropic.com", "statsig.anthropic.com", "console.anthropic.com", "platform.claude.com",
    "claude.ai"};
constexpr std::array<std::string_view, 3> codex_hosts = {"api.openai.com", "chatgpt.com",
                                                         "auth.openai.com"};
// Guarded at the top of every folder a command is given to write, whether or not they exist there
// yet.
constexpr std::array<std::string_view, 3> run_controls = {".git", ".mcp.json", ".corvane"};
// Used only in the strict network modes, where the runtime gets them as addresses that an allowed
// host name may not resolve to.
constexpr std::array<std::string_view, 15> denied_addresses = {
    "0.0.0.0/8",    "10.0.0.0/8",     "100.64.0.0/10",
    "127.0.0.0/8",  "169.254.0.0/16", "172.16.0.0/12",
    "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15",
    "224.0.0.0/4",  "240.0.0.0/4",    "::",
    "::1",          "fc00::/7",       "fe80::/10"};
// These are joined to the user's runtime folders, the names in `home_escapes` to the home, and
// `system_escapes` stands as it is.
constexpr std::array<std::string_view, 7> runtime_escapes = {
    "bus", "systemd", "gnupg", "podman", "docker.sock", "keyring", "gcr"};
constexpr std::array<std::string_view, 7> system_escapes = {
    "/run/dbus",   "/var/run/dbus",  "/run/systemd", "/run/docker.sock", "/var/run/docker.sock",
    "/run/podman", "/var/run/podman"};
constexpr std::array<std::string_view, 8> home_escapes = {
    ".docker/run", "Library/Containers/com.docker.docker",
    ".colima",     ".rd",
    ".lima",       ".local/share/containers",
    ".gnupg",      ".ssh"};

// Two places are the same when each lies in the other, so different spellings of one place match.
bool same_place(const ground::Place& a, const ground::Place& b) {
  return a.lies_in(b) && b.lies_in(a);
}

bool lies_in_any(const ground::Place& place, std::span<const ground::Place> others) {
  return std::ranges::any_of(others, [&](const auto& o) { return place.lies_in(o); });
}

// The path rebuilt from its names, "." parts dropped; none when it is relative or climbs.
std::optional<Path> plain(const Path& path) {
  if (!path.is_absolute())
    return std::nullopt;
  Path out = "/";
  // A ".." is refused and not worked out, because after a link it leads somewhere other than the
  // text suggests. "/a/./b" gives "/a/b", and "/a/../b" gives none.
  for (auto& name : ground::parts(path)) {
    if (name == "..")
      return std::nullopt;
    out /= name;
  }
  return out;
}

// Whether the missing place `place` extends the place `other`, names compared as a
// case-insensitive, normalising disk compares them.
bool held_by(const ground::Place& place, const ground::Place& other) {
  if (place.exists() || other.exists())
    return place.lies_in(other);
  // Missing names can be compared only from a common start, so both places must end their existing
  // part in the same folder. There, missing "Src/x" is held by missing "src", but "src" is not
  // held by "src/x", since the other place may not be the longer one.
  if (place.folders.empty() || other.folders.empty() ||
      place.folders.back() != other.folders.back() || other.missing.size() > place.missing.size())
    return false;
  for (std::size_t i = 0; i < other.missing.size(); ++i)
    if (!policy::same_name(place.missing[i], other.missing[i]))
      return false;
  return true;
}

// Whether the path's names begin with all of `folder`'s.
bool passes(const Path& path, const Path& folder) {
  // Compares whole names, so "/a/bc" does not pass "/a/b". A path passes itself. Nothing is
  // resolved, so both sides must be spelled the same way.
  const auto names = ground::parts(path);
  const auto wanted = ground::parts(folder);
  return wanted.size() <= names.size() && std::equal(wanted.begin(), wanted.end(), names.begin());
}

// Counts the levels of a place so that nested rules can be ranked. A file adds one for its own
// name, which makes it deeper than the folder it lies in; missing names count one each.
std::size_t depth(const ground::Place& place) {
  return place.folders.size() + place.missing.size() +
         (place.exists() && place.kind != ground::Kind::Folder ? 1 : 0);
}

json::Value literal(const Path& path) {
  return json::Value{{"literal", true}, {"path", path.native()}};
}

void add_once(std::vector<Path>& list, const Path& path) {
  if (std::ranges::none_of(
          list, [&](const Path& p) { return text::compare_paths(p.native(), path.native()) == 0; }))
    list.push_back(path);
}

// Where the runtime finds a name: its folder resolved, its last name as written.
Path named_at(const Path& path) {
  std::error_code error;
  auto folder = std::filesystem::weakly_canonical(path.parent_path(), error);
  return error ? path : folder / path.filename();
}

// The deepest hidden place the name lies in, resolved.
std::optional<Path> hidden_by(const Path& name, std::span<const Path> unreadable) {
  std::optional<Path> out;
  for (const auto& dark : unreadable) {
    std::error_code error;
    auto real = std::filesystem::weakly_canonical(dark, error);
    if (error || !passes(name, real))
      continue;
    // With "/home/u" and "/home/u/.corvane" both hidden, a name in the second gives the second. A
    // hidden place that cannot be resolved is passed over.
    if (!out || ground::parts(real).size() > ground::parts(*out).size())
      out = std::move(real);
  }
  return out;
}

// A place shown read-only over a written place would close that place to writes.
bool holds_written(const Policy& policy, const Path& place) {
  return std::ranges::any_of(policy.writes, [&](const Path& written) {
    return passes(named_at(written), named_at(place));
  });
}

// Whether the box already shows the name itself: its folder is read and the name is not masked.
bool name_shown(const Policy& policy, const Path& name) {
  const Path at = named_at(name);
  return policy.reads(at.parent_path()) &&
         std::ranges::none_of(policy.unreadable,
                              [&](const Path& dark) { return named_at(dark) == at; });
}

// Shows the program the hooks call, read-only, at every spelling a call passes: the link the
// hook lines name, each link on the way and the file. A name whose folder the box reads already
// (a tool place such as ~/.local/bin) needs nothing more, and the runtime refuses to mount over
// a link there. The runtime shows a link that lies in a hidden place only when the file it leads
// to lies in that place as well; a link to a file outside it (a system copy, a build elsewhere)
// is shown with its folder instead, whose other entries stay hidden but for links, which show
// nothing of their own.
void show_hook_program(Policy& policy, const policy::Plan& plan,
                       const std::function<bool(const Path&)>& shown) {
  const auto& spelled = plan.hook_spellings;
  if (spelled.empty())
    return;
  std::error_code error;
  const Path file = std::filesystem::canonical(spelled.front(), error);
  struct stat st {};
  // The file must be a regular one and pass the caller's test; otherwise none of its spellings is
  // shown.
  if (error || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !shown(file))
    return;
  for (const auto& spelling : spelled) {
    if (name_shown(policy, spelling))
      continue;
    struct stat link {};
    const bool is_link = ::lstat(spelling.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    const auto dark = hidden_by(named_at(spelling), policy.unreadable);
    // A plain file, a link outside every hidden place, or a link whose file lies in the same
    // hidden place can be shown by its own name.
    if (!is_link || !dark || passes(file, *dark)) {
      add_once(policy.readable, spelling);
      continue;
    }
    const Path folder = spelling.parent_path();
    if (!plan.showable(folder) || holds_written(policy, folder))
      continue;
    std::error_code listed;
    // The entries are hidden before their folder is shown. They lie deeper than the folder, so
    // they stay unread under the rule in `Policy::reads`. Links are left alone, as is the spelling
    // itself.
    for (const auto& entry : std::filesystem::directory_iterator(folder, listed)) {
      std::error_code kind;
      if (entry.path().filename() != spelling.filename() && !entry.is_symlink(kind))
        add_once(policy.unreadable, entry.path());
    }
    // A folder that could not be opened gave no entries to hide, so it is not shown.
    if (!listed)
      add_once(policy.readable, folder);
  }
}

} // namespace

} // namespace corvane::sandbox

namespace corvane::sandbox::policy {

std::vector<ground::Place> escape_places(const places::Places& places) {
  std::vector<Path> paths;
  // The runtime folder found by the system and the one named in the environment can differ, so
  // both are searched. An unset, empty or relative value adds nothing.
  std::vector<Path> runtimes{places::runtime_folder::user_runtime_folder()};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
    runtimes.emplace_back(xdg);
  for (const auto& folder : runtimes)
    if (folder.is_absolute())
      for (auto name : runtime_escapes)
        paths.push_back(folder / name);
  for (auto path : system_escapes)
    paths.emplace_back(path);
  for (auto name : home_escapes)
    paths.push_back(places.home / name);
  if (const char* agent = std::getenv("SSH_AUTH_SOCK"); agent && Path(agent).is_absolute())
    paths.emplace_back(agent);
  std::vector<ground::Place> out;
  // Places that do not exist are left out. The answer therefore holds for the moment of the call
  // and is made afresh by `Policy::reaching_into`.
  for (const auto& path : paths) {
    auto place = ground::Place::of(path);
    if (place.exists())
      out.push_back(std::move(place));
  }
  return out;
}

} // namespace corvane::sandbox::policy

namespace corvane::sandbox {

std::expected<Policy, PolicyError>
Policy::for_command(const Path& folder, const places::Places& places, const home::Home& home) {
  // The plan is told of the folder because the command may change what lies in it, and that
  // affects how paths are spelled.
  const Path writes[] = {folder};
  return commanded(folder, policy::Plan::of(places, home, writes));
}

// Expects a plan made with this folder among its writes. `for_command` returns this policy as it
// is, and `for_run` goes on from it.
std::expected<Policy, PolicyError> Policy::commanded(const Path& folder, const policy::Plan& plan) {
  Policy policy;
  const Path real = plan.spelling.real(folder);
  // The users' homes and the home are hidden as a whole first. What a command needs from there is
  // then named in `readable`, where the deeper rule wins.
  policy.unreadable = {policy::users_root(), plan.places.home};
  for (auto& spelling : policy::each_spelling(policy::unreachable_places(plan.places, plan.home)))
    policy.unreadable.push_back(std::move(spelling));
  auto hooked = policy::hooked_programs(plan.home, plan.places);
  if (!hooked)
    return std::unexpected(PolicyError(Kind::Unnameable, hooked.error()));
  for (auto name : policy::tool_places) {
    const Path tool = plan.places.home / name;
    if (plan.showable(tool))
      policy.readable.push_back(tool);
  }
  const Path bin = plan.home / "bin";
  // A program in the runner's own "bin" fails the first test, because the runner home is an
  // unreadable place. It is shown all the same when its spelling and its place both lie in "bin",
  // "bin" is not steered, and nothing but the runner home itself stood against it.
  const auto shown = [&](const Path& program) {
    if (plan.showable(program))
      return true;
    const auto in_bin = ground::Place::of(program).lies_in(ground::Place::of(bin));
    return in_bin && passes(program, bin) && !ground::Place::of(bin).steered &&
           plan.showable(program, plan.home);
  };
  for (const auto& program : plan.spelling.each(*hooked))
    if (shown(program))
      policy.readable.push_back(program);
  policy.readable.push_back(plan.home / "packages");
  policy.writes = {real};
  // This must follow the lists above: it reads what is hidden, shown and written so far to decide
  // what each spelling still needs.
  show_hook_program(policy, plan, shown);
  for (auto name : run_controls)
    policy.guarded.push_back(real / name);
  policy.guarded.push_back(plan.spelling.real(places::runtime_folder::runtime_folder()));
  auto guarded = plan.guarded();
  if (!guarded)
    return std::unexpected(PolicyError(Kind::Unnameable, guarded.error()));
  // The folder's own controls come first and the general places after them. An error in naming the
  // general ones ends the build, since a box without them would leave places open.
  policy.guarded.insert(policy.guarded.end(), guarded->begin(), guarded->end());
  policy.scans.emplace_back(Power{real});
  // Each unreadable place gets a scan of its own. It also carries the session homes and the two
  // engines' folders of transcripts, all in the plan's spelling.
  for (const auto& place : policy::unreachable_places(plan.places, plan.home))
    policy.scans.emplace_back(
        policy::Secret{place,
                       plan.home / "session-homes",
                       {plan.places.claude / "projects", plan.places.codex / "sessions"}});
  policy.socket = plan.socket;
  return policy;
}

std::expected<Policy, PolicyError> Policy::for_run(engine::Engine engine, const Path& folder,
                                                   const places::Places& places,
                                                   const home::Home& home,
                                                   const policy::SessionPlaces* session) {
  const Path writes[] = {folder};
  const auto plan = policy::Plan::of(places, home, writes);
  // The plan is shared with the basic policy, so both parts spell every path the same way.
  auto built = commanded(folder, plan);
  if (!built)
    return built;
  Policy policy = std::move(*built);
  std::optional<policy::SessionPlaces> respelled;
  // The session's folders and places are respelled like everything else. Without this, the
  // comparisons with guarded places below would mix two spellings.
  if (session) {
    respelled = *session;
    for (auto& f : respelled->folders)
      f = plan.spelling.real(f);
    respelled->places = plan.spelling.each(session->places);
  }
  auto state = policy::own(engine, plan.places, respelled ? &*respelled : nullptr);

  for (const auto& beside : state.beside) {
    // Such a place is itself on the unreadable list, so it is named as its own exception. If
    // another reason still stands against it, it stays hidden and the run goes on without it.
    if (!plan.showable(beside, beside))
      continue;
    const auto kept = ground::Place::of(beside);
    // Every hidden entry for that same place is removed, whatever its spelling; leaving one would
    // hide and show the place at once.
    std::erase_if(policy.unreadable,
                  [&](const Path& p) { return same_place(ground::Place::of(p), kept); });
    policy.readable.push_back(beside);
  }
  if (state.session)
    policy.readable.push_back(*state.session);
  policy.readable.push_back(plan.socket);

  std::vector<ground::Place> accounts;
  for (const auto& account : state.accounts)
    accounts.push_back(ground::Place::of(account));
  if (state.folder) {
    const auto own_folder = ground::Place::of(*state.folder);
    policy::Own scan{*state.folder, {}};
    // Only what really lies in the engine's folder is listed as inside it. An account file that is
    // a link to another place is left out of the scan.
    for (std::size_t i = 0; i < state.accounts.size(); ++i)
      if (accounts[i].lies_in(own_folder))
        scan.inside.push_back(state.accounts[i]);
    for (const auto& place : state.state)
      if (ground::Place::of(place).lies_in(own_folder))
        scan.inside.push_back(place);
    policy.scans.emplace_back(std::move(scan));
  }
  // The session home's own places are written by the engine in its box (its transcripts, todos
  // and state), like its account files: a guarded place holding them keeps only the rest.
  std::vector<Path> written = state.accounts;
  if (respelled && respelled->engine == engine)
    written.insert(written.end(), respelled->places.begin(), respelled->places.end());
  // `written` and `written_places` are kept in the same order, because the loop below finds the
  // path of a place by its index. Accounts come first, and a change to one list must be made to
  // the other.
  std::vector<ground::Place> written_places = accounts;
  for (std::size_t i = accounts.size(); i < written.size(); ++i)
    written_places.push_back(ground::Place::of(written[i]));
  std::vector<Path> guarded;
  // A guarded place that holds a written one cannot be closed whole. With an account file in the
  // guarded engine folder, the folder leaves `guarded` and becomes a `Besides` scan that names the
  // file, while a guarded place holding nothing written stays as it was.
  for (auto& place : policy.guarded) {
    const auto held = ground::Place::of(place);
    Besides besides{place, {}};
    for (std::size_t i = 0; i < written_places.size(); ++i)
      if (written_places[i].lies_in(held))
        besides.names.push_back(written[i]);
    if (besides.names.empty())
      guarded.push_back(std::move(place));
    else
      policy.scans.emplace_back(std::move(besides));
  }
  policy.guarded = std::move(guarded);
  // The written places join the policy only after the guarded ones are sorted out, so the folder
  // of the run itself takes no part in that.
  policy.writes.insert(policy.writes.end(), written.begin(), written.end());
  policy.made.insert(policy.made.end(), state.made.begin(), state.made.end());

  switch (engine) {
  case engine::Engine::ClaudeCode:
    policy.hosts.assign(claude_hosts.begin(), claude_hosts.end());
    break;
  case engine::Engine::Codex:
    policy.hosts.assign(codex_hosts.begin(), codex_hosts.end());
    break;
  case engine::Engine::Corvane:
    break;
  }
  // The two engines get nested boxes and keep the network mode the policy started with. A
  // `Corvane` run gets mode 1, the strict one, and its hosts come later from the steps after this.
  policy.nested = engine != engine::Engine::Corvane;
  if (engine == engine::Engine::Corvane)
    policy.network_mode = 1;
  else if (places.pinned)
    policy.pinned = {places.pinned->path};
  return policy;
}

// Makes the folder readable but not writable in a finished policy. Written places inside it are
// dropped; written places elsewhere stay.
Policy Policy::reading_only(Policy policy, const Path& folder, const places::Places& places,
                            const home::Home& home) {
  const auto spelling = policy::Spelling::of(places, home.path(), policy.writes);
  const Path real = spelling.real(folder);
  const auto place = ground::Place::of(real);
  std::erase_if(policy.writes, [&](const Path& w) { return ground::Place::of(w).lies_in(place); });
  // Still inside a written place: it would stay writable there, so it is kept as well.
  if (std::ranges::any_of(policy.writes,
                          [&](const Path& w) { return place.lies_in(ground::Place::of(w)); }))
    if (std::ranges::none_of(policy.guarded, [&](const Path& g) {
          return text::compare_paths(g.native(), real.native()) == 0;
        }))
      policy.guarded.push_back(real);
  // A folder already covered by a shown place is not listed twice. The test also works for folders
  // that do not exist yet, where names are compared folded.
  const bool held = std::ranges::any_of(
      policy.readable, [&](const Path& r) { return held_by(place, ground::Place::of(r)); });
  if (!held)
    policy.readable.push_back(real);
  return policy;
}

Policy Policy::showing(Policy policy, std::span<const Path> shown, const places::Places& places,
                       const home::Home& home) {
  const auto plan = policy::Plan::of(places, home, policy.writes);
  // A place is added only if the box does not show it yet, the plan allows it and no written place
  // lies in it. One that fails is left out without an error.
  for (const auto& place : shown)
    if (!name_shown(policy, place) && plan.showable(place) && !holds_written(policy, place))
      add_once(policy.readable, place);
  return policy;
}

Policy Policy::admitting(Policy policy, const std::optional<std::string>& endpoint) {
  if (!endpoint)
    return policy;
  // An endpoint from which no host can be read leaves the policy unchanged, and a host already
  // listed is not added again.
  if (auto host = hosts::endpoint_host(*endpoint);
      host && std::ranges::find(policy.hosts, *host) == policy.hosts.end())
    policy.hosts.push_back(std::move(*host));
  return policy;
}

// Lets a boxed server read certain files and use certain sockets. The policy is passed by value,
// so one refused path ends the call and nothing of a half-widened policy remains.
std::expected<Policy, PolicyError> Policy::reaching_into(Policy policy,
                                                         std::span<const std::string> reads,
                                                         std::span<const std::string> connects,
                                                         const places::Places& places,
                                                         const home::Home& home) {
  const auto plan = policy::Plan::of(places, home, policy.writes);
  const std::vector<ground::Place> runner = {
      ground::Place::of(places::runtime_folder::runtime_folder()),
      ground::Place::of("/var/lib/corvane"), ground::Place::of(home.path() / "session-homes")};
  const auto escapes = policy::escape_places(places);
  // A place that a run may rewrite is refused both as a read and as a connect, since its content
  // or target could be swapped.
  auto changeable = policy::Flips::of(places, home.path()).places;
  for (const auto& written : policy.writes)
    changeable.push_back(ground::Place::of(written));
  const auto in_runner = [&](const ground::Place& place) {
    // Both directions count, so a folder around the runner's places is refused like a path inside
    // them.
    return std::ranges::any_of(runner,
                               [&](const auto& r) { return place.lies_in(r) || r.lies_in(place); });
  };

  std::vector<Path> noted;
  for (const auto& text : reads) {
    const auto refused = [&] { return std::unexpected(PolicyError(Kind::BadRead, text)); };
    auto path = places::located(text, places.home);
    if (!path)
      return refused();
    const auto place = ground::Place::of(*path);
    // Only an existing regular place of kind `File` passes; a folder is refused, as it would open
    // everything below it.
    if (place.kind != ground::Kind::File || in_runner(place) || lies_in_any(place, changeable) ||
        !plan.showable(*path))
      return refused();
    noted.push_back(*path);
  }
  for (const auto& text : connects) {
    const auto refused = [&] { return std::unexpected(PolicyError(Kind::BadConnect, text)); };
    auto path = places::located(text, places.home);
    if (!path)
      return refused();
    const auto place = ground::Place::of(*path);
    // This test comes before the one for a socket, so a path that touches a known escape is named
    // as such, even if it is a folder or nothing at all. A folder around an escape counts too.
    if (std::ranges::any_of(escapes,
                            [&](const auto& e) { return e.lies_in(place) || place.lies_in(e); }))
      return std::unexpected(PolicyError(Kind::KnownSocket, text));
    struct stat st {};
    // `Other` covers more than sockets, so the type is checked again with `lstat` on the real
    // path, which must not be a link at that point.
    if (!place.real || place.kind != ground::Kind::Other ||
        ::lstat(place.real->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return refused();
    if (in_runner(place) || lies_in_any(place, changeable) || !plan.showable(*path))
      return refused();
    policy.sockets.push_back(*path);
    // A socket has to be readable as well as listed. Both lists keep the path as located, not its
    // real spelling.
    noted.push_back(*path);
  }
  policy.readable.insert(policy.readable.end(), noted.begin(), noted.end());
  policy.common_environment = true;
  return policy;
}

// Applies the parts of a request in a fixed order. Written folders come first because `narrowed`
// spells its paths by them, and they are checked against the guarded places before the request's
// own kept paths join these. Any refusal ends the build with its reason.
std::expected<Policy, PolicyError> Policy::for_corvane(const policy::Asked& asked,
                                                       const places::Places& places,
                                                       const home::Home& home) {
  auto folder = policy::Bounds::of(places, home.path()).writable(asked.folder);
  if (!folder)
    return std::unexpected(folder.error());
  auto policy = for_run(engine::Engine::Corvane, *folder, places, home);
  if (!policy)
    return policy;
  policy = writing(std::move(*policy), asked.write, places, home);
  if (!policy)
    return policy;
  policy = reaching(std::move(*policy), asked.reach);
  if (!policy)
    return policy;
  policy = narrowed(std::move(*policy), asked.keep, asked.hide, places, home);
  if (!policy)
    return policy;
  policy->resident = asked.resident;
  // Set last, so it replaces the mode chosen by `for_run`. The hosts stay in the policy, but the
  // settings then write an empty list.
  if (asked.sealed)
    policy->network_mode = 2;
  return policy;
}

std::expected<Policy, PolicyError> Policy::writing(Policy policy, std::span<const Path> folders,
                                                   const places::Places& places,
                                                   const home::Home& home) {
  for (const auto& folder : folders) {
    // The guarded list grows with each folder, so a later folder is also checked against the
    // controls of earlier ones: after "/w" is given, an existing "/w/.git" is refused.
    auto real = policy::Bounds::of(places, home.path()).writable(folder, policy.guarded);
    if (!real)
      return std::unexpected(real.error());
    for (auto name : run_controls)
      policy.guarded.push_back(*real / name);
    policy.scans.emplace_back(Power{*real});
    policy.writes.push_back(std::move(*real));
  }
  return policy;
}

std::expected<Policy, PolicyError> Policy::reaching(Policy policy,
                                                    std::span<const std::string> hosts) {
  for (const auto& text : hosts) {
    // The error carries the text as it was asked. The policy keeps the form that `public_host`
    // returns, so two spellings that give one form are listed once.
    auto host = hosts::public_host(text);
    if (!host)
      return std::unexpected(PolicyError(Kind::NotPublicHost, text));
    if (std::ranges::find(policy.hosts, *host) == policy.hosts.end())
      policy.hosts.push_back(std::move(*host));
  }
  return policy;
}

std::expected<Policy, PolicyError> Policy::narrowed(Policy policy, std::span<const Path> kept,
                                                    std::span<const Path> hidden,
                                                    const places::Places& places,
                                                    const home::Home& home) {
  std::vector<Path> keep;
  std::vector<Path> hide;
  // Both lists are checked in full before the policy changes, and the first path that is not plain
  // is reported.
  for (auto [from, to] : {std::pair{kept, &keep}, std::pair{hidden, &hide}})
    for (const auto& path : from) {
      auto made = plain(path);
      if (!made)
        return std::unexpected(PolicyError(Kind::NotPlain, path.string()));
      to->push_back(std::move(*made));
    }
  // The written folders of the policy are passed on, because a path that leads through one of them
  // could be redirected by the command.
  const auto spelling = policy::Spelling::of(places, home.path(), policy.writes);
  for (const auto& path : keep)
    policy.guarded.push_back(spelling.real(path));
  for (const auto& path : hide)
    policy.unreadable.push_back(spelling.real(path));
  return policy;
}

// The deepest rule on each side decides. With "/home" hidden, "/home/u/bin" shown and
// "/home/u/bin/key" hidden, a file in "bin" is read and "key" is not. At equal depth the shown
// rule wins, and a path that no hidden place holds is read.
bool Policy::reads(const Path& path) const {
  const auto place = ground::Place::of(path);
  std::optional<std::size_t> hidden;
  for (const auto& p : unreadable) {
    const auto other = ground::Place::of(p);
    if (place.lies_in(other))
      hidden = std::max(hidden.value_or(0), depth(other));
  }
  if (!hidden)
    return true;
  std::optional<std::size_t> shown;
  for (const auto& p : readable) {
    const auto other = ground::Place::of(p);
    if (place.lies_in(other))
      shown = std::max(shown.value_or(0), depth(other));
  }
  return shown && *shown >= *hidden;
}

std::vector<Path> Policy::power_roots() const {
  std::vector<Path> out;
  for (const auto& scan : scans)
    if (const auto* power = std::get_if<Power>(&scan))
      out.push_back(power->folder);
  return out;
}

// Nothing is written here; the settings are returned as a value. A path that cannot be spelled in
// UTF-8 is an error wherever leaving it out would change a limit or a grant of the policy itself.
std::expected<json::Value, PolicyError> Policy::settings(const survey::Survey& survey) const {
  const auto unnamed = [](const Path& path) {
    return PolicyError(Kind::Unplannable,
                       fmt::format("the sandbox runtime's settings cannot name {}, whose name is "
                                   "not UTF-8",
                                   text::lossy_utf8(path.native())));
  };
  const auto named = [&](std::span<const Path> paths) -> std::expected<json::Value, PolicyError> {
    json::Value out = json::Value::array();
    for (const auto& path : paths) {
      if (!text::is_utf8(path.native()))
        return std::unexpected(unnamed(path));
      out.push_back(literal(path));
    }
    return out;
  };
  // These are checked before the rules are made, because the rules below are plain texts that go
  // into the settings without another check.
  for (const auto& path : survey.kept)
    if (!text::is_utf8(path.native()))
      return std::unexpected(unnamed(path));
  for (const auto& pair : survey.written)
    if (!text::is_utf8(pair.given.native()))
      return std::unexpected(unnamed(pair.given));

  const auto roots = power_roots();
  json::Value deny_write = json::Value::array();
  for (auto& rule : mounts::spelled::denied(survey.kept, survey.written, roots)) {
    // A rule marked literal is wrapped so that the runtime takes it as a path, and another goes in
    // as a bare text.
    if (rule.literal)
      deny_write.push_back(literal(rule.text));
    else
      deny_write.push_back(std::move(rule.text));
  }
  std::vector<Path> shown = readable;
  for (const auto& path : survey.readable)
    if (text::is_utf8(path.native())) // a further place it cannot name is left unread
      shown.push_back(path);

  json::Value network = json::Value::object();
  if (network_mode == 0) {
    network["allowedDomains"] = hosts;
    network["deniedDomains"] = json::Value::array();
    // The runner's own socket comes first, followed by those a server was given. They are written
    // only in this mode; the strict modes list no sockets at all.
    std::vector<Path> unix_sockets{socket};
    unix_sockets.insert(unix_sockets.end(), sockets.begin(), sockets.end());
    json::Value texts = json::Value::array();
    for (const auto& path : unix_sockets) {
      if (!text::is_utf8(path.native()))
        return std::unexpected(unnamed(path));
      texts.push_back(path.native());
    }
    network["allowUnixSockets"] = std::move(texts);
  } else {
    // Mode 1 allows the listed hosts and any other strict mode allows none. The address list below
    // applies to both, so a permitted name cannot lead to one of those ranges.
    network["allowedDomains"] = network_mode == 1 ? json::Value(hosts) : json::Value::array();
    network["deniedDomains"] = json::Value::array();
    network["strictAllowlist"] = true;
    network["deniedResolvedAddresses"] =
        json::Value(std::vector<std::string>(denied_addresses.begin(), denied_addresses.end()));
    network["allowLocalBinding"] = false;
    network["allowAllUnixSockets"] = false;
    network["allowUnixSockets"] = json::Value::array();
  }
  json::Value out = json::Value::object();
  out["network"] = std::move(network);
  // The lists are named one after another, and the first path that fails is the one reported.
  // `shown` holds the policy's own paths, which must be nameable, and the survey's, which were
  // filtered above.
  auto deny_read = named(unreadable);
  if (!deny_read)
    return std::unexpected(deny_read.error());
  auto allow_read = named(shown);
  if (!allow_read)
    return std::unexpected(allow_read.error());
  auto allow_write = named(writes);
  if (!allow_write)
    return std::unexpected(allow_write.error());
  out["filesystem"] = json::Value{{"denyRead", std::move(*deny_read)},
                                  {"allowRead", std::move(*allow_read)},
                                  {"allowWrite", std::move(*allow_write)},
                                  {"denyWrite", std::move(deny_write)}};
  out["allowNestedUserNamespaces"] = nested;
  return out;
}

} // namespace corvane::sandbox
