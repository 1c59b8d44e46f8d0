#include "code/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <git2.h>

#include <array>
#include <thread>

#include <fmt/format.h>

#include "code/repository.hpp"
#include "code/store.hpp"
#include "process/process.hpp"
#include "text/text.hpp"

namespace corvane::code::git {

namespace {

bool plain_byte(char c) {
  static constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_-./:=@%+,";
  return plain.find(c) != std::string_view::npos;
}

// Where the run of an authority that starts at `from` ends.
std::size_t authority_end(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '/' || c == '"' || c == '\'' || c == '<' || c == '>')
      break;
    const auto scalar = text::decode_at(text, at);
    if (text::is_white_space(scalar.point))
      break;
    at += scalar.length;
  }
  return at;
}

// The configuration of every push; the first three rows are the base of every git call.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> settings = {{
    {"safe.bareRepository", "explicit"},
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"core.askPass", ""},
    {"core.commitGraph", "false"},
    {"protocol.allow", "never"},
    {"protocol.https.allow", "always"},
    {"protocol.ssh.allow", "always"},
    {"protocol.file.allow", "never"},
    {"submodule.recurse", "false"},
    {"push.recurseSubmodules", "no"},
    {"push.gpgSign", "false"},
    {"http.sslVerify", "true"},
    {"http.proxy", ""},
}};

constexpr std::string_view private_head = "ref: refs/heads/main\n";
constexpr std::string_view private_config =
    "[core]\n\trepositoryformatversion = 0\n\tbare = true\n";
constexpr std::string_view not_shallow = "the repository's shallow list is not a list of commits";
constexpr std::size_t shallow_limit = 1048576;
constexpr std::size_t error_kept = 2048;
// What of git's error output is held while it runs; only its tail is ever shown.
constexpr std::size_t error_held = 65536;

bool forbidden_in_url(char32_t point) {
  return point < 0x21 || (point >= 0x7F && point <= 0x9F) || text::is_white_space(point);
}

// Whether the text is a list of commit ids, a line each.
bool is_shallow_list(std::string_view text) {
  if (!text::is_utf8(text))
    return false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.size() != 40 && line.size() != 64)
      return false;
    for (char c : line)
      if (text::hex_value(c) < 0)
        return false;
  }
  return true;
}

std::expected<void, owner::IoError> written_file(const Path& path, std::string_view bytes) {
  owner::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out)
    return std::unexpected(owner::IoError::last());
  return owner::write_all(out.get(), bytes);
}

// Keeps the last `error_held` bytes read.
void kept_tail(std::string& into, std::string_view read) {
  into.append(read);
  if (into.size() > 2 * error_held)
    into.erase(0, into.size() - error_held);
}

} // namespace

std::string quoted(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text)
    plain = plain && plain_byte(c);
  if (plain)
    return std::string(text);
  return text::single_quoted(text);
}

std::string Call::line() const {
  std::string out = git::quoted("git");
  for (const auto& arg : args) {
    out += ' ';
    out += git::quoted(arg);
  }
  return out;
}

std::string Call::shown() const {
  return unsecret(line());
}

std::string unsecret(std::string_view text) {
  static constexpr std::string_view separator = "://";
  std::string out;
  std::size_t copied = 0; // what of the text is in `out` already
  std::size_t search = 0;
  for (;;) {
    const std::size_t found = text.find(separator, search);
    if (found == std::string_view::npos)
      break;
    const std::size_t start = found + separator.size();
    const std::size_t end = authority_end(text, start);
    const std::string_view run = text.substr(start, end - start);
    const std::size_t at = run.rfind('@');
    if (at == std::string_view::npos) {
      search = start;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out += "***";
    copied = start + at;
    search = copied;
  }
  out.append(text.substr(copied));
  return out;
}

Call push_call(std::string_view url, std::string_view commit, std::string_view branch) {
  return Call{{"push", "--no-recurse-submodules", "--", std::string(url),
               fmt::format("{}:refs/heads/{}", commit, branch)}};
}

std::string_view authority_of(std::string_view text) {
  return text.substr(0, text.find('/'));
}

bool has_password(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  return at != std::string_view::npos &&
         authority.substr(0, at).find(':') != std::string_view::npos;
}

bool is_host(std::string_view text) {
  if (text.find_first_of("'[\\]") != std::string_view::npos)
    return false;
  std::string_view host = text;
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = text.substr(0, at);
    if (!user.empty() && user.front() == '-')
      return false;
    host = text.substr(at + 1);
  }
  if (host.size() < 2 || host.front() == '-')
    return false;
  // ssh takes a port after the host as it takes an option: "-p" there is one.
  if (const std::size_t colon = host.find(':');
      colon != std::string_view::npos && host.substr(colon + 1).starts_with('-'))
    return false;
  return true;
}

std::expected<std::string, Git::Refused> Git::push_url(std::string_view url) const {
  const auto refused = [url] { return std::unexpected(Refused{false, unsecret(url)}); };
  const auto credentials = [url] { return std::unexpected(Refused{true, unsecret(url)}); };
  if (url.empty() || url.front() == '-' || url.find("::") != std::string_view::npos)
    return refused();
  for (std::size_t at = 0; at < url.size();) {
    const auto scalar = text::decode_at(url, at);
    if (forbidden_in_url(scalar.point))
      return refused();
    at += scalar.length;
  }
  if (url.starts_with("https://")) {
    const std::string_view authority = authority_of(url.substr(8));
    if (authority.find('@') != std::string_view::npos)
      return credentials();
    if (!is_host(authority))
      return refused();
    return std::string(url);
  }
  if (url.starts_with("ssh://")) {
    const std::string_view authority = authority_of(url.substr(6));
    if (has_password(authority))
      return credentials();
    if (!is_host(authority))
      return refused();
    return std::string(url);
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.find("://") != std::string_view::npos)
    return refused();
  const std::string_view left = url.substr(0, colon);
  if (left.find('/') != std::string_view::npos || colon + 1 == url.size() || !is_host(left))
    return refused();
  return std::string(url);
}

std::expected<Private, CodeError> Private::made(const Path& pushes, const unix::Folder& git,
                                                std::string_view url, std::string_view commit,
                                                std::string_view branch) {
  Call call = push_call(url, commit, branch);
  const std::string shown = call.shown();
  const auto failed = [&shown](std::string text) {
    return CodeError::failed(shown, std::move(text));
  };
  std::optional<std::string> shallow;
  if (auto fd = git.file("shallow"); fd) {
    auto bytes = owner::read_whole(fd->get(), shallow_limit);
    if (!bytes || bytes->size() > shallow_limit || !is_shallow_list(*bytes))
      return std::unexpected(failed(std::string(not_shallow)));
    shallow = std::move(*bytes);
  } else if (!fd.error().is_not_found()) {
    return std::unexpected(failed(std::string(not_shallow)));
  }
  auto pad = pad::Pad::made(pushes);
  if (!pad)
    return std::unexpected(failed(pad.error().message()));
  Private out(std::move(*pad), std::move(call));
  const Path& folder = out.folder();
  const auto system = [&failed] {
    return std::unexpected(failed(owner::IoError::last().message()));
  };
  if (::mkdir((folder / "refs").c_str(), 0777) != 0 ||
      ::mkdir((folder / "refs" / "heads").c_str(), 0777) != 0)
    return system();
  for (const auto& [name, bytes] :
       {std::pair{"HEAD", private_head}, std::pair{"config", private_config}})
    if (auto wrote = written_file(folder / name, bytes); !wrote)
      return std::unexpected(failed(wrote.error().message()));
  if (shallow)
    if (auto wrote = written_file(folder / "shallow", *shallow); !wrote)
      return std::unexpected(failed(wrote.error().message()));
  if (auto mirrored = store::snapshot(git, folder); !mirrored)
    return std::unexpected(std::move(mirrored.error()));
  repository::initialised();
  git_oid id;
  git_repository* raw = nullptr;
  const std::string text(commit);
  if (git_oid_fromstr(&id, text.c_str()) != 0 || text.size() != GIT_OID_HEXSZ ||
      git_repository_open_bare(&raw, folder.c_str()) != 0)
    return std::unexpected(CodeError::changed());
  const repository::Repository repo(raw);
  git_commit* found = nullptr;
  if (git_commit_lookup(&found, repo.get(), &id) != 0)
    return std::unexpected(CodeError::changed());
  git_commit_free(found);
  return out;
}

process::Command Git::command(const Path& folder, const Call& call) const {
  auto command = process::command("git");
  std::vector<std::string> inherited;
  for (const auto& [name, value] : command.environment())
    if (text::ascii_lower(text::lossy_utf8(name)).starts_with("git_"))
      inherited.push_back(name);
  for (const auto& name : inherited)
    command.env_remove(name);
  command.env("GIT_DIR", folder.string());
  command.env("GIT_TERMINAL_PROMPT", "0");
  command.env("GIT_CONFIG_COUNT", std::to_string(settings.size()));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    command.env(fmt::format("GIT_CONFIG_KEY_{}", i), settings[i].first);
    command.env(fmt::format("GIT_CONFIG_VALUE_{}", i), settings[i].second);
  }
  command.args(call.args).current_dir(folder);
  return command;
}

std::expected<void, CodeError> Git::push(const Private& repository) const {
  const std::string shown = repository.call().shown();
  auto command = this->command(repository.folder(), repository.call());
  // A session of its own has no controlling terminal: an ssh passphrase or host-key prompt, or
  // a credential helper asking on the terminal, fails at once instead of waiting on the
  // daemon's.
  command.before_exec([] { return ::setsid() < 0 ? errno : 0; });
  command.stdin_from(process::Stdio::null())
      .stdout_to(process::Stdio::piped())
      .stderr_to(process::Stdio::piped());
  auto child = command.spawn();
  if (!child)
    return std::unexpected(CodeError::failed(shown, child.error().message()));
  const pid_t group = *child->id();
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  const auto left = [&deadline] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max<std::int64_t>(rest.count(), 0);
  };
  // git's exit is seen unreaped, so that what it left running in its session can still be
  // stopped by the group's number.
  const auto exited = [group] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == group;
  };
  std::string error;
  std::array<pollfd, 2> watched{pollfd{child->stdout_pipe().get(), POLLIN, 0},
                                pollfd{child->stderr_pipe().get(), POLLIN, 0}};
  bool timed_out = false;
  for (;;) {
    const auto wait = left();
    if (wait == 0) {
      timed_out = true;
      break;
    }
    // Looked at before the read, so that all git wrote before it exited is read below. A
    // process it left in its session (an ssh master kept for later connections) may hold the
    // streams open long after: git's exit ends the push, not their close.
    const bool gone = exited();
    if (watched[0].fd < 0 && watched[1].fd < 0) {
      if (gone)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const int ready = ::poll(watched.data(), watched.size(),
                             gone ? 0 : static_cast<int>(std::min<std::int64_t>(wait, 100)));
    if (ready < 0 && errno != EINTR)
      break;
    if (gone && ready <= 0)
      break;
    for (std::size_t i = 0; ready > 0 && i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0)
        continue;
      std::array<char, 16384> buffer;
      const ssize_t got = ::read(watched[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        if (i == 1)
          kept_tail(error, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        watched[i].fd = -1;
      }
    }
  }
  (void)::killpg(group, SIGKILL);
  auto status = child->wait();
  if (timed_out)
    return std::unexpected(CodeError::timed_out(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(limit_).count())));
  if (!status)
    return std::unexpected(CodeError::failed(shown, status.error().message()));
  if (status->success())
    return {};
  const std::string said(text::trimmed_white_space(text::lossy_utf8(error)));
  return std::unexpected(CodeError::failed(shown, tail(unsecret(said), error_kept).kept));
}

Tail tail(std::string_view text, std::size_t most) {
  if (text.size() <= most)
    return {std::string(text), false};
  std::size_t from = text.size() - most;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
    ++from;
  return {std::string(text.substr(from)), true};
}

} // namespace corvane::code::git
