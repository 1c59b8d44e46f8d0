#include "run/codex/line.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "guard/laws/account.hpp"
#include "owner/owner.hpp"
#include "package/codex.hpp"
#include "sandbox/policy/plan.hpp"
#include "text/text.hpp"
#include "trust/layer.hpp"

namespace corvane::run::codex {

namespace {

std::string path_text(const Path& path) {
  return text::lossy_utf8(path.native());
}

// Whether `path` has a parent folder that exists: only then can Codex hold a rule for it.
bool denial_holds(const Path& path) {
  if (!path.has_parent_path() || path.parent_path() == path)
    return false;
  std::error_code error;
  return std::filesystem::is_directory(path.parent_path(), error);
}

} // namespace

std::string toml_string(std::string_view text) {
  std::string written = "\"";
  for (std::size_t at = 0; at < text.size(); ++at) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '"') {
      written += "\\\"";
    } else if (byte == '\\') {
      written += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      written += fmt::format("\\u{:04X}", byte);
    } else if (byte == 0xC2 && at + 1 < text.size() &&
               static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      // U+0080 to U+009F, written in UTF-8 as C2 80 to C2 9F.
      written += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[at + 1]));
      ++at;
    } else {
      written += text[at];
    }
  }
  written += '"';
  return written;
}

std::vector<std::string> inner_box(const std::vector<Path>& denied) {
  std::string entries;
  for (const auto& path : denied) {
    if (!denial_holds(path))
      continue;
    if (!entries.empty())
      entries += ',';
    entries += toml_string(path_text(path)) + "=\"deny\"";
  }
  const std::string name = toml_string(profile);
  // `-c` splits its key at every dot and does not read TOML quotes in it: a quoted profile
  // name there would name a profile whose name holds the quotes, so the key stays bare.
  return {
      "approval_policy=\"never\"",
      "default_permissions=" + name,
      fmt::format("permissions.{}={{extends=\":workspace\",filesystem={{{}}}}}", profile, entries),
  };
}

std::string state(const sandbox::session::SessionHome& session) {
  return "sqlite_home=" + toml_string(path_text(session.own / "state"));
}

std::optional<std::string> hooks_state(const places::Places& places,
                                       const sandbox::session::SessionHome& session,
                                       const TrustedHooks& trusted) {
  const std::string prefix = path_text(places.codex);
  const std::string replacement = path_text(session.home);
  std::string pairs;
  for (const auto& [key, hash] : trusted) {
    if (!key.starts_with(prefix))
      continue;
    if (!pairs.empty())
      pairs += ',';
    pairs += fmt::format("{}={{trusted_hash={}}}",
                         toml_string(replacement + key.substr(prefix.size())), toml_string(hash));
  }
  if (pairs.empty())
    return std::nullopt;
  return "hooks.state={" + pairs + "}";
}

std::vector<std::string> driven(const places::Places& places, const home::Home& home,
                                const sandbox::session::SessionHome& session,
                                const TrustedHooks& trusted) {
  auto denied = sandbox::policy::unreachable(places, home);
  denied.push_back(Path(home.runner_lock()).replace_extension("sock"));
  auto overrides = inner_box(denied);
  overrides.push_back(state(session));
  if (auto carried = hooks_state(places, session, trusted))
    overrides.push_back(std::move(*carried));
  return overrides;
}

std::optional<std::string> web_search(const std::vector<cloud::protocol::RunTool>& tools,
                                      const harness::Harness& harness) {
  constexpr std::string_view disabled = "web_search=\"disabled\"";
  // The tools as a map: a later entry of one name stands for it.
  std::optional<harness::Permission> asked;
  for (const auto& tool : tools)
    if (tool.name == "web_search")
      asked = tool.permission;
  if (asked && *asked != harness::Permission::On)
    return std::string(disabled);
  if (guard::laws::laws_watch(harness, engine::ToolKind::Fetch))
    return std::string(disabled);
  return std::nullopt;
}

std::optional<std::string> developer_instructions_in(const Path& file) {
  auto read = owner::read_path(file, owner::unbounded);
  if (!read)
    return std::nullopt;
  std::string content = std::move(*read);
  if (!text::is_utf8(content))
    return std::nullopt;
  try {
    auto table = toml::parse(content, file.string());
    if (auto value = table["developer_instructions"].value<std::string>())
      return *value;
  } catch (const toml::parse_error&) {
  }
  return std::nullopt;
}

std::optional<std::string> their_instructions(const places::Places& places, const Path& folder) {
  std::vector<Path> files;
  if (auto layers = trust::layer::around(folder, places))
    for (const auto& layer : *layers)
      files.push_back(layer.folder / "config.toml");
  files.push_back(places.codex / "config.toml");
  files.push_back("/etc/codex/config.toml");
  for (const auto& file : files) {
    auto found = developer_instructions_in(file);
    if (!found)
      continue;
    if (text::trimmed(*found).empty())
      return std::nullopt;
    return found;
  }
  return std::nullopt;
}

namespace {

// The most of a configuration file read for its servers.
constexpr std::size_t config_limit = 8 * 1024 * 1024;

// A server name `-c` can address: it splits its key at every dot and reads no TOML quotes there,
// so only a bare key's letters stand for themselves.
bool addressable(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

} // namespace

std::expected<std::vector<std::string>, std::string> servers_off(const places::Places& places,
                                                                 const Path& folder) {
  // The files Codex may take MCP servers from, those it always reads first.
  std::vector<Path> files{"/etc/codex/managed_config.toml", "/etc/codex/config.toml",
                          places.codex / "config.toml"};
  auto layers = trust::layer::around(folder, places);
  if (!layers)
    return std::unexpected(layers.error().message());
  for (const auto& layer : *layers)
    files.push_back(layer.folder / "config.toml");

  // Each server by its transport, as the first file giving one names it. Codex merges an
  // override into the server's table: repeating the transport keeps the table whole where Codex
  // loaded it, and makes a whole one, turned off, where it did not (a project it does not
  // trust), instead of a table without a transport, which Codex refuses to start on.
  std::vector<std::pair<std::string, std::string>> servers;
  for (const auto& file : files) {
    // Never waiting on a pipe put in a file's place, and never reading one past the bound.
    auto read = owner::read_path(file, config_limit, O_NONBLOCK);
    if (!read) {
      if (read.error().is_not_found())
        continue;
      return std::unexpected(fmt::format("the Codex configuration {} could not be read ({}), so "
                                         "its MCP servers cannot be turned off for the turn",
                                         path_text(file), read.error().message()));
    }
    if (read->size() > config_limit)
      return std::unexpected(fmt::format("the Codex configuration {} is larger than {} bytes, so "
                                         "its MCP servers cannot be turned off for the turn",
                                         path_text(file), config_limit));
    const auto invalid = [&](std::string_view why) {
      return std::unexpected(fmt::format("the Codex configuration {} is not valid TOML ({}), so "
                                         "its MCP servers cannot be turned off for the turn",
                                         path_text(file), why));
    };
    if (!text::is_utf8(*read))
      return invalid("it is not UTF-8");
    toml::table table;
    try {
      table = toml::parse(*read, file.string());
    } catch (const toml::parse_error& error) {
      return invalid(error.description());
    }
    const auto* listed = table["mcp_servers"].as_table();
    if (listed == nullptr)
      continue;
    for (const auto& [key, entry] : *listed) {
      const std::string name(key.str());
      if (name == package::codex::server_name)
        continue;
      if (!addressable(name))
        return std::unexpected(fmt::format(
            "the Codex MCP server {} in {} cannot be turned off on Codex's command line, and a "
            "driven turn starts no server but Corvane's: name it with letters, digits, \"-\" "
            "and \"_\" only",
            toml_string(name), path_text(file)));
      if (std::ranges::any_of(servers, [&](const auto& known) { return known.first == name; }))
        continue;
      const auto* server = entry.as_table();
      if (server == nullptr)
        continue;
      if (auto command = (*server)["command"].value<std::string>())
        servers.emplace_back(name, "command=" + toml_string(*command));
      else if (auto url = (*server)["url"].value<std::string>())
        servers.emplace_back(name, "url=" + toml_string(*url));
      // A table without a transport here takes it from another file, or starts nothing.
    }
  }
  std::vector<std::string> overrides;
  for (const auto& [name, transport] : servers)
    overrides.push_back(fmt::format("mcp_servers.{}={{{},enabled=false}}", name, transport));
  return overrides;
}

std::string gateway_reach() {
  return fmt::format(R"(mcp_servers.{}.env_vars=["XDG_RUNTIME_DIR"])", package::codex::server_name);
}

std::optional<std::string> developer_instructions(const std::optional<std::string>& theirs,
                                                  const std::optional<std::string>& ordered) {
  if (!ordered)
    return std::nullopt;
  std::string joined = theirs ? *theirs + "\n\n" + *ordered : *ordered;
  return "developer_instructions=" + toml_string(joined);
}

std::vector<std::string> args(const cloud::protocol::RunOrder& order,
                              const Continuation& continuation,
                              const std::vector<std::string>& overrides,
                              const std::vector<images::Image>& kept) {
  std::vector<std::string> words{"exec",           "--json",   "--skip-git-repo-check",
                                 "--ignore-rules", "--enable", "hooks"};
  for (const auto& item : overrides) {
    words.emplace_back("-c");
    words.push_back(item);
  }
  words.emplace_back("-C");
  words.push_back(order.folder.string());
  if (order.model) {
    words.emplace_back("-m");
    words.push_back(*order.model);
  }
  if (continuation.kind == Continuation::Kind::Resume) {
    words.emplace_back("resume");
    words.push_back(continuation.native);
  } else if (continuation.kind == Continuation::Kind::Fork) {
    words.emplace_back("fork");
    words.push_back(continuation.native);
  }
  for (const auto& image : kept)
    words.push_back("--image=" + image.path.string());
  words.emplace_back("--");
  words.push_back(order.prompt);
  return words;
}

std::expected<sandbox::Variables, command::CommandError>
handed(const places::Places& places, const home::Home& home, const command::HookProgram& program,
       const sandbox::session::SessionHome& session) {
  std::optional<std::string> inherited;
  if (const char* value = std::getenv("PATH"))
    inherited = value;
  auto path = program.first_on(inherited);
  if (!path)
    return std::unexpected(path.error());
  return sandbox::Variables{
      {"HOME", places.home.string()},
      {"CODEX_HOME", session.home.string()},
      {"CORVANE_HOME", home.path().string()},
      {"PATH", std::move(*path)},
  };
}

} // namespace corvane::run::codex
