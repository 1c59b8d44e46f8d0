/*
 * Talks to the Codex program in two ways and turns its answers into values for packaging. Short
 * `codex mcp` commands go through get and run, and is_entry decides whether an answer is the
 * runner's own entry. The hook list comes from a `codex app-server` child: hooks writes the
 * requests to its stdin while a detached thread reads its stdout into a Channel they share. loaded
 * combines both with the files on disk that carry the package's headers.
 */
#include "package/codex.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "detect/detect.hpp"
#include "owner/owner.hpp"
#include "package/render/guard.hpp"
#include "package/render/render.hpp"
#include "process/process.hpp"
#include "text/text.hpp"

namespace corvane::package::codex {

namespace {

// The limit holds for one command at a time: when ensure_codex_mcp runs get, remove and add, each
// is given its own 15 seconds.
constexpr std::chrono::seconds command_limit{15};
constexpr std::chrono::seconds list_limit{20};
constexpr std::size_t output_limit = 1'048'576;

using Variables = std::vector<std::pair<std::string, std::string>>;

// `codex mcp get corvane --json` when it exited successfully with one JSON value.
struct Got {
  // False when the command gave no result at all, which says nothing about the entry. A command
  // that ran but exited with failure has only `ran` true, and remove_our_mcp relies on the
  // difference.
  bool ran = false;
  bool succeeded = false;
  std::optional<json::Value> answer;
};

Got get(const Path& codex, const Variables& variables) {
  auto ran = detect::quiet_in(codex, {"mcp", "get", std::string(server_name), "--json"}, variables,
                              command_limit);
  Got got;
  if (!ran)
    return got;
  got.ran = true;
  got.succeeded = ran->succeeded;
  if (ran->succeeded)
    if (auto value = json::parse(ran->output, json::Repeats::LastWins))
      got.answer = std::move(*value);
  return got;
}

bool run(const Path& codex, const std::vector<std::string>& args) {
  auto ran = detect::quiet_in(codex, args, {}, command_limit);
  return ran && ran->succeeded;
}

// The result points into `value`, so it is good only while that value lives unchanged. A path that
// is absent or cannot be followed gives null instead of throwing.
const json::Value* at_pointer(const json::Value& value, std::string_view pointer) {
  try {
    json::Value::json_pointer p{std::string(pointer)};
    if (!value.contains(p))
      return nullptr;
    return &value.at(p);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Lines of the app server's output, as JSON values, until it ends or the reader stops.
struct Channel {
  // Guards both values and closed; changed is notified when a value arrives and when the output
  // ends.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<json::Value> values;
  bool closed = false;
};

// Runs on its own thread because read may block for longer than hooks is willing to wait. It owns
// `fd` and closes it at the end.
void list_hooks(int fd, std::shared_ptr<Channel> channel) {
  std::string pending;
  std::size_t total = 0;
  char buffer[8192];
  // A line that is UTF-8 but not JSON is skipped and reading goes on; a line that is not UTF-8
  // ends it.
  auto send_line = [&](std::string_view line) {
    if (!text::is_utf8(line))
      return false;
    if (auto value = json::parse(line, json::Repeats::LastWins)) {
      std::lock_guard hold(channel->mutex);
      channel->values.push_back(std::move(*value));
      channel->changed.notify_all();
    }
    return true;
  };
  bool going = true;
  while (going && total < output_limit) {
    // Asking for no more than what is left keeps the total within the limit: after 1,044,480
    // bytes, at most 4,096 more are read.
    ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, output_limit - total));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    total += static_cast<std::size_t>(got);
    pending.append(buffer, static_cast<std::size_t>(got));
    // One read may carry several lines or part of one. After `{}`, a newline and `{`, the first
    // value is sent and the lone brace waits in pending for the next read.
    for (std::size_t nl; going && (nl = pending.find('\n')) != std::string::npos;) {
      going = send_line(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (going && !pending.empty())
    send_line(pending);
  ::close(fd);
  // The flag is set under the mutex so that hooks cannot check it and then sleep through the
  // notification.
  std::lock_guard hold(channel->mutex);
  channel->closed = true;
  channel->changed.notify_all();
}

bool trusted(const json::Value& hook) {
  return hook.contains("trustStatus") && hook["trustStatus"] == "trusted";
}

json::Value member_or_null(const json::Value& hook, std::string_view name) {
  auto it = hook.find(name);
  return it == hook.end() ? json::Value(nullptr) : *it;
}

} // namespace

std::string_view to_text(CodexMcp state) noexcept {
  switch (state) {
  case CodexMcp::Skipped:
    return "skipped (codex not installed)";
  case CodexMcp::Unchanged:
    return "unchanged";
  case CodexMcp::Added:
    return "added";
  case CodexMcp::Failed:
    return "failed";
  }
  return "failed";
}

std::string CodexError::message() const {
  switch (kind_) {
  case Kind::NotInstalled:
    return "codex is not installed on this machine";
  case Kind::CannotStart:
    return fmt::format("cannot start {}", detail_);
  case Kind::TimedOut:
    return "codex app-server did not list its hooks in time";
  case Kind::CannotAsk:
    return fmt::format("cannot ask codex app-server for its hooks: {}", detail_);
  case Kind::Refused:
    return fmt::format("codex app-server refused hooks/list: {}", detail_);
  }
  return {};
}

json::Value Loaded::to_json() const {
  return json::Value{{"skills", skills},
                     {"agents", agents},
                     {"mcpServers", mcp_servers},
                     {"hooks", hooks},
                     {"hooksTrusted", hooks_trusted},
                     {"hooksError", hooks_error ? json::Value(*hooks_error) : json::Value()}};
}

McpEntry our_entry(const Path& program, const home::Home& home) {
  return {render::text_of(program), render::guard::gateway_args(home, engine::Engine::Codex)};
}

// Accepts the command and args either under `transport` or directly in the object, each looked up
// on its own. The command must match character for character, and absent args equal an empty list.
bool is_entry(const json::Value& value, const McpEntry& entry) {
  const json::Value* command = at_pointer(value, "/transport/command");
  if (!command && value.is_object() && value.contains("command"))
    command = &value["command"];
  if (!command || !command->is_string() || command->get_ref<const std::string&>() != entry.command)
    return false;
  const json::Value* args = at_pointer(value, "/transport/args");
  if (!args && value.is_object() && value.contains("args"))
    args = &value["args"];
  std::vector<std::string> words;
  if (args && args->is_array())
    for (const auto& arg : *args)
      if (arg.is_string())
        words.push_back(arg.get<std::string>());
  return words == entry.args;
}

CodexMcp ensure_codex_mcp(const std::optional<Path>& codex, const Path& program,
                          const home::Home& home) {
  if (!codex)
    return CodexMcp::Skipped;
  McpEntry entry = our_entry(program, home);
  // Without an answer nothing is removed first. When another entry holds the name it is removed,
  // and the outcome of that is ignored because the add below decides the result.
  Got got = get(*codex, {});
  if (got.answer) {
    if (is_entry(*got.answer, entry))
      return CodexMcp::Unchanged;
    (void)run(*codex, {"mcp", "remove", std::string(server_name)});
  }
  // The `--` ends codex's own options, so the entry's args are not read as options of `codex mcp
  // add`.
  std::vector<std::string> add = {"mcp", "add", std::string(server_name), "--", entry.command};
  add.insert(add.end(), entry.args.begin(), entry.args.end());
  return run(*codex, add) ? CodexMcp::Added : CodexMcp::Failed;
}

// Removes only on a positive match. A command that did not run, an answer that is not JSON or an
// entry with other args gives Kept, while a `get` that exits with failure is taken to mean there
// is no entry.
McpRemoval remove_our_mcp(const std::optional<Path>& codex, const McpEntry& entry) {
  if (!codex)
    return McpRemoval::Kept;
  Got got = get(*codex, {});
  if (!got.ran)
    return McpRemoval::Kept;
  if (!got.succeeded)
    return McpRemoval::NothingToRemove;
  if (!got.answer || !is_entry(*got.answer, entry))
    return McpRemoval::Kept;
  return run(*codex, {"mcp", "remove", std::string(server_name)}) ? McpRemoval::Removed
                                                                  : McpRemoval::Kept;
}

std::expected<std::vector<json::Value>, CodexError>
hooks(const Path& codex, const places::Places& places, const Path& folder) {
  if (!text::is_utf8(folder.native()))
    return std::unexpected(CodexError(CodexError::Kind::CannotAsk,
                                      "the folder's path is not UTF-8, so it cannot be asked for"));
  auto command = process::command(codex.native());
  // HOME and CODEX_HOME point the server at the same folders as `places`. Its stderr is discarded,
  // since an unread pipe could fill up and block it.
  command.arg("app-server")
      .env("HOME", places.home.native())
      .env("CODEX_HOME", places.codex.native())
      .current_dir(folder)
      .stdin_from(process::Stdio::piped())
      .stdout_to(process::Stdio::piped())
      .stderr_to(process::Stdio::null());
  auto child = command.spawn();
  if (!child)
    return std::unexpected(
        CodexError(CodexError::Kind::CannotStart,
                   fmt::format("{}: {}", render::text_of(codex), child.error().message())));
  // The app server never outlives the question.
  struct Ended {
    // The destructor runs on every return from here on. Killing the child closes its end of the
    // stdout pipe, which normally lets the reader thread see the end and finish; wait then reaps
    // the process.
    process::Child& child;
    ~Ended() {
      (void)child.kill(SIGKILL);
      (void)child.wait();
    }
  } ended{*child};
  if (!child->stdin_pipe() || !child->stdout_pipe())
    return std::unexpected(CodexError(CodexError::Kind::TimedOut));
  // Ownership is shared because the detached thread may still push values after hooks has
  // returned. release hands the descriptor over, so the thread is the one to close it.
  auto channel = std::make_shared<Channel>();
  std::thread(list_hooks, child->stdout_pipe().release(), channel).detach();

  json::Value cwds = json::Value::array({folder.native()});
  // One JSON message per line: initialize with id 1, the initialized notification without an id,
  // then hooks/list with id 2. All three are sent at once, and the loop below skips the answer to
  // id 1.
  std::string requests =
      json::compact(json::Value::parse(
          R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"corvane","title":"Corvane","version":")" CORVANE_VERSION
          R"("}}})")) +
      "\n" + R"({"method":"initialized"})" + "\n" +
      json::compact(
          json::Value{{"id", 2}, {"method", "hooks/list"}, {"params", {{"cwds", cwds}}}}) +
      "\n";
  if (auto asked = owner::write_all(child->stdin_pipe().get(), requests); !asked)
    return std::unexpected(CodexError(CodexError::Kind::CannotAsk, asked.error().message()));

  // Fixed once, so a stream of unrelated messages cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + list_limit;
  std::unique_lock hold(channel->mutex);
  while (true) {
    if (!channel->changed.wait_until(hold, deadline,
                                     [&] { return !channel->values.empty() || channel->closed; }))
      return std::unexpected(CodexError(CodexError::Kind::TimedOut));
    if (channel->values.empty())
      return std::unexpected(CodexError(CodexError::Kind::TimedOut));
    json::Value value = std::move(channel->values.front());
    channel->values.pop_front();
    if (!value.is_object() || !value.contains("id") || value["id"] != 2)
      continue;
    if (value.contains("error"))
      return std::unexpected(CodexError(CodexError::Kind::Refused, json::compact(value["error"])));
    // A missing or oddly shaped list gives an empty result, not an error. Index 0 is the one
    // folder asked about.
    std::vector<json::Value> listed;
    if (const json::Value* list = at_pointer(value, "/result/data/0/hooks");
        list && list->is_array())
      listed.assign(list->begin(), list->end());
    return listed;
  }
}

// With `inner`, each entry is taken as a folder holding that file; without it, the entry is the
// file, so `agents/x.toml` gives `x`. Entries that cannot be read or lack the header are passed
// over, and the names are sorted because a directory has no fixed order.
std::vector<std::string> owned_names(const Path& folder, const std::optional<std::string>& inner,
                                     std::string_view header) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec)
    return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    Path entry = it->path();
    Path file = inner ? entry / *inner : entry;
    auto bytes = manifest::read_file(file);
    if (!bytes || !*bytes || !text::is_utf8(**bytes))
      continue;
    std::string stem = text::lossy_utf8(entry.stem().native());
    if (stem.empty())
      continue;
    if ((**bytes).find(header) != std::string::npos)
      names.push_back(stem);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Loaded loaded(const places::Places& places, const Path& folder) {
  Loaded out;
  auto codex = detect::find(engine::Engine::Codex, places);
  if (!codex) {
    out.hooks_error = CodexError(CodexError::Kind::NotInstalled).message();
    return out;
  }
  Got got = get(*codex, {{"HOME", places.home.native()}, {"CODEX_HOME", places.codex.native()}});
  if (got.answer)
    out.mcp_servers.push_back(json::Value{{"entry", *got.answer}, {"name", server_name}});
  auto listed = hooks(*codex, places, folder);
  if (listed) {
    Path ours = render::guard::codex_hooks_path(places);
    for (const auto& hook : *listed) {
      if (!hook.is_object())
        continue;
      auto source = hook.find("sourcePath");
      bool from_ours = source != hook.end() && source->is_string() &&
                       manifest::same_path(Path(source->get<std::string>()), ours);
      if (from_ours)
        out.hooks.push_back(json::Value{{"enabled", member_or_null(hook, "enabled")},
                                        {"event", member_or_null(hook, "eventName")},
                                        {"key", member_or_null(hook, "key")},
                                        {"trustStatus", member_or_null(hook, "trustStatus")}});
      // A wider test than from_ours: trusted hooks from any file under the Codex folder are
      // collected, not just those in the package's own hooks file.
      bool beneath = source != hook.end() && source->is_string() &&
                     manifest::at_or_beneath(Path(source->get<std::string>()), places.codex);
      auto key = hook.find("key");
      auto hash = hook.find("currentHash");
      if (trusted(hook) && beneath && key != hook.end() && key->is_string() && hash != hook.end() &&
          hash->is_string())
        out.trusted_hooks.emplace_back(key->get<std::string>(), hash->get<std::string>());
    }
    // No hook at all counts as not trusted. Otherwise one untrusted or disabled hook is enough to
    // make it false; a missing `enabled` became null above and does not count as disabled.
    out.hooks_trusted = !out.hooks.empty();
    for (const auto& hook : out.hooks)
      if (hook["trustStatus"] != "trusted" || hook["enabled"] == false)
        out.hooks_trusted = false;
  } else {
    out.hooks_error = listed.error().message();
  }
  out.skills = owned_names(places.agents / "skills", "SKILL.md", render::markdown_header);
  out.agents = owned_names(places.codex / "agents", std::nullopt, render::toml_header);
  return out;
}

} // namespace corvane::package::codex
