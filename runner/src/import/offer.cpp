/*
 * Turns the skills and agents of one configuration folder, and the MCP servers of a separate state
 * file, into items an answer can carry. offer() admits the folder, then has Reader list and read
 * the entries; an entry ends as a mapped item, as an Unmapping with a reason, or as an empty
 * optional that leaves no trace. Skills come first, then agents, then servers, and budgeted() cuts
 * that list from its end, so the order decides what is left out. An overlong part refuses its
 * whole item; nothing is shortened to fit.
 */
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "home/home.hpp"
#include "import/import.hpp"
#include "redact/names.hpp"
#include "redact/shapes.hpp"
#include "text/text.hpp"

namespace corvane::import {

namespace {

constexpr std::size_t name_limit = 200;
constexpr std::size_t description_limit = 1'024;
constexpr std::size_t hint_limit = 500;
constexpr std::size_t body_limit = 64'000;
constexpr std::size_t word_limit = 500; // a model, a tool, a command or an argument
constexpr std::size_t tools_limit = 32;
constexpr std::size_t listed_limit = 32; // arguments, variables, headers
constexpr std::size_t url_limit = 2'048;
constexpr std::size_t field_name_limit = 128;

// Counts UTF-16 units, not bytes: an emoji beyond the 16-bit range uses two of the 200 a name may
// have, an accented Latin letter one.
bool longer(std::string_view text, std::size_t limit) {
  return text::utf16_length(text) > limit;
}

Found unmapped(std::string path, std::string name, Unmapped reason) {
  return Found{Unmapping{std::move(path), std::move(name), reason}};
}

// Every failure but TooLarge becomes Unreadable, so a missing file, a refusal by the guard's rules
// and bytes that are not UTF-8 look the same in the answer.
Unmapped reason_of(Failed failed) {
  return failed == Failed::TooLarge ? Unmapped::TooLarge : Unmapped::Unreadable;
}

// The file's name up to its last ".", or empty when it is not UTF-8.
std::string stem_of(const Path& path) {
  const std::string stem = path.stem().native();
  return text::is_utf8(stem) ? shown(stem) : std::string();
}

// stat follows links, so a link to a folder counts as one; whether its target lies under the root
// is left to Reader::read.
bool is_folder(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A skill or agent file read up to its description and body, which both mappings check alike.
struct Described {
  std::string place;
  Definition definition;
  std::string name;
  std::string description;
};

// The file described, or the item that says why not (none when the file has no place).
std::variant<std::optional<Found>, Described> described(const Reader& reader, const Path& file,
                                                        const std::string& fallback) {
  auto place = place_of(file);
  if (!place)
    return std::nullopt;
  // With the root as boundary, a file that links to somewhere outside it comes back Unreadable.
  // definition_cap bounds the file's bytes, while body_limit later bounds the body in UTF-16
  // units.
  auto text = reader.read(file, reader.root, definition_cap);
  if (auto* failed = std::get_if<Failed>(&text))
    return unmapped(*place, fallback, reason_of(*failed));
  auto definition = definition_of(std::get<std::string>(text));
  if (!definition)
    return unmapped(*place, fallback, Unmapped::NoDescription);
  std::string name = definition->named(fallback);
  auto description = definition->line("description");
  if (!description)
    return unmapped(*place, shown(name), Unmapped::NoDescription);
  if (definition->body.empty())
    return unmapped(*place, shown(name), Unmapped::Empty);
  return Described{std::move(*place), std::move(*definition), std::move(name),
                   std::move(*description)};
}

std::optional<Found> skill_of(const Reader& reader, const Path& folder) {
  auto read = described(reader, folder / "SKILL.md", stem_of(folder));
  if (auto* done = std::get_if<std::optional<Found>>(&read))
    return std::move(*done);
  // These names are references into `read`, so the moves below empty it; the refusal must stay
  // ahead of them because it still needs the name.
  auto& [place, definition, name, description] = std::get<Described>(read);
  auto hint = definition.line("argument-hint");
  if (longer(name, name_limit) || longer(description, description_limit) ||
      (hint && longer(*hint, hint_limit)) || longer(definition.body, body_limit))
    return unmapped(place, shown(name), Unmapped::TooLarge);
  return Found{Skill{place, std::move(name), std::move(description), std::move(hint),
                     std::move(definition.body)}};
}

std::optional<Found> agent_of(const Reader& reader, const Path& file) {
  auto read = described(reader, file, stem_of(file));
  if (auto* done = std::get_if<std::optional<Found>>(&read))
    return std::move(*done);
  auto& [place, definition, name, description] = std::get<Described>(read);
  auto model = definition.line("model");
  auto tools = definition.list("tools");
  bool too_large = longer(name, name_limit) || longer(description, description_limit) ||
                   longer(definition.body, body_limit) || (model && longer(*model, word_limit));
  if (tools)
    too_large = too_large || tools->size() > tools_limit ||
                std::any_of(tools->begin(), tools->end(),
                            [](const std::string& tool) { return longer(tool, word_limit); });
  if (too_large)
    return unmapped(place, shown(name), Unmapped::TooLarge);
  return Found{AgentDefinition{place, std::move(name), std::move(description),
                               std::move(definition.body), std::move(model), std::move(tools)}};
}

// The characters HTTP allows in a token, which header names are made of; a space, a colon or a
// non-ASCII byte fails.
bool is_token_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
  return !name.empty() && name.size() <= field_name_limit &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return is_token_character(static_cast<unsigned char>(c)); });
}

bool is_variable_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  return !name.empty() && name.size() <= field_name_limit && letter(name.front()) &&
         std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The member names of an object member; none for a missing or null member, and an unreadable
// item's reason for anything else or a name that fails `good`.
template <class Good>
std::variant<std::vector<std::string>, Unmapped> names_of(const json::Value& definition,
                                                          std::string_view member, Good good) {
  std::vector<std::string> names;
  auto found = definition.find(member);
  if (found == definition.end() || found->is_null())
    return names;
  if (!found->is_object())
    return Unmapped::Unreadable;
  // Only the names are kept. The values, where credentials usually sit, are not copied into the
  // item, and a single bad name refuses the whole member so that no name goes missing unnoticed.
  for (const auto& [name, ignored] : found->items()) {
    if (!good(name))
      return Unmapped::Unreadable;
    names.push_back(name);
  }
  return names;
}

// Accepts an https address made of a host, an optional port and a path. After the scheme,
// "host:8443/mcp" has the authority "host:8443"; a query or a fragment refuses the address
// wherever it starts.
bool acceptable_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme))
    return false;
  const std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || rest.find_first_of("?#") != std::string_view::npos)
    return false;
  // The brackets admit an IPv6 literal. "@" is not in the set, so a user name or password ahead of
  // the host is refused.
  for (char c : authority)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("-.:[]").find(c) != std::string_view::npos))
      return false;
  // Goes by whole characters, since white space outside ASCII takes several bytes, and covers the
  // path that the loop above left out.
  for (std::size_t at = 0; at < rest.size();) {
    const auto scalar = text::decode_at(rest, at);
    if (text::is_white_space(scalar.point) || text::is_unspeakable(scalar.point))
      return false;
    at += scalar.length;
  }
  return true;
}

std::variant<Server, Unmapped> http_of(const json::Value& definition, const std::string& url) {
  auto headers = names_of(definition, "headers", is_header_name);
  if (auto* reason = std::get_if<Unmapped>(&headers))
    return *reason;
  auto& names = std::get<std::vector<std::string>>(headers);
  // Too many headers outranks a bad address, here for an empty one and below for a malformed one,
  // so the reason does not depend on what is wrong with the address.
  if (url.empty())
    return names.size() > listed_limit ? Unmapped::TooLarge : Unmapped::Address;
  if (longer(url, url_limit) || names.size() > listed_limit)
    return Unmapped::TooLarge;
  if (!acceptable_url(url))
    return Unmapped::Address;
  // The link's redactor would mangle a key in the address, and the cloud import a broken server.
  if (redact::carries_a_secret(url))
    return Unmapped::Secret;
  return Server{Http{url, std::move(names)}};
}

// Decides in three steps whether one argument may hold a credential: a known scheme word followed
// by more text, then the redactor's own test on the whole argument, then the setting's name. For
// "--api-key=abc" the dashes go and the text stops at "=", which leaves the key "api-key".
bool looks_secret(std::string_view argument, const redact::names::CredentialNames* names) {
  std::string_view key = argument;
  while (key.starts_with('-'))
    key.remove_prefix(1);
  key = key.substr(0, key.find_first_of("=:"));
  if (names) {
    const std::string_view words = text::trimmed_white_space(argument);
    std::size_t first_end = 0;
    while (first_end < words.size()) {
      const auto scalar = text::decode_at(words, first_end);
      if (text::is_white_space(scalar.point))
        break;
      first_end += scalar.length;
    }
    // Needs text after the first word: in "Bearer abc" the word ends at 6 of 10 and is looked up,
    // while "Bearer" alone ends at 6 of 6 and is not.
    if (first_end < words.size() && names->is_scheme(words.substr(0, first_end)))
      return true;
  }
  if (redact::carries_a_secret(argument, names))
    return true;
  // Without the name list no setting can be told harmless, so each option or assignment counts as
  // secret, "-v" and "port=80" included. With it, an option is judged by its name even when its
  // value is the next argument. A plain word such as "server.js" falls through to false.
  if (argument.starts_with('-') || argument.find_first_of("=:") != std::string_view::npos)
    return !names || names->is_setting_secret(key);
  return false;
}

std::variant<Server, Unmapped> stdio_of(const json::Value& definition) {
  auto command = definition.find("command");
  if (command == definition.end() || !command->is_string())
    return Unmapped::Transport;
  std::vector<std::string> args;
  if (auto found = definition.find("args"); found != definition.end() && !found->is_null()) {
    if (!found->is_array())
      return Unmapped::Unreadable;
    for (const auto& arg : *found) {
      // One argument that is not a string refuses the server; skipping or converting it would
      // offer a command line that differs from the configured one.
      if (!arg.is_string())
        return Unmapped::Unreadable;
      args.push_back(arg.get<std::string>());
    }
  }
  auto env = names_of(definition, "env", is_variable_name);
  if (auto* reason = std::get_if<Unmapped>(&env))
    return *reason;
  auto& variables = std::get<std::vector<std::string>>(env);
  const auto& spelled = command->get_ref<const std::string&>();
  if (text::trimmed_white_space(spelled).empty() || longer(spelled, word_limit))
    return Unmapped::TooLarge;
  if (args.size() > listed_limit || variables.size() > listed_limit ||
      std::any_of(args.begin(), args.end(),
                  [](const std::string& arg) { return arg.empty() || longer(arg, word_limit); }))
    return Unmapped::TooLarge;
  const auto* names = redact::names::names();
  if (redact::carries_a_secret(spelled, names))
    return Unmapped::Secret;
  for (const auto& arg : args)
    if (looks_secret(arg, names))
      return Unmapped::Secret;
  return Server{Stdio{spelled, std::move(args), std::move(variables)}};
}

} // namespace

std::string_view text_of(Unmapped reason) noexcept {
  switch (reason) {
  case Unmapped::Unreadable:
    return "unreadable";
  case Unmapped::TooLarge:
    return "too-large";
  case Unmapped::NoDescription:
    return "no-description";
  case Unmapped::Empty:
    return "empty";
  case Unmapped::Address:
    return "address";
  case Unmapped::Transport:
    return "transport";
  case Unmapped::Secret:
    return "secret";
  }
  return "unreadable";
}

// Writes one object per item, led by "kind". The ordered JSON type keeps members in the order they
// are assigned, so moving a line here changes the answer's bytes. budgeted() measures this same
// output.
json::Ordered Found::to_json() const {
  auto nullable = [](const auto& value) -> json::Ordered {
    if (!value)
      return nullptr;
    return *value;
  };
  json::Ordered out = json::Ordered::object();
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, Skill>) {
          out["kind"] = "skill";
          out["path"] = item.path;
          out["name"] = item.name;
          out["description"] = item.description;
          out["args"] = nullable(item.args);
          out["body"] = item.body;
        } else if constexpr (std::is_same_v<T, AgentDefinition>) {
          out["kind"] = "agent-definition";
          out["path"] = item.path;
          out["name"] = item.name;
          out["description"] = item.description;
          out["instructions"] = item.instructions;
          out["model"] = nullable(item.model);
          out["tools"] = nullable(item.tools);
        } else if constexpr (std::is_same_v<T, McpServer>) {
          out["kind"] = "mcp-server";
          out["path"] = item.path;
          out["name"] = item.name;
          out["folder"] = item.folder;
          json::Ordered server = json::Ordered::object();
          if (const auto* stdio = std::get_if<Stdio>(&item.server)) {
            server["transport"] = "stdio";
            server["command"] = stdio->command;
            server["args"] = stdio->args;
            server["env"] = stdio->env;
          } else {
            // Whatever is not Stdio is taken to be Http; a further transport would make std::get
            // throw here until it has its own branch.
            const auto& http = std::get<Http>(item.server);
            server["transport"] = "http";
            server["url"] = http.url;
            server["headers"] = http.headers;
          }
          out["server"] = std::move(server);
        } else {
          out["kind"] = "unmapped";
          out["path"] = item.path;
          out["name"] = item.name;
          out["reason"] = text_of(item.reason);
        }
      },
      item);
  return out;
}

// Keeps the longest run from the front that fits both limits. The first item that does not fit
// ends the run, so smaller ones after it are left too: if the sixth of ten overflows, five are
// kept and `left` is 5.
Offer budgeted(std::vector<Found> found) {
  Offer offer;
  std::size_t bytes = 0;
  for (auto& item : found) {
    if (offer.found.size() == items_limit)
      break;
    const std::size_t length = json::compact(item.to_json()).size();
    if (bytes + length > answer_bytes_limit)
      break;
    bytes += length;
    offer.found.push_back(std::move(item));
  }
  offer.left = found.size() - offer.found.size();
  return offer;
}

std::optional<Found> server_of(std::string_view key, const json::Value& definition,
                               const std::string& place, const std::string& folder) {
  std::string name = spoken(key);
  if (name.empty())
    return std::nullopt;
  if (longer(name, name_limit))
    return unmapped(place, shown(name), Unmapped::TooLarge);
  if (!definition.is_object())
    return unmapped(place, shown(name), Unmapped::Unreadable);
  auto text_member = [&](std::string_view member) -> std::optional<std::string> {
    auto found = definition.find(member);
    if (found == definition.end() || !found->is_string())
      return std::nullopt;
    return found->get<std::string>();
  };
  const auto type = text_member("type");
  const auto url = text_member("url");
  // Stands for each mix neither branch takes: a url with a type other than "http", or no url with
  // a type other than "stdio".
  std::variant<Server, Unmapped> mapped = Unmapped::Transport;
  if (url && (!type || *type == "http"))
    mapped = http_of(definition, *url);
  else if (!url && (!type || *type == "stdio"))
    mapped = stdio_of(definition);
  if (auto* reason = std::get_if<Unmapped>(&mapped))
    return unmapped(place, shown(name), *reason);
  return Found{McpServer{place, std::move(name), folder, std::move(std::get<Server>(mapped))}};
}

namespace {

std::vector<Found> servers_of(const Reader& reader, const places::Places& places) {
  std::vector<Found> found;
  const Path& state = places.claude_json;
  std::error_code failed;
  // Reader::read compares canonical paths, so the boundary must be canonical too. It is the state
  // file's own folder, not reader.root.
  const Path parent = std::filesystem::canonical(state.parent_path(), failed);
  if (failed)
    return found;
  auto place = place_of(state);
  auto folder = place_of(places.home);
  if (!place || !folder || !is_file(state))
    return found;
  auto text = reader.read(state, parent, state_cap);
  if (auto* failure = std::get_if<Failed>(&text)) {
    found.push_back(unmapped(*place, "mcpServers", reason_of(*failure)));
    return found;
  }
  auto parsed = json::parse(std::get<std::string>(text));
  if (!parsed || !parsed->is_object()) {
    found.push_back(unmapped(*place, "mcpServers", Unmapped::Unreadable));
    return found;
  }
  auto servers = parsed->find("mcpServers");
  if (servers == parsed->end())
    return found;
  if (!servers->is_object()) {
    found.push_back(unmapped(*place, "mcpServers", Unmapped::Unreadable));
    return found;
  }
  std::size_t taken = 0;
  for (const auto& [name, definition] : servers->items()) {
    // Counts entries looked at, not items made, so entries dropped for their name use up the limit
    // too. With a limit of 3 the test lets 0, 1 and 2 through and stops at the fourth entry.
    if (taken++ == entries_limit)
      break;
    if (auto item = server_of(name, definition, *place, *folder))
      found.push_back(std::move(*item));
  }
  return found;
}

} // namespace

std::variant<Offer, Refusal> offer(const places::Places& places, const home::Home& home,
                                   std::string_view folder) {
  const std::string_view given = text::trimmed_white_space(folder);
  Path named;
  // "~/x" becomes the home folder joined with "x". "~other" is not expanded; it stays relative and
  // is refused below.
  if (given == "~")
    named = places.home;
  else if (given.starts_with("~/"))
    named = places.home / given.substr(2);
  else
    named = Path(given);
  if (!named.is_absolute())
    return Refusal::Folder;
  std::error_code failed;
  // Both sides are resolved before they are compared, so links and ".." in the request do not
  // matter, but both folders must exist. Only the configured folder is accepted, not one above or
  // beneath it.
  const Path root = std::filesystem::canonical(places.claude, failed);
  if (failed)
    return Refusal::Folder;
  const Path asked = std::filesystem::canonical(named, failed);
  if (failed || text::compare_paths(root.native(), asked.native()) != 0)
    return Refusal::Folder;

  const Reader reader{guard::builtin::Builtin::of(places, home), root};
  std::vector<Found> found;
  // Entries come sorted, which keeps the order of the items, and with it the budget's cut, the
  // same from run to run. A plain file here is passed over without an item.
  for (const auto& entry : Reader::entries(root / "skills"))
    if (is_folder(entry))
      if (auto item = skill_of(reader, entry))
        found.push_back(std::move(*item));
  for (const auto& entry : Reader::entries(root / "agents"))
    if (entry.extension() == ".md")
      if (auto item = agent_of(reader, entry))
        found.push_back(std::move(*item));
  auto servers = servers_of(reader, places);
  std::move(servers.begin(), servers.end(), std::back_inserter(found));
  return budgeted(std::move(found));
}

} // namespace corvane::import
