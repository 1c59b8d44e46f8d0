/*
 * Takes the account's JSON resources in through `admit`, which drops what must not be kept, and
 * answers later questions from that list. Typed views are parsed from the JSON again on each call,
 * so a resource that does not read stays in the list and is only missing from the views. `admit`
 * leaves behind just enough evidence of a bad harness, such as a surplus resource or a law with
 * hidden characters, for `standing` to find. The other readers do not consult `standing`, so a
 * caller has to ask for the verdict itself.
 */
#include "harness/harness.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>

#include "embedded/harness_constants.hpp"

namespace corvane::harness {

namespace {

constexpr std::string_view too_many =
    "Corvane received more harness resources than an account may hold, so every tool is denied "
    "until the harness is back within its limit.";
constexpr std::string_view law_not_plain =
    "A Corvane law holds characters this machine cannot show plainly, so every tool is denied "
    "until the law is fixed.";
constexpr std::string_view law_unreadable =
    "A Corvane law carries no rule this machine can read, so every tool is denied until the law "
    "is fixed.";
constexpr std::string_view cache_unreadable =
    "Corvane cannot read the harness it keeps on this machine, so every tool is denied until a "
    "good harness replaces it.";

// Resources counted per scope.
struct Counts {
  std::uint64_t account = 0;
  std::map<std::string, std::uint64_t> workspaces;

  // The count of the scope, entered at 0 when new.
  std::uint64_t& of(const std::optional<std::string>& scope) {
    // Indexing the map enters an unseen workspace, so `knows` has to be asked before this when a
    // new scope may still be refused.
    return scope ? workspaces[*scope] : account;
  }
  [[nodiscard]] bool knows(const std::optional<std::string>& scope) const {
    return !scope || workspaces.contains(*scope);
  }
};

bool is_law(const json::Value& resource) {
  if (!resource.is_object())
    return false;
  auto kind = resource.find("kind");
  return kind != resource.end() && kind->is_string() &&
         kind->get_ref<const std::string&>() == "law";
}

std::string id_of(const json::Value& resource) {
  if (!resource.is_object())
    return {};
  for (const char* member : {"resourceId", "id"}) {
    auto it = resource.find(member);
    if (it != resource.end() && it->is_string())
      return it->get<std::string>();
  }
  return {};
}

} // namespace

std::uint64_t resources_max() {
  // Read once per process; a thread that asks while another reads waits for the value.
  static const std::uint64_t account_limits = [] {
    auto doc = json::parse(embedded::harness_constants());
    // Each failure below gives 0, and under a limit of 0 the first resource counted is already one
    // too many for `standing`.
    if (!doc || !doc->is_object())
      return std::uint64_t{0};
    auto member = doc->find("harnessResourcesPerAccountMax");
    if (member == doc->end())
      return std::uint64_t{0};
    auto limit = json::read<std::uint64_t>(*member);
    return limit ? *limit : std::uint64_t{0};
  }();
  return account_limits;
}

std::optional<std::string> scope_of(const json::Value& resource) {
  if (!resource.is_object())
    return std::nullopt;
  auto workspace = resource.find("workspace");
  if (workspace == resource.end())
    return std::nullopt;
  // A malformed workspace does not fall back to the account scope: those without a usable object
  // or "id" share the one scope named by the empty string.
  if (!workspace->is_object())
    return std::string{};
  auto id = workspace->find("id");
  if (id == workspace->end())
    return std::string{};
  return json::compact(*id);
}

bool Harness::is_kind(const json::Value& resource, std::string_view kind) {
  if (!resource.is_object())
    return false;
  auto it = resource.find("kind");
  return it != resource.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

Harness Harness::admit(std::vector<json::Value> resources) {
  const std::uint64_t limit = resources_max();
  // One resource beyond the limit is kept per scope so that `standing` can see the excess. With a
  // limit of 3, five account resources leave 4 here, and 4 > 3 gives the verdict; keeping only 3
  // would hide it. The largest value is left as it is because adding 1 would wrap to 0.
  const std::uint64_t kept_max =
      limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  Harness harness;
  Counts counts;
  for (auto& resource : resources) {
    // A law with hidden characters is kept so that `standing` denies every tool over it; dropping
    // it here would quietly lift the law. Other resources are dropped before they are counted, so
    // they use up no room in their scope.
    if (!is_law(resource) && !shows_plainly(resource))
      continue;
    auto scope = scope_of(resource);
    // This comes before `counts.of`, which would enter the new scope and so raise the number of
    // workspaces. Once 50 are known, resources of those 50 and of the account are still taken.
    if (!counts.knows(scope) && counts.workspaces.size() >= workspaces_max)
      continue;
    if (++counts.of(scope) > kept_max)
      continue;
    harness.resources_.push_back(std::move(resource));
  }
  return harness;
}

Harness Harness::unusable(std::string reason) {
  Harness harness;
  harness.fault_ = std::move(reason);
  return harness;
}

// The first fault found decides: an unreadable harness, then the count, then hidden characters in
// a law, then a law without a "spec" object. Laws switched off with "on": false are checked like
// the others.
std::optional<Standing> Harness::standing() const {
  // The verdict carries the fixed message; the particular reason stays available through `fault`.
  if (fault_)
    return Standing{{}, std::string(cache_unreadable)};
  const std::uint64_t limit = resources_max();
  Counts counts;
  for (const auto& resource : resources_)
    if (++counts.of(scope_of(resource)) > limit)
      return Standing{{}, std::string(too_many)};
  for (const auto& resource : resources_)
    if (is_law(resource) && !shows_plainly(resource))
      return Standing{id_of(resource), std::string(law_not_plain)};
  for (const auto& resource : resources_) {
    if (!is_law(resource))
      continue;
    auto spec = resource.find("spec");
    if (spec == resource.end() || !spec->is_object())
      return Standing{id_of(resource), std::string(law_unreadable)};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>>
Harness::refused_folders(const std::filesystem::path& home) const {
  std::vector<std::pair<std::string, std::string>> refused;
  for (const auto& resource : resources_) {
    // Resources for which `within` gives no binding have no folders to refuse.
    auto binding = within(resource);
    if (!binding)
      continue;
    for (const auto& folder : binding->folders)
      if (!bound_at(folder, home))
        refused.emplace_back(binding->id, folder);
  }
  return refused;
}

std::vector<std::string> Harness::left_out() const {
  std::vector<std::string> out;
  // Runs the same `from_json` as `of`, so what is reported here is exactly what `hooks` and
  // `stdio_servers` lose by not reading.
  auto check = [&](const json::Value& resource, std::string_view noun, const auto& read) {
    if (auto view = read(resource); !view) {
      // The space after the id belongs to the optional part, so the sentence has single spaces
      // either way: "the hook gate `h1` was left out" or "the hook gate was left out".
      std::string id = id_of(resource);
      out.push_back(fmt::format("harness: the {} {}was left out because it does not read: {}", noun,
                                id.empty() ? std::string() : fmt::format("`{}` ", id),
                                view.error().message()));
    }
  };
  for (const auto& resource : resources_) {
    if (is_kind(resource, "hook"))
      check(resource, "hook gate", [](const json::Value& v) { return HookGate::from_json(v); });
    else if (is_kind(resource, "mcp-server"))
      check(resource, "MCP server", [](const json::Value& v) { return Mcp::from_json(v); });
  }
  return out;
}

std::vector<HookGate> Harness::hooks(moment::Moment moment) const {
  std::vector<HookGate> gates;
  // `of` returns a fresh vector that lives until the loop ends, so its gates can be moved out
  // without touching the stored resources.
  for (auto& gate : of<HookGate>("hook"))
    if (gate.moment == moment)
      gates.push_back(std::move(gate));
  return gates;
}

std::vector<Mcp> Harness::stdio_servers() const {
  std::vector<Mcp> servers;
  for (auto& server : of<Mcp>("mcp-server"))
    if (server.transport == Transport::Stdio)
      servers.push_back(std::move(server));
  return servers;
}

std::vector<json::Value> Harness::readable_laws() const {
  std::vector<json::Value> laws;
  for (const auto& resource : resources_) {
    if (!is_law(resource) || !shows_plainly(resource))
      continue;
    // Only the boolean false switches a law off. A missing "on", a null or the string "false"
    // leaves it in force.
    auto on = resource.find("on");
    if (on != resource.end() && on->is_boolean() && !on->get<bool>())
      continue;
    laws.push_back(resource);
  }
  return laws;
}

// The fault is not written, so an unusable harness comes out as an empty resource list.
json::Ordered Harness::to_json() const {
  return json::Writer{}.field("resources", resources_).done();
}

json::Result<Revision> Revision::from_json(const json::Value& v) {
  if (!v.is_string())
    return std::unexpected(json::JsonError::type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  // Nineteen digits reach at most 9999999999999999999, which is below the 64-bit maximum of
  // 18446744073709551615, so `std::stoull` below cannot overflow. The ban on a leading zero
  // refuses "0" as well as "007".
  bool decimal = !text.empty() && text.size() <= 19 && text.front() != '0';
  for (char c : text)
    decimal = decimal && c >= '0' && c <= '9';
  if (!decimal)
    return std::unexpected(
        json::JsonError::invalid("a harness revision is a positive whole number in decimal"));
  return Revision{std::stoull(text)};
}

} // namespace corvane::harness
