/*
 * Finds an srt runtime that only a given owner can change and starts programs in boxes through it.
 * Sought looks for the runtime and keeps, under a mutex, either the Srt it found or its last
 * refusal. Srt takes a policy through command(), admitted() and wrapped() to boxed_at(), where
 * placed() lays the box's places, the settings are rendered into a file, and node runs the runtime
 * on that file. The program's variables travel through a pipe that a small bash prologue reads
 * inside the box. The settings must be rendered after placed(), which adds places to the plan and
 * the survey, and a Leave carries what the launch made until leaving() is called.
 */
#include "sandbox/srt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <fcntl.h>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "ids/ids.hpp"
#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "places/runtime_folder.hpp"
#include "process/unix.hpp"
#include "sandbox/policy.hpp"
#include "text/text.hpp"
#include "text/url.hpp"

namespace corvane::sandbox {

namespace {

constexpr std::string_view no_runtime =
    "no sandbox runtime is installed for every user of this machine: the app runs only an srt "
    "that root alone can change, in /usr/local/bin, /usr/bin or a Homebrew /opt/homebrew/bin "
    "that root owns";

// Bash reads NUL-ended entries from the pipe in $1 on descriptor 3 and exports them one by one. An
// empty entry marks the end: shift drops the pipe's path, so "$@" is the program with its
// arguments, and exec replaces bash with descriptor 3 closed. A stream that ends without the empty
// entry falls out of the loop to the message and exit 126, so a program never starts on half an
// environment.
constexpr std::string_view prologue =
    "while IFS= read -r -d '' -u 3 entry; do if [ -z \"$entry\" ]; then shift; exec \"$@\" 3<&-; "
    "fi; export \"$entry\" || exit 126; done 3< \"$1\"; printf 'corvane: the environment of %s did "
    "not reach the box\\n' \"$2\" >&2; exit 126";

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty())
      out += between;
    out += part;
  }
  return out;
}

// Gives the folder two levels above the runtime: for /m/@s/p/dist/cli.js that is /m/@s/p. A
// runtime directly under the root has none, so callers must handle nullopt.
std::optional<Path> package_of(const Path& runtime) {
  auto folder = runtime.parent_path();
  if (folder.empty() || folder == runtime.root_path())
    return std::nullopt;
  auto package = folder.parent_path();
  if (package.empty() || package == folder)
    return std::nullopt;
  return package;
}

// What the runtime itself keeps every box from changing in its working folder. Where one is
// missing the runtime lays a mount point for it and clears it when its box ends, while other
// boxes over the folder may be planning or running on it; so the launch lays them instead.
std::vector<Path> runtime_kept(const Path& folder) {
  std::vector<Path> out;
  if (folder.empty())
    return out;
  for (const char* name : {".gitconfig", ".gitmodules", ".bashrc", ".bash_profile", ".zshrc",
                           ".zprofile", ".profile", ".ripgreprc", ".mcp.json", ".vscode", ".idea",
                           ".claude/commands", ".claude/agents"})
    out.push_back(folder / name);
  // lstat does not follow links, so hooks and config are added only where .git is a real folder.
  // In a linked git worktree .git is a file, and nothing could be laid beneath it.
  struct stat st {};
  if (::lstat((folder / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    out.push_back(folder / ".git" / "hooks");
    out.push_back(folder / ".git" / "config");
  }
  return out;
}

// placed() looks for exactly this shape, a true "literal" beside a string "path", when it gathers
// the write denials; a change here must be made there too.
json::Value literal(const Path& path) {
  json::Value out = json::Value::object();
  out["literal"] = true;
  out["path"] = path.string();
  return out;
}

// A dangling link counts as existing, because the entry itself is looked at and not its target.
bool exists_unfollowed(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An empty variable is treated like an unset one, so callers never build a path from an empty
// string.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::string(value);
}

// A short private folder in `folder`, named by the home and the record.
std::expected<Path, SandboxError> bridge_entry(const Path& folder, const home::Home& home,
                                               const std::string& id) {
  // Only the first eight characters of the id go into the name, to keep socket paths short. boxed
  // launches make two entries from one id, and these differ only by the folder they lie in.
  auto entry = folder / (home.bridges_named() + id.substr(0, 8));
  if (auto made = owner::unix::folder(entry); !made)
    return std::unexpected(
        SandboxError::unprepared(fmt::format("{}: {}", entry.string(), made.error().message())));
  return entry;
}

// Lifts the runtime's block of unix sockets for a box that may connect to some, and hides
// every other socket the box could otherwise reach.
void sockets_opened(json::Value& settings, const Plan& plan, const Path& user_home) {
  // An engine's run box reaches the runner's socket: its hooks must be heard from inside it.
  std::vector<Path> sockets = plan.sockets;
  if (plan.nesting && plan.policy && !plan.policy->socket.empty())
    sockets.push_back(plan.policy->socket);
  // With no socket to reach, the settings stay as they were and the runtime's own block remains in
  // force.
  if (sockets.empty())
    return;
  // This switch opens every unix socket at once, so the read denials below are what narrows it
  // again. The two belong together: the switch alone would let the box connect to whatever socket
  // it can reach by path.
  settings["network"]["allowAllUnixSockets"] = true;
  auto& deny = settings["filesystem"]["denyRead"];
  auto& allow = settings["filesystem"]["allowRead"];
  deny.push_back(literal("/run"));
  if (auto runtime = variable("XDG_RUNTIME_DIR")) {
    // The parent is hidden rather than the folder itself, which covers the runtime folders of
    // other users too. With /run/user/1000 the parent is /run/user, already under the /run denial,
    // so nothing is added; a folder elsewhere gets its own entry.
    Path parent = Path(*runtime).parent_path();
    if (!beneath(parent, "/run") && !parent.empty())
      deny.push_back(literal(parent));
  }
  for (const char* name : {".ssh", ".gnupg", ".docker", ".config", ".local/share/keyrings"})
    deny.push_back(literal(user_home / name));
  deny.push_back(literal("/tmp/.X11-unix"));
  deny.push_back(literal(fmt::format("/tmp/tmux-{}", ::geteuid())));
  // The agent's whole folder is hidden, not just the socket that the variable names.
  if (auto agent = variable("SSH_AUTH_SOCK"))
    deny.push_back(literal(Path(*agent).parent_path()));
  // The wanted sockets may lie in a folder denied above, so each one is allowed again by its own
  // path.
  for (const auto& socket : sockets)
    allow.push_back(literal(socket));
}

} // namespace

// Runs a costly check at most once per outcome window. `run` returns a reason on failure and
// nothing on success, and the lock is held while it runs, so callers that arrive together wait for
// one result instead of starting several boxes.
std::optional<std::string> Probe::through(const std::function<std::optional<std::string>()>& run,
                                          Clock::time_point now) {
  std::lock_guard hold(mutex_);
  // A stored entry without a reason is a success, and a success is kept for as long as this Probe
  // lives.
  if (last_ && !last_->first)
    return std::nullopt;
  // A failure is reused for 30 seconds: after one at second 0, a call at second 10 gets the same
  // reason and a call at second 30 runs the check again, so a repaired machine is noticed without
  // a restart.
  if (!last_ || now - last_->second >= std::chrono::seconds(30))
    last_.emplace(run(), now);
  return last_->first;
}

// Each folder is paired with the user id that must own what is found there, here 0 for root. The
// order is the search order of installed().
Trusted trusted_folders() {
  return {{"/usr/local/bin", 0}, {"/opt/homebrew/bin", 0}, {"/usr/bin", 0}, {"/bin", 0}};
}

// Returns the first copy that passes the owner check; a refused copy does not end the search.
// Callers tell two failures apart by the error: an empty list means no folder holds the name, a
// filled one means copies exist but were refused.
std::expected<Path, std::vector<std::string>> installed(std::string_view name,
                                                        const Trusted& folders) {
  std::vector<std::string> problems;
  for (const auto& [folder, owner] : folders) {
    Path candidate = folder / name;
    if (!exists_unfollowed(candidate))
      continue;
    auto vetted = owner::unix::changed_only_by(candidate, owner);
    if (vetted)
      return *vetted;
    problems.push_back(
        fmt::format("{} is refused: {}", candidate.string(), vetted.error().message()));
  }
  return std::unexpected(std::move(problems));
}

namespace {

// Why the copies of srt found were refused, with the hint that installs one.
std::string refused_copies(const std::vector<std::string>& problems) {
  return fmt::format("{}; {}", joined(problems, "; "), install());
}

} // namespace

std::expected<Path, std::string> installed_runtime(const Trusted& folders) {
  auto found = installed("srt", folders);
  if (found)
    return *found;
  if (found.error().empty())
    return std::unexpected(fmt::format("{}; {}", no_runtime, install()));
  return std::unexpected(refused_copies(found.error()));
}

std::optional<Path> installed_for_every_user() {
  auto found = installed_runtime(trusted_folders());
  if (!found)
    return std::nullopt;
  return *found;
}

std::string not_configured() {
  return fmt::format("this runner found no sandbox runtime (srt), so it cannot start a turn: {}, "
                     "or start the daemon with `--sandbox <path to srt>`",
                     install());
}

std::string install() {
  if (auto script = install_script())
    return fmt::format("to install one for every user, with {} it needs, run `{}` as root or as a "
                       "user with sudo",
                       "the Node.js", *script);
  return fmt::format("to install one for every user, install Node.js {} or newer{} then run `sudo "
                     "npm install --global {}@{}`",
                     "22.12",
                     " with the installer from nodejs.org/en/download, which puts node in "
                     "/usr/local/bin,",
                     package_name, known_version);
}

std::optional<std::string> install_script() {
  // A release channel's installer is downloaded and run unchecked, so none is offered until its
  // digest can be checked.
  return std::nullopt;
}

// Builds the installer's address from the origin alone, so the path and query of the given address
// are dropped. Other schemes than https give nothing.
std::optional<std::string> installer_of(std::string_view address) {
  auto url = text::url::parse(address);
  if (!url || url->protocol() != "https:" || url->hostname().empty())
    return std::nullopt;
  // The origin goes into a command line the owner is shown: a plain host and port, nothing a
  // shell reads otherwise.
  const std::string origin = url->origin();
  // The check is a list of allowed characters, and a bracketed IPv6 host fails it because of its
  // brackets.
  const bool plain = std::ranges::all_of(url->host(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
  });
  if (!plain)
    return std::nullopt;
  return origin + "/runner/install.sh";
}

// Returns the last line of the output that is not blank, since a failing program usually states
// its reason at the end. For "a\nb\n\n" the two trailing newlines are dropped first, the cut then
// falls after "a", and "b" is returned.
std::string nesting_refusal(std::string_view output) {
  while (!output.empty()) {
    auto cut = output.rfind('\n', output.size() - 1);
    std::string_view line;
    if (output.back() == '\n') {
      output.remove_suffix(1);
      continue;
    }
    if (cut == std::string_view::npos) {
      line = output;
      output = {};
    } else {
      // The newline before the line stays at the end of the rest and is dropped on the next round,
      // so each pass shortens the output and the loop ends.
      line = output.substr(cut + 1);
      output = output.substr(0, cut + 1);
    }
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    line = text::trimmed_white_space(line);
    if (!line.empty())
      return std::string(line);
  }
  return "the nested box exited without a reason";
}

// The prefix depends only on the home's path, so one home finds the same prefix on every run while
// homes that share a system temp folder get different ones. placed() appends the record's id to
// it.
std::string temps_of(const Path& home) {
  auto digest = digest::sha256_bytes(text::lossy_utf8((home / "boxes").native()));
  return "corvane-box-" + digest::hex(std::span<const std::uint8_t>(digest), 16) + "-";
}

Path system_temp() {
  if (auto temp = variable("TMPDIR"))
    return *temp;
  return "/tmp";
}

// Members are initialised in the order the class declares them, not in the order written here.
// boxes_ reads `home` and must therefore be declared before home_, which moves from it.
Srt::Srt(Path runtime, Path node, Path bash, Path which, std::string path, home::Home home)
    : runtime_(std::move(runtime)), node_(std::move(node)),
      bash_(std::move(bash)), which_{std::move(which)}, path_(std::move(path)),
      boxes_(home.path() / "boxes"), home_(std::move(home)) {}

std::expected<std::shared_ptr<Srt>, SandboxError> Srt::at(const Path& runtime,
                                                          const home::Home& home) {
  return held_by(runtime, home, trusted_folders());
}

// Builds an Srt only if the runtime and the three programs it needs pass the owner check. The
// runtime itself may lie anywhere: of `folders` only the owners matter for it, while node, bash
// and which must be found in those folders.
std::expected<std::shared_ptr<Srt>, SandboxError>
Srt::held_by(const Path& runtime, const home::Home& home, const Trusted& folders) {
  std::optional<Path> real;
  for (const auto& [folder, owner] : folders)
    if (auto vetted = owner::unix::changed_only_by(runtime, owner)) {
      real = *vetted;
      break;
    }
  if (!real)
    return std::unexpected(SandboxError::outside_box(
        fmt::format("the sandbox runtime {} is no program that root alone can change: {}",
                    runtime.string(), no_runtime)));
  // Names found nowhere and copies that were refused are kept apart, so that the final message can
  // list every obstacle at once.
  std::vector<std::string> missing, problems;
  std::vector<Path> found;
  for (std::string_view name : {"node", "bash", "which"}) {
    auto program = installed(name, folders);
    if (program) {
      found.push_back(*program);
    } else if (program.error().empty()) {
      missing.emplace_back(name);
    } else {
      for (auto& problem : program.error())
        problems.push_back(std::move(problem));
    }
  }
  // Three hits mean that `found` is in the order node, bash, which; the constructor call below
  // relies on those positions.
  if (found.size() == 3) {
    std::vector<std::string> parts;
    for (const auto& program : found) {
      auto folder = program.parent_path().string();
      // PATH has no way to escape a colon, so such a folder would be read as two entries.
      if (folder.find(':') != std::string::npos)
        return std::unexpected(SandboxError::unprepared("path segment contains separator `:`"));
      // Only the entry before is compared: node in /usr/local/bin with bash and which in /usr/bin
      // gives "/usr/local/bin:/usr/bin".
      if (parts.empty() || parts.back() != folder)
        parts.push_back(std::move(folder));
    }
    return std::make_shared<Srt>(*real, found[0], found[1], found[2], joined(parts, ":"), home);
  }
  std::vector<std::string> shown;
  for (const auto& [folder, owner] : folders)
    shown.push_back(folder.string());
  std::vector<std::string> text{
      fmt::format("the box needs {} in {}, where root alone can change them", "node, bash, which",
                  joined(shown, ", "))};
  if (!missing.empty())
    text.push_back(fmt::format("missing: {}", joined(missing, ", ")));
  for (auto& problem : problems)
    text.push_back(std::move(problem));
  text.push_back(install());
  return std::unexpected(SandboxError::outside_box(joined(text, "; ")));
}

// Reads the version from the package.json two levels above the runtime. The file must pass the
// same owner check as the runtime, or its text could come from another user.
std::expected<std::string, SandboxError> Srt::version() const {
  const auto failed = [&](std::string reason) {
    return std::unexpected(SandboxError::outside_box(fmt::format(
        "the version of the sandbox runtime {} cannot be read: {}", runtime_.string(), reason)));
  };
  auto package = package_of(runtime_);
  if (!package)
    return failed("it lies in no package");
  struct stat st {};
  // stat follows links, so the owner taken is that of the program the path leads to.
  if (::stat(runtime_.c_str(), &st) != 0)
    return failed(fmt::format("{} has no owner to hold", runtime_.string()));
  Path manifest = *package / "package.json";
  auto vetted = owner::unix::changed_only_by(manifest, st.st_uid);
  if (!vetted)
    return failed(vetted.error().message());
  auto bytes = owner::read_path(*vetted, owner::unbounded);
  if (!bytes)
    return failed(bytes.error().message());
  auto parsed = json::parse(*bytes, json::Repeats::LastWins);
  if (!parsed)
    return failed(parsed.error().message());
  // find() on a value that is no object yields end(), so both lookups may come before the
  // is_object() test, and the order of the conditions keeps end() from being dereferenced.
  const auto name = parsed->find("name");
  const auto version = parsed->find("version");
  if (!parsed->is_object() || name == parsed->end() || *name != package_name ||
      version == parsed->end() || !version->is_string())
    return failed(fmt::format("{} names no version of {}", manifest.string(), package_name));
  return version->template get<std::string>();
}

// Climbs four levels, which for a scoped package leads to the folder that holds the scopes:
// /m/@s/p/dist/cli.js gives /m. A runtime that lies less deep, such as /usr/bin/srt, reaches the
// root too early and gives nothing.
std::optional<Path> Srt::modules() const {
  Path at = runtime_;
  for (int i = 0; i < 4; ++i) {
    if (!at.has_parent_path() || at.parent_path() == at)
      return std::nullopt;
    at = at.parent_path();
  }
  return at;
}

// Holds another file to the owner of the runtime, whoever that is, instead of to root by name.
std::expected<Path, owner::IoError> Srt::held_alike(const Path& file) const {
  struct stat st {};
  if (::stat(runtime_.c_str(), &st) != 0)
    return std::unexpected(
        owner::IoError::invalid_data(fmt::format("{} has no owner to hold", runtime_.string())));
  return owner::unix::changed_only_by(file, st.st_uid);
}

// Starts a bubblewrap box of its own, with new user and process namespaces, just to run `true`.
// Run inside a box by probed(), its exit code tells whether an engine's own sandbox can start
// there.
std::vector<std::string> Srt::nested_probe() {
  return {"bwrap",
          "--ro-bind",
          "/",
          "/",
          "--dev",
          "/dev",
          "--unshare-user",
          "--unshare-pid",
          "--new-session",
          "--die-with-parent",
          "true"};
}

// Admission comes before wrapping, so a plan that this machine cannot run is refused before any
// place is laid for it.
std::expected<process::AsyncCommand, SandboxError> Srt::command(const Policy& policy,
                                                                std::string program,
                                                                std::vector<std::string> args,
                                                                Variables variables) const {
  auto plan = plan_of(policy);
  if (auto admit = admitted(plan); !admit)
    return std::unexpected(std::move(admit.error()));
  return wrapped(plan, std::move(program), std::move(args), variables);
}

// Checks by trial only what the plan needs: a plan without nesting and with network 0 starts no
// probe. Nesting goes first, and its success does not stand in for the network check.
std::expected<void, SandboxError> Srt::admitted(const Plan& plan) const {
  if (plan.nesting) {
    Plan probe;
    probe.nesting = true;
    auto reason =
        nesting_.through([&] { return probed(probe, nested_probe()); }, Probe::Clock::now());
    if (reason)
      return std::unexpected(SandboxError(SandboxError::Kind::NestingFails, {*reason}));
  }
  if (plan.network != 0)
    return filtered();
  return {};
}

std::expected<void, SandboxError> Srt::filtered() const {
  Plan probe;
  probe.network = 1;
  auto reason = filtering_.through([&] { return probed(probe, {"true"}); }, Probe::Clock::now());
  if (reason)
    return std::unexpected(SandboxError(SandboxError::Kind::FilterFails, {*reason}));
  return {};
}

// Runs `args` in a small box and returns nothing on success or the reason on failure. It does not
// go through placed() and has no Leave, so it must remove its own bridge folder and settings file
// on every way out.
std::optional<std::string> Srt::probed(Plan plan, const std::vector<std::string>& args) const {
  // The package is added before the survey and the settings are made from the plan; later it would
  // reach neither.
  if (auto package = package_of(runtime_); package && std::filesystem::is_directory(*package))
    plan.reads.push_back(*package);
  auto survey = Survey::of(plan);
  auto rendered = settings(plan, survey);
  if (!rendered)
    return rendered.error().message();
  // The runtime's bridge sockets must fit a unix socket's path, whatever the system's temp
  // folder: a short folder of the home's holds them, as it does a launch's.
  auto bridge = bridge_entry(home::Home::bridge_folders()[0], home_, ids::uuid_text());
  if (!bridge)
    return bridge.error().message();
  std::error_code ignored;
  auto file = settings_for(*rendered);
  if (!file) {
    // The bridge folder already exists at this point and nothing else would remove it.
    std::filesystem::remove_all(*bridge, ignored);
    return file.error().message();
  }
  auto command = process::command(node_.string());
  // TMPDIR is set after started(), which drops the variables that the runtime is not meant to
  // read, and the arguments must follow the "--" that it appends.
  started(command, *file);
  command.env("TMPDIR", bridge->string());
  command.args(args);
  // The folder is there because settings_for() created it, so this relies on that call having
  // succeeded.
  command.current_dir(boxes_);
  command.stdin_from(process::Stdio::null());
  auto output = command.output();
  // Both removals come before the result is looked at, so a failed start and a failed probe leave
  // nothing behind either.
  std::filesystem::remove(*file, ignored);
  std::filesystem::remove_all(*bridge, ignored);
  if (!output)
    return output.error().message();
  if (output->status.code() != 0)
    return nesting_refusal(text::lossy_utf8(output->err));
  return std::nullopt;
}

// Prepares a node command up to and including "--"; what callers append after it is the program
// for the box.
void Srt::started(process::Command& command, const Path& settings) const {
  // The names are collected first and removed afterwards, so the loop does not walk an environment
  // that is being changed.
  std::vector<std::string> dropped;
  for (const auto& [name, value] : command.environment())
    if (!handoff::srt_reads(name))
      dropped.push_back(name);
  for (const auto& name : dropped)
    command.env_remove(name);
  // PATH is set after the removals and replaces the inherited one, so programs are looked up only
  // in the folders of the vetted node, bash and which.
  command.env("PATH", path_);
  command.arg(runtime_.string()).arg("--settings").arg(settings.string()).arg("--");
}

// Writes the settings under a fresh random name in the boxes folder and hands the path back;
// removing the file is up to the caller.
std::expected<Path, SandboxError> Srt::settings_for(const json::Value& settings) const {
  std::string bytes;
  try {
    // Strict: a place replaced on the way would leave the place itself unguarded.
    bytes = settings.dump(2, ' ', false, json::Value::error_handler_t::strict);
  } catch (const std::exception& e) {
    // A path that is not valid UTF-8 makes dump() throw, and it ends here as a refusal of the
    // launch.
    return std::unexpected(SandboxError::unprepared(json::library_text(e)));
  }
  if (auto made = owner::unix::folder(boxes_); !made)
    return std::unexpected(
        SandboxError::unprepared(fmt::format("{}: {}", boxes_.string(), made.error().message())));
  Path file = boxes_ / (ids::uuid_text() + ".json");
  if (auto wrote = home::write_private(file, bytes); !wrote)
    return std::unexpected(SandboxError::unprepared(wrote.error().message()));
  return file;
}

// Turns the asked plan into one that can be launched: makes the places it wants, guards the
// runtime's own programs, joins the ledger of boxes and adds the box's temp folders. Additions go
// into the plan, its policy and the survey alike, because the settings are rendered from these
// later.
std::expected<Placed, SandboxError> Srt::placed(const Plan& asked) const {
  for (auto kind : {Made::Kind::Folder, Made::Kind::File})
    for (const auto& made : asked.made) {
      if (made.kind != kind)
        continue;
      std::error_code error;
      const Path folder = kind == Made::Kind::Folder ? made.path : made.path.parent_path();
      std::filesystem::create_directories(folder, error);
      if (error)
        return std::unexpected(
            SandboxError::unprepared(fmt::format("{}: {}", folder.string(), error.message())));
      if (kind == Made::Kind::File) {
        // Without O_TRUNC an existing file keeps its contents, and O_CREAT makes one only where it
        // is missing. A file that cannot be opened for writing stops the launch.
        int fd = ::open(made.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
          return std::unexpected(SandboxError::unprepared(
              fmt::format("{}: {}", made.path.string(), owner::IoError::last().message())));
        ::close(fd);
      }
    }
  // Copying a plan copies only the pointer to its policy. Without the fresh Policy made below, the
  // additions of this launch would pile up in the caller's own.
  Plan plan = asked;
  // The launch's own additions go into a copy of the policy as well, which the settings render.
  if (plan.policy)
    plan.policy = std::make_shared<Policy>(*plan.policy);
  const auto unchangeable = [&](const Path& place) {
    plan.unchangeable.push_back(place);
    if (plan.policy)
      plan.policy->guarded.push_back(place);
  };
  const auto readable = [&](const Path& place) {
    plan.reads.push_back(place);
    if (plan.policy)
      plan.policy->readable.push_back(place);
  };
  for (const auto& place : {runtime_, node_, bash_})
    unchangeable(place);
  for (const auto& place : which_)
    unchangeable(place);
  if (auto package = package_of(runtime_); package && std::filesystem::is_directory(*package))
    readable(*package);
  readable(node_);

  quarantine::Ledger ledger(boxes_);
  auto joining = ledger.joining();
  if (!joining)
    return std::unexpected(SandboxError::unprepared(joining.error().message()));
  auto survey = Survey::of(plan);
  if (survey.refusal)
    return std::unexpected(*survey.refusal);
  // The places the runtime keeps: its own and every literal of the box's write denials.
  auto kept = runtime_kept(plan.folder);
  if (auto rendered = settings(plan, survey); rendered && (*rendered)["filesystem"].is_object())
    for (const auto& denied : (*rendered)["filesystem"].value("denyWrite", json::Value::array()))
      if (denied.is_object() && denied.value("literal", false) &&
          denied.contains("path") && denied["path"].is_string())
        kept.emplace_back(denied["path"].get<std::string>());
  auto joined =
      std::move(*joining).joined(plan, survey, quarantine::entries, !plan.resident, kept);
  if (!joined)
    return std::unexpected(SandboxError::unprepared(joined.error().message()));
  for (const auto& stand_in : joined->snapshot.standing) {
    plan.unchangeable.push_back(stand_in.path);
    if (plan.policy)
      plan.policy->guarded.push_back(stand_in.path);
    survey.stand_in(stand_in.path);
  }
  // Copied now, because the next line moves `joined` away while the record's name is still needed
  // for the id.
  const Path record = joined->record;
  Leave leave(ledger, home_, std::move(*joined));

  // The real path is needed because the system's temp folder may be reached through a link, as
  // /tmp is on macOS, and the rules for the box name paths literally.
  std::error_code error;
  auto temp_root = std::filesystem::canonical(system_temp(), error);
  if (error)
    return std::unexpected(SandboxError::unprepared(
        fmt::format("the temp folder has no real path: {}", error.message())));
  // The record's file name without its extension is the box's id: "abc.json" gives "abc", which
  // then ends the temp folder's name and begins, cut to eight characters, the bridge entries'
  // names.
  auto id = record.stem().string();
  if (!text::is_utf8(id))
    return std::unexpected(
        SandboxError::unprepared(fmt::format("{}: the record has no name", record.string())));
  Path temp = temp_root / (temps_of(home_.path()) + id);
  if (auto made = owner::unix::folder(temp); !made)
    return std::unexpected(
        SandboxError::unprepared(fmt::format("{}: {}", temp.string(), made.error().message())));
  plan.writes.push_back(temp);
  if (plan.policy)
    plan.policy->writes.push_back(temp);
  // Leave learns of the folder before wrote() can fail and return, so the folder is on its account
  // by then. The short temp folder below follows the same order.
  leave.keep_temp(temp);
  if (auto wrote = survey.wrote(temp); !wrote)
    return std::unexpected(std::move(wrote.error()));
  const auto bridges = home::Home::bridge_folders();
  auto bridge = bridge_entry(bridges[0], home_, id);
  if (!bridge)
    return std::unexpected(std::move(bridge.error()));
  leave.keep_bridge(*bridge);
  // The box's own temp folder lies in the system's, whose path may be too long for the unix
  // sockets an engine's own sandbox makes in its TMPDIR: the box writes a short one besides.
  auto short_temp = bridge_entry(bridges[1], home_, id);
  if (!short_temp)
    return std::unexpected(std::move(short_temp.error()));
  plan.writes.push_back(*short_temp);
  if (plan.policy)
    plan.policy->writes.push_back(*short_temp);
  leave.keep_short_temp(*short_temp);
  if (auto wrote = survey.wrote(*short_temp); !wrote)
    return std::unexpected(std::move(wrote.error()));
  return Placed{std::move(plan), std::move(survey), std::move(leave)};
}

// Does the whole work of a launch short of starting it: the caller gets the command and the Leave
// that belongs to it, and must keep the Leave for as long as the box runs.
std::expected<Launch, SandboxError> Srt::boxed_at(const Plan& asked, std::string program,
                                                  std::vector<std::string> args,
                                                  const Variables& variables) const {
  // The variables are checked first, before placed() makes anything, so a refusal here leaves no
  // folders or records to clear.
  auto handed = handoff::Handoff::of(process::own_environment(), variables,
                                     asked.policy && asked.policy->common_environment);
  if (!handed)
    return std::unexpected(SandboxError::unprepared(handed.error()));
  auto placed_box = placed(asked);
  if (!placed_box)
    return std::unexpected(std::move(placed_box.error()));
  // These names refer into placed_box, so the changes below act on it, and the Leave is moved out
  // of it at the end.
  auto& [plan, survey, leave] = *placed_box;
  if (!leave.joined())
    return std::unexpected(SandboxError::unprepared("the box has no record to name it"));
  if (auto watched = Leading::watched(leave.ledger(), leave.joined()->record, leave.led());
      !watched)
    return std::unexpected(SandboxError::unprepared(watched.error().message()));

  auto settled = settings(plan, survey);
  if (!settled)
    return std::unexpected(std::move(settled.error()));
  auto& rendered = *settled;
  if (!leave.temp())
    return std::unexpected(
        SandboxError::unprepared("the box was placed without a temp folder of its own"));
  const Path temp = *leave.temp();
  // The parent goes into the settings as a read denial, and JSON can hold it only as valid UTF-8.
  const Path parent = temp.parent_path();
  if (parent.empty() || !text::is_utf8(parent.native()))
    return std::unexpected(
        SandboxError::unprepared(fmt::format("{}: no temp folder", temp.string())));
  // The shape is tested before anything is added, since [] on a missing key would quietly create
  // an empty value and push_back on another type would throw.
  auto& filesystem = rendered["filesystem"];
  if (!filesystem.is_object() || !filesystem.contains("denyRead") ||
      !filesystem["denyRead"].is_array() || !filesystem.contains("allowRead") ||
      !filesystem["allowRead"].is_array())
    return std::unexpected(SandboxError::unprepared(
        "the box's settings hold no read rules to seclude its temp folder in"));
  // Every box's temp folder is hidden by literal places, which later boxes cannot slip past;
  // the box reads its own folders and its bridge entry again.
  filesystem["denyRead"].push_back(literal(parent));
  // With TMPDIR at /tmp the two are the same place and one entry is enough. With a parent such as
  // /private/tmp or a folder per user, /tmp needs its own.
  if (parent != "/tmp")
    filesystem["denyRead"].push_back(literal("/tmp"));
  filesystem["allowRead"].push_back(literal(temp));
  // Either folder may be absent, so the optionals are passed by address and tested before use.
  for (const auto* own : {&leave.short_temp(), &leave.bridge()})
    if (*own)
      filesystem["allowRead"].push_back(literal(**own));
  // Places the runtime itself lets every box write stay unwritten where they exist.
  const Path user_home = variable("HOME").value_or("/");
  for (const auto& implicit :
       {Path("/tmp/claude"), user_home / ".claude" / "debug", user_home / ".npm" / "_logs"})
    if (exists_unfollowed(implicit))
      filesystem["denyWrite"].push_back(literal(implicit));
  sockets_opened(rendered, plan, user_home);
  // No box may replace the runner's sockets or bind in their folder: a relay inside a box cannot
  // tell its peer.
  filesystem["denyWrite"].push_back(literal(places::runtime_folder::runtime_folder()));

  // The pipe's random name must be allowed for reading before the settings are written, or the
  // prologue could not open it from inside the box.
  const Path pipe = boxes_ / (ids::uuid_text() + ".handoff");
  filesystem["allowRead"].push_back(literal(pipe));
  // From here on the file is what the runtime reads; a later change to `rendered` would no longer
  // reach the box.
  auto file = settings_for(rendered);
  if (!file)
    return std::unexpected(std::move(file.error()));
  // Both paths are noted before deliver() runs, because delivery can fail after the pipe has been
  // made.
  leave.keep_handoff(pipe, *file);
  if (auto delivered = std::move(*handed).deliver(pipe, *file, leave.admitting()); !delivered) {
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
    return std::unexpected(SandboxError::unprepared(delivered.error()));
  }
  auto command = process::async_command(node_.string());
  auto& inner = command.command();
  started(inner, *file);
  // The two options keep bash from reading start-up files, which could change the environment
  // before the prologue has loaded the one handed over.
  inner.arg(bash_.string()).arg("--noprofile").arg("--norc").arg("-c").arg(std::string(prologue));
  // After -c the first word becomes $0, so the pipe is $1 and the program $2, which are the
  // positions the prologue counts on.
  inner.arg("corvane").arg(pipe.string()).arg(std::move(program)).args(args);
  // The runtime keeps its bridge sockets in a folder of its own, and makes the box's TMPDIR
  // the box's short temp folder.
  inner.env("TMPDIR", leave.bridge() ? leave.bridge()->string() : temp.string());
  inner.env("CLAUDE_CODE_TMPDIR",
            leave.short_temp() ? leave.short_temp()->string() : temp.string());
  // Without a folder the command keeps the runner's own working folder.
  if (!plan.folder.empty())
    inner.current_dir(plan.folder);
  process::unix::detached(inner);
  return Launch{std::move(command), std::move(leave)};
}

// Leaves out the probes of admitted() and hands the Leave to the caller, whereas wrapped() ties it
// to the end of the process.
std::expected<Launch, SandboxError> Srt::boxed(const Plan& plan, std::string program,
                                               std::vector<std::string> args,
                                               const Variables& variables) const {
  return boxed_at(plan, std::move(program), std::move(args), variables);
}

// Gives back a plain command by tying the box's Leave to the process: once it exits, the box is
// left, and whoever waits for the command also waits for that.
std::expected<process::AsyncCommand, SandboxError> Srt::wrapped(const Plan& plan,
                                                                std::string program,
                                                                std::vector<std::string> args,
                                                                const Variables& variables) const {
  auto launch = boxed_at(plan, std::move(program), std::move(args), variables);
  if (!launch)
    return std::unexpected(std::move(launch.error()));
  // Taken before the Leave is moved, since the callback for the process id still needs it.
  auto led = launch->leave.led();
  // The exit callback outlives this call, so the Leave and the promise are held by shared pointers
  // that the callback owns along with it.
  auto leave = std::make_shared<Leave>(std::move(launch->leave));
  auto over = std::make_shared<std::promise<void>>();
  auto settled = over->get_future().share();
  // The log callback gets a copy of the home and not `this`, because the process may end after
  // this Srt is gone.
  auto home = home_;
  auto attached = process::unix::after_exit(
      launch->command.command(), [led](std::uint32_t pid) { Leading(led).named(pid); },
      [leave, over]() mutable {
        // The promise is fulfilled only after leaving() has returned, so a waiter that sees the
        // future ready finds the box already left.
        leave->leaving(true);
        over->set_value();
      },
      [home](const std::string& text) { home.log(fmt::format("box: {}", text)); });
  if (!attached)
    return std::unexpected(SandboxError::unprepared(attached.error().message()));
  launch->command.settles_with(std::move(settled));
  return std::move(launch->command);
}

json::Ordered Srt::print_of(const json::Value& settings) const {
  json::Ordered out = json::Ordered::object();
  out["node"] = node_.string();
  out["path"] = path_;
  out["runtime"] = runtime_.string();
  // The settings pass through text because the two JSON types differ; the outer object keeps its
  // keys in the order they are set here.
  out["settings"] = json::Ordered::parse(settings.dump());
  return out;
}

// Prints one line of JSON and keeps the box's places laid while `step` runs. The outer error means
// that the box could not be prepared, the inner one that printing or the step failed.
std::expected<std::expected<void, std::string>, SandboxError>
Srt::printed_holding(const Plan& plan,
                     const std::function<std::expected<void, std::string>()>& step) const {
  auto placed_box = placed(plan);
  if (!placed_box)
    return std::unexpected(std::move(placed_box.error()));
  auto rendered = settings(placed_box->plan, placed_box->survey);
  if (!rendered) {
    placed_box->leave.leaving(false);
    return std::unexpected(std::move(rendered.error()));
  }
  auto line = json::compact(print_of(*rendered)) + "\n";
  std::expected<void, std::string> result;
  // The flush hands the whole line to the reader before the step begins, and the step is not run
  // if the line could not be written.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    result = std::unexpected(owner::IoError::last().message());
  else
    result = step();
  // Reached whether the printing and the step succeeded or not, so the places are given up in both
  // cases.
  placed_box->leave.leaving(false);
  return result;
}

Sought::Sought(home::Home home, std::optional<Path> named, Trusted folders, std::string absent,
               Vet vet)
    : home_(std::move(home)), named_(std::move(named)), folders_(std::move(folders)),
      absent_(std::move(absent)), vet_(std::move(vet)) {
  // Looks once on construction and keeps the outcome. Afterwards either srt_ or refusal_ is set,
  // and found() counts on this when it dereferences refusal_.
  last_ = std::chrono::steady_clock::now();
  auto first = looked();
  if (first)
    srt_ = *first;
  else
    refusal_ = std::move(first.error());
}

// Makes one attempt and stores nothing; found() and the constructor decide what to keep. A named
// runtime is used as it is, otherwise the folders are searched, and the error tells no copy from
// refused copies.
std::expected<std::shared_ptr<Srt>, SandboxError> Sought::looked() const {
  // The refusal never repeats the lead-in "Corvane runs nothing outside its box".
  const auto refused = [](const SandboxError& error) {
    return SandboxError::outside_box(error.single() ? error.reason() : error.message());
  };
  Path runtime;
  if (named_) {
    runtime = *named_;
  } else {
    auto found = installed("srt", folders_);
    if (!found && found.error().empty())
      return std::unexpected(SandboxError::outside_box(absent_));
    if (!found)
      return std::unexpected(SandboxError::outside_box(refused_copies(found.error())));
    runtime = *found;
  }
  auto srt = Srt::held_by(runtime, home_, folders_);
  if (srt)
    return *srt;
  auto refusal = refused(srt.error());
  if (!named_)
    return std::unexpected(std::move(refusal));
  // This runner keeps to the runtime it was started with, whatever was installed since.
  auto installed_copy = installed("srt", folders_);
  std::error_code error;
  // equivalent() compares the files and not their spelling, so a named path that is a link to the
  // installed copy counts as the same. The hint about restarting appears only where another copy
  // would be used.
  const auto same = installed_copy && std::filesystem::equivalent(*installed_copy, *named_, error);
  if (!installed_copy || same)
    return std::unexpected(std::move(refusal));
  return std::unexpected(SandboxError::outside_box(
      fmt::format("{}; this runner keeps to the sandbox runtime it was started with: restart it "
                  "without `--sandbox` and CORVANE_SANDBOX to use the one installed for every "
                  "user at {}",
                  refusal.reason(), installed_copy->string())));
}

// Returns the runtime once it is known and otherwise looks again, so one installed while the
// runner is up is picked up. The lock is held during the look, so callers that arrive together
// share one attempt.
std::expected<std::shared_ptr<Srt>, SandboxError> Sought::found() const {
  std::lock_guard hold(mutex_);
  if (srt_)
    return srt_;
  const auto now = std::chrono::steady_clock::now();
  // At most one look a second: after a failed one at 0.0, a call at 0.4 gets the stored refusal
  // and a call at 1.0 looks again.
  if (now - last_ < std::chrono::seconds(1))
    return std::unexpected(*refusal_);
  last_ = now;
  // A runtime found by this later look must also pass vet_, if one was given. A failed vetting is
  // stored like any other refusal, and the next look tries afresh.
  auto look = looked();
  if (look && vet_)
    if (auto vetted = vet_(**look); !vetted)
      look = std::unexpected(std::move(vetted.error()));
  if (!look) {
    refusal_ = std::move(look.error());
    return std::unexpected(*refusal_);
  }
  // Once set, srt_ is never replaced, so later installs do not change the runtime under a running
  // process.
  srt_ = *look;
  refusal_.reset();
  return srt_;
}

std::expected<process::AsyncCommand, SandboxError> Sought::command(const Policy& policy,
                                                                   std::string program,
                                                                   std::vector<std::string> args,
                                                                   Variables variables) const {
  auto srt = found();
  if (!srt)
    return std::unexpected(std::move(srt.error()));
  return (*srt)->command(policy, std::move(program), std::move(args), std::move(variables));
}

std::optional<Path> Sought::runtime() const {
  auto srt = found();
  if (!srt)
    return std::nullopt;
  return (*srt)->runtime();
}

std::expected<void, SandboxError> Sought::ready() const {
  auto srt = found();
  if (!srt)
    return std::unexpected(std::move(srt.error()));
  return (*srt)->ready();
}

// A given path ties the runner to that runtime; without one the trusted folders are searched. The
// text passed last but one is used only when no copy is found at all.
std::shared_ptr<const Sandbox> for_this_machine(const home::Home& home,
                                                const std::optional<Path>& runtime, Vet vet) {
  return std::make_shared<Sought>(home, runtime, trusted_folders(), not_configured(),
                                  std::move(vet));
}

// The app names no runtime and passes an empty Vet, so found() skips the vetting step.
std::shared_ptr<const Sandbox> for_the_app(const home::Home& home) {
  return std::make_shared<Sought>(home, std::nullopt, trusted_folders(),
                                  fmt::format("{}; {}", no_runtime, install()), Vet{});
}

} // namespace corvane::sandbox
