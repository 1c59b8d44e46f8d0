/*
 * Finds the engine programs on this machine and asks each for its version and account. `found`
 * only looks for files and runs nothing; `engines` starts from its list and runs the commands side
 * by side through `quiet_in`, which bounds each by time, by output size and by a call-off flag.
 * For Codex, the models and the default model are read from its files as well. A question that
 * fails leaves an empty optional in the record, and the engine stays listed.
 */
#include "detect/detect.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <system_error>
#include <memory>
#include <sstream>

#include <toml++/toml.h>

#include "harness/label_rule.hpp"
#include "owner/owner.hpp"
#include "process/process.hpp"
#include "text/text.hpp"

namespace corvane::detect {

namespace {

// These limits count bytes, not characters, and nothing is cut to fit: a slug of 100 bytes passes,
// one of 101 gives no value.
constexpr std::size_t label_limit = 320;
constexpr std::size_t slug_limit = 100;
constexpr std::size_t display_name_limit = 200;
constexpr std::chrono::milliseconds poll_pause{25};
// How long output is still read after the program exited, for a background process that holds
// its output pipe open.
constexpr std::chrono::milliseconds after_exit{500};

// The text when it is 1 to `limit` bytes once trimmed and shows plainly in a label.
std::optional<std::string> label_within(std::string_view text, std::size_t limit) {
  std::string t(text::trimmed(text));
  if (t.empty() || t.size() > limit || harness::misleads_in_label(t))
    return std::nullopt;
  return t;
}

// The `error_code` overload makes a missing or unreadable path count as no file, where the other
// overload would throw. A symbolic link to a regular file counts as one.
bool is_file(const Path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

} // namespace

// The array is indexed by the enum's number, so its words must keep the order in which `SignIn` is
// declared, and a new kind needs its word here.
std::string_view to_word(SignIn sign_in) noexcept {
  static constexpr std::array<std::string_view, 7> words = {
      "none", "subscription", "token", "api-key", "key-helper", "provider", "other"};
  return words[static_cast<std::size_t>(sign_in)];
}

json::Value EngineModel::to_json() const {
  json::Value v = {{"modelId", model_id}, {"name", name}};
  // An unknown answer leaves the key out, so a reader can tell it from false.
  if (image_input)
    v["imageInput"] = *image_input;
  return v;
}

// Unlike a model's `imageInput`, a value that is not known is written as null here, so every key
// is present.
json::Value Account::to_json() const {
  auto or_null = [](const auto& o) -> json::Value {
    if (!o)
      return nullptr;
    return *o;
  };
  json::Value v = json::Value::object();
  v["signedIn"] = signed_in;
  v["signIn"] = std::string(to_word(sign_in));
  v["email"] = or_null(email);
  v["plan"] = or_null(plan);
  v["folder"] = folder ? json::Value(folder->string()) : json::Value(nullptr);
  if (models) {
    json::Value list = json::Value::array();
    for (const auto& m : *models)
      list.push_back(m.to_json());
    v["models"] = std::move(list);
  } else {
    v["models"] = nullptr;
  }
  v["defaultModel"] = or_null(default_model);
  return v;
}

json::Value EngineInfo::to_json() const {
  json::Value v = json::Value::object();
  v["engine"] = std::string(engine::to_word(engine));
  v["version"] = version ? json::Value(*version) : json::Value(nullptr);
  v["signedIn"] = signed_in;
  v["path"] = path.string();
  return v;
}

// With no default label, a compiler can warn when a new engine has no case. `Corvane` leaves the
// switch and shares the last return.
std::string_view program_name(Engine engine) noexcept {
  switch (engine) {
  case Engine::ClaudeCode:
    return "claude";
  case Engine::Codex:
    return "codex";
  case Engine::Corvane:
    break;
  }
  return "corvane";
}

// Folder order comes before name order: with names a and b, a first folder holding only b wins
// over a second one holding a.
std::optional<Path> in_folders(const std::vector<Path>& folders,
                               const std::vector<std::string>& names) {
  for (const auto& folder : folders) {
    // Relative entries, the empty one included, would depend on the daemon's working folder, so
    // they are passed over.
    if (!folder.is_absolute())
      continue;
    for (const auto& name : names) {
      Path candidate = folder / name;
      if (is_file(candidate))
        return candidate;
    }
  }
  return std::nullopt;
}

// Empty entries are kept: "/a::/b" gives "/a", "" and "/b", and an empty text gives one empty
// path. `in_folders` skips them later.
std::vector<Path> path_folders(std::string_view path) {
  std::vector<Path> folders;
  for (;;) {
    auto colon = path.find(':');
    folders.emplace_back(std::string(path.substr(0, colon)));
    if (colon == std::string_view::npos)
      break;
    path.remove_prefix(colon + 1);
  }
  return folders;
}

std::optional<Path> find(Engine engine, const places::Places& places) {
  // A program named in `places` is final. When it is relative or not a file the engine counts as
  // not found, and PATH is not searched in its stead.
  if (auto named = places.programs.find(engine); named != places.programs.end()) {
    if (named->second.is_absolute() && is_file(named->second))
      return named->second;
    return std::nullopt;
  }
  std::vector<Path> folders;
  if (const char* path = std::getenv("PATH"))
    folders = path_folders(path);
  // This folder comes last, so PATH wins over it, and it is still searched when PATH is unset.
  folders.push_back(places.home / ".local" / "bin");
  return in_folders(folders, {std::string(program_name(engine))});
}

// Returns nothing when the program cannot be started, runs past `limit` or is called off. A
// program that ends with a failure still gives a `Ran`, with its output and `succeeded` false. A
// null `off` means it cannot be called off.
std::optional<Ran> quiet_in(const Path& program, const std::vector<std::string>& arguments,
                            const std::vector<std::pair<std::string, std::string>>& variables,
                            std::chrono::nanoseconds limit, CallOff off) {
  auto command = process::command(program.string());
  for (const auto& [name, value] : variables)
    command.env(name, value);
  command.args(arguments);
  // With no input to read, a program that asks a question sees the end of input and does not wait
  // for an answer.
  command.stdin_from(process::Stdio::null());
  command.stderr_to(process::Stdio::null());
  command.stdout_to(process::Stdio::piped());
  auto started = command.spawn();
  if (!started)
    return std::nullopt;
  process::Child child = std::move(*started);
  if (!child.stdout_pipe().valid()) {
    (void)child.kill(SIGKILL);
    (void)child.wait();
    return std::nullopt;
  }

  // The output is read on this thread while it watches for the exit, which a pidfd announces
  // (polled every `poll_pause` on a kernel without one). Once the program has exited, what it
  // wrote is in the pipe already; a background process that kept the pipe open gets
  // `after_exit` more to end it, and then the output read by then is the answer.
  process::Fd out(child.stdout_pipe().release());
  process::Fd exit_fd;
  if (auto pid = child.id())
    exit_fd = process::Fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  std::string text;
  std::array<char, 8192> buffer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<process::ExitStatus> status;
  std::chrono::steady_clock::time_point read_until;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!status) {
      auto exited = child.try_wait();
      const bool called_off = off != nullptr && off->load();
      // The outer value is missing when the wait itself failed, the inner one while the program
      // still runs. The exit is checked before the deadline, so a program found ended at the last
      // moment still counts. Killing is followed by a wait, which leaves no zombie.
      if (!exited || (!*exited && (now >= deadline || called_off))) {
        (void)child.kill(SIGKILL);
        (void)child.wait();
        return std::nullopt;
      }
      if (*exited) {
        status = **exited;
        // Set once, as `status` is: a program that exits at 2.0 s is read until 2.5 s at the
        // latest, even when `limit` ends in between.
        read_until = now + after_exit;
      }
    }
    // Both halves are needed: a program may close its output and run on, and its exit code is
    // still wanted.
    if (status && (!out.valid() || now >= read_until))
      break;
    // Rounded up, because 0.4 ms left would otherwise become a pause of 0 and the loop would spin
    // until the time had passed.
    auto pause =
        std::chrono::ceil<std::chrono::milliseconds>((status ? read_until : deadline) - now);
    if (!status && !exit_fd.valid())
      pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(poll_pause));
    // Setting the flag wakes no descriptor, so the pause is capped to bound how late a call-off is
    // noticed.
    if (!status && off != nullptr)
      pause = std::min(pause, std::chrono::milliseconds(call_off_pause));
    std::array<pollfd, 2> watched{};
    nfds_t count = 0;
    // The output goes in first, so `watched[0]` is the pipe whenever `out` is valid; the test
    // after the poll relies on that. With nothing to watch, the poll is a plain sleep.
    if (out.valid())
      watched[count++] = pollfd{out.get(), POLLIN, 0};
    if (!status && exit_fd.valid())
      watched[count++] = pollfd{exit_fd.get(), POLLIN, 0};
    int ready = ::poll(watched.data(), count, static_cast<int>(std::max<long>(pause.count(), 0)));
    if (ready < 0 && errno != EINTR)
      out.reset(); // a read error keeps what was read
    if (ready <= 0 || !out.valid() || watched[0].revents == 0)
      continue;
    // `out` is closed as soon as the text reaches `output_limit`, so the subtraction cannot wrap
    // here and the size asked for is not 0, which would look like the end of the output.
    ssize_t n =
        ::read(out.get(), buffer.data(), std::min(buffer.size(), output_limit - text.size()));
    if (n > 0)
      text.append(buffer.data(), static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN) || text.size() >= output_limit)
      out.reset();
  }
  // One malformed byte drops the whole output, but the exit code is still reported.
  if (!text::is_utf8(text))
    text.clear();
  return Ran{status->code() == 0, std::string(text::trimmed(text))};
}

// The exit code is not looked at, only the words printed. Codex's version is taken from the last
// word, the other's from the first: "codex-cli 1.2.3" and "1.2.3 (Claude Code)" both give "1.2.3".
std::optional<std::string> version(Engine engine, const Path& program, CallOff off) {
  auto ran = quiet_in(program, {"--version"}, {}, detection_limit, off);
  if (!ran)
    return std::nullopt;
  std::vector<std::string> words;
  std::istringstream in(ran->output);
  for (std::string word; in >> word;)
    words.push_back(word);
  if (words.empty())
    return std::nullopt;
  std::string word = engine == Engine::Codex ? words.back() : words.front();
  if (harness::misleads_in_label(word))
    return std::nullopt;
  return word;
}

// A value that is no object, such as the null `account` starts from, gives nothing, as do a
// missing member, one that is no string and a text over the limit.
std::optional<std::string> field_within(const json::Value& value, std::string_view member,
                                        std::size_t limit) {
  if (!value.is_object())
    return std::nullopt;
  auto it = value.find(member);
  if (it == value.end() || !it->is_string())
    return std::nullopt;
  return label_within(it->get_ref<const std::string&>(), limit);
}

// Runs the engine's own status command, pointed at `folder` when one is given. Only Claude Code's
// answer is parsed; for Codex `said` stays null, so the exit code alone decides and the email,
// plan and folder stay empty.
std::optional<Account> account(Engine engine, const Path& program,
                               const std::optional<Path>& folder, CallOff off) {
  if (engine == Engine::Corvane)
    return std::nullopt;
  const bool claude = engine == Engine::ClaudeCode;
  std::vector<std::pair<std::string, std::string>> variables;
  if (folder)
    variables.emplace_back(claude ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME", folder->string());
  auto ran =
      quiet_in(program, {claude ? "auth" : "login", "status"}, variables, detection_limit, off);
  if (!ran)
    return std::nullopt;
  json::Value said = nullptr;
  if (claude) {
    auto parsed = json::parse(ran->output);
    if (parsed)
      said = std::move(*parsed);
  }

  static constexpr std::array<std::pair<std::string_view, SignIn>, 6> methods = {{
      {"none", SignIn::None},
      {"claude.ai", SignIn::Subscription},
      {"oauth_token", SignIn::Token},
      {"api_key", SignIn::ApiKey},
      {"api_key_helper", SignIn::KeyHelper},
      {"third_party", SignIn::Provider},
  }};
  // Left empty both when no method was named and when the word is not in the table, so a new word
  // is treated as other and not as signed out.
  std::optional<SignIn> known;
  if (said.is_object()) {
    auto method = said.find("authMethod");
    if (method != said.end() && method->is_string())
      for (const auto& [word, kind] : methods)
        if (*method == word)
          known = kind;
  }
  // True unless the answer says otherwise, so without the flag the exit code decides.
  bool logged_in = true;
  if (said.is_object()) {
    auto flag = said.find("loggedIn");
    if (flag != said.end() && flag->is_boolean())
      logged_in = flag->get<bool>();
  }

  Account found;
  // The method "claude.ai" with a failed exit gives Subscription, not signed in; an unknown word
  // with exit code 0 gives Other; an unknown word with a failed exit leaves the account's
  // defaults.
  if (known == SignIn::None) {
    found.sign_in = SignIn::None;
  } else if (known) {
    found.sign_in = *known;
    found.signed_in = ran->succeeded && logged_in;
  } else if (ran->succeeded) {
    found.sign_in = SignIn::Other;
    found.signed_in = logged_in;
  }
  found.email = field_within(said, "email", label_limit);
  found.plan = field_within(said, "subscriptionType", label_limit);
  if (auto dir = field_within(said, "configDirectory", label_limit))
    found.folder = Path(*dir);
  return found;
}

std::optional<std::string> text_within(const Path& path, std::size_t limit) {
  // Detection starts programs on other threads at the same time, and close-on-exec keeps them from
  // inheriting this file.
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return std::nullopt;
  auto text = owner::read_whole(fd.get(), limit);
  if (!text)
    return std::nullopt;
  // What lies past the limit is not read.
  text->resize(std::min(text->size(), limit));
  if (!text::is_utf8(*text))
    return std::nullopt;
  return std::move(*text);
}

// Keeps the cache's order and skips entries it cannot use, so one bad entry does not cost the
// rest.
std::optional<std::vector<EngineModel>> models_of(std::string_view cache_text) {
  auto parsed = json::parse(cache_text);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  auto list = parsed->find("models");
  if (list == parsed->end() || !list->is_array())
    return std::nullopt;
  std::vector<EngineModel> models;
  for (const auto& entry : *list) {
    // The cap counts models kept, not entries seen, so skipped entries use up no room.
    if (models.size() >= models_max)
      break;
    if (!entry.is_object())
      continue;
    auto visibility = entry.find("visibility");
    if (visibility == entry.end() || *visibility != "list")
      continue;
    auto slug = field_within(entry, "slug", slug_limit);
    // The first entry with a slug wins, and later ones with the same slug are dropped.
    if (!slug || std::ranges::any_of(models, [&](const auto& m) { return m.model_id == *slug; }))
      continue;
    EngineModel model{*slug,
                      field_within(entry, "display_name", display_name_limit).value_or(*slug),
                      std::nullopt};
    // Without a list the answer stays unknown; a list that lacks "image" makes it false.
    auto modalities = entry.find("input_modalities");
    if (modalities != entry.end() && modalities->is_array())
      model.image_input =
          std::ranges::any_of(*modalities, [](const json::Value& m) { return m == "image"; });
    models.push_back(std::move(model));
  }
  // An empty result becomes none, which the account's JSON shows as null and not as an empty list.
  if (models.empty())
    return std::nullopt;
  return models;
}

// `texts` come strongest first, and a text that does not parse is skipped. The profile's name and
// its model may come from different texts: if the first names profile p and the second gives p the
// model m1, m1 wins even over a plain `model` in the first. Plain models count only when the
// profile gives none.
std::optional<std::string> codex_default_model_of(const std::vector<std::string>& texts) {
  std::vector<toml::table> tables;
  for (const auto& text : texts) {
    try {
      tables.push_back(toml::parse(text));
    } catch (const toml::parse_error&) {
    }
  }
  std::optional<std::string> profile;
  for (const auto& table : tables)
    if (auto named = table["profile"].value<std::string>()) {
      profile = *named;
      break;
    }
  std::optional<std::string> chosen;
  if (profile)
    for (const auto& table : tables)
      if (auto model = table["profiles"][*profile]["model"].value<std::string>()) {
        chosen = *model;
        break;
      }
  if (!chosen)
    for (const auto& table : tables)
      if (auto model = table["model"].value<std::string>()) {
        chosen = *model;
        break;
      }
  if (!chosen)
    return std::nullopt;
  // The check comes after the choice, so a name that is too long gives no model; the next text is
  // not tried.
  return label_within(*chosen, slug_limit);
}

// This order is the precedence: the managed file, then the user's own, then the system-wide one. A
// file that cannot be read is left out.
std::optional<std::string> default_model(const places::Places& places) {
  std::vector<std::string> texts;
  for (const Path& path : {Path("/etc/codex/managed_config.toml"), places.codex / "config.toml",
                           Path("/etc/codex/config.toml")})
    if (auto text = text_within(path, config_limit))
      texts.push_back(std::move(*text));
  return codex_default_model_of(texts);
}

namespace {

// `work` on a thread of its own, or run when waited for where no thread can be started.
template <class F> auto beside(F work) {
  try {
    // `work` is copied here, because the fallback still needs it when no thread starts.
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

} // namespace

// Engines without a program are left out, and the order is fixed. Version and account stay empty,
// as nothing is run.
std::vector<EngineInfo> found(const places::Places& places) {
  std::vector<EngineInfo> programs;
  for (Engine engine : {Engine::ClaudeCode, Engine::Codex}) {
    auto program = find(engine, places);
    if (!program)
      continue;
    EngineInfo info;
    info.engine = engine;
    info.path = *program;
    programs.push_back(std::move(info));
  }
  return programs;
}

std::vector<EngineInfo> engines(const places::Places& places, CallOff off) {
  auto infos = found(places);
  // Every engine's version and account side by side, each command within its own limit: the
  // detection takes as long as its slowest command, not as long as all of them.
  std::vector<std::future<std::optional<std::string>>> versions;
  // Both lists of futures are declared after `infos` and so destroyed before it. A future from
  // `std::async` waits for its thread on destruction, so no thread outlives the entries it refers
  // to, even when an exception leaves this function.
  std::vector<std::future<std::optional<Account>>> accounts;
  // The jobs hold references into `infos`, so it must not grow or move while they run.
  for (const auto& info : infos) {
    versions.push_back(beside([&info, off] { return version(info.engine, info.path, off); }));
    accounts.push_back(beside([&info, &places, off] {
      auto account_of = account(info.engine, info.path, std::nullopt, off);
      // Codex's files are read only when its status command gave an account, as there is no record
      // to put them in otherwise.
      if (info.engine == Engine::Codex && account_of) {
        if (auto cache = text_within(places.codex / "models_cache.json", models_cache_limit))
          account_of->models = models_of(*cache);
        account_of->default_model = default_model(places);
      }
      return account_of;
    }));
  }
  // The jobs read only `engine` and `path`, so filling in the other fields while some still run is
  // no race. A deferred job runs inside `get`, on this thread.
  for (std::size_t i = 0; i < infos.size(); ++i) {
    infos[i].version = versions[i].get();
    infos[i].account = accounts[i].get();
    // An engine whose account could not be read counts as not signed in.
    infos[i].signed_in = infos[i].account && infos[i].account->signed_in;
  }
  return infos;
}

} // namespace corvane::detect
