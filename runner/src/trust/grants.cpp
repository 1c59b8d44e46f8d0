/*
 * Converts grants to and from JSON, folds a list of them into one Grants value and answers from it
 * what may run. Hooks, layers, agents and rules are settled by looking up their pin. A server is
 * matched by ceilings() instead, which compares its identity apart from its tool settings, and
 * pending(), servers() and narrowing() build on that one match so they agree about it. Roots are
 * compared as paths on disk.
 */
#include "trust/grants.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "harness/within.hpp"
#include "ids/ids.hpp"
#include "text/text.hpp"
#include "guard/tools/tools.hpp"
#include "trust/shown.hpp"

namespace corvane::trust::grants {

namespace {

// The numbers are the case labels in Grant::from_json, where the last one is taken by the default
// branch. A new word needs its own case there, and its place in the error's list of words.
constexpr std::pair<std::string_view, int> kind_words[] = {
    {"admit", 0},
    {"server", 1},
    {"root", 2},
    {"layer", 3},
};

// Fails on a name that is not UTF-8 instead of replacing bytes, because the altered text would
// name a different folder when read back.
json::Result<std::string> folder_text(const Path& folder) {
  if (!text::is_utf8(folder.native()))
    return std::unexpected(json::JsonError::invalid(
        fmt::format("the folder {} is not UTF-8 and cannot be written", shown_path(folder))));
  return folder.native();
}

template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

} // namespace

// Made anew for each approval, so approving the same server with the same settings twice gives two
// grants that can be told apart.
std::string approval_id() {
  return digest::hex(ids::uuid());
}

// A server's grant keeps the tool settings as approved, because ceilings() needs them to rebuild
// the approved pin. For the other kinds the pin alone is enough.
Grant Grant::of(const Executable& executable) {
  if (const auto* server = executable.server())
    return Grant(Server{executable.pin(), server->tools, approval_id()});
  return Grant(Admit{executable.pin()});
}

json::Result<Grant> Grant::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Grant"));
  CORVANE_TRY(kind, fields.required<std::string>("kind"));
  auto word = std::find_if(std::begin(kind_words), std::end(kind_words),
                           [&](const auto& pair) { return pair.first == kind; });
  if (word == std::end(kind_words))
    return std::unexpected(json::JsonError::variant(kind, {"admit", "server", "root", "layer"}));
  switch (word->second) {
  case 0: {
    CORVANE_TRY(pin, fields.required<std::string>("pin"));
    return Grant(Admit{std::move(pin)});
  }
  case 1: {
    CORVANE_TRY(pin, fields.required<std::string>("pin"));
    CORVANE_TRY(permissions, fields.required<ToolPermissions>("permissions"));
    // Optional: a grant without it loads with an empty approval, and to_json leaves an empty one
    // out again, so such a grant is written back unchanged. A value that is there but is not a
    // string fails the read.
    const json::Value* id = fields.get("approval");
    std::string approval;
    if (id) {
      CORVANE_TRY(text, json::read<std::string>(*id));
      approval = std::move(text);
    }
    return Grant(Server{std::move(pin), std::move(permissions), std::move(approval)});
  }
  case 2: {
    CORVANE_TRY(folder, fields.required<std::string>("folder"));
    return Grant(Root{Path(folder)});
  }
  // Only "layer" gets here, since unknown words were refused before the switch.
  default: {
    CORVANE_TRY(folder, fields.required<std::string>("folder"));
    CORVANE_TRY(digest, fields.required<std::string>("digest"));
    return Grant(Layer{Path(folder), std::move(digest)});
  }
  }
}

json::Result<json::Ordered> Grant::to_json() const {
  return std::visit(
      Overload{
          [](const Admit& admit) -> json::Result<json::Ordered> {
            return json::Writer{}
                .field("kind", std::string("admit"))
                .field("pin", admit.pin)
                .done();
          },
          [](const Server& server) -> json::Result<json::Ordered> {
            auto out = json::Writer{}
                           .field("kind", std::string("server"))
                           .field("pin", server.pin)
                           .field("permissions", server.permissions)
                           .done();
            if (!server.approval.empty())
              out["approval"] = server.approval;
            return out;
          },
          [](const Root& root) -> json::Result<json::Ordered> {
            CORVANE_TRY(folder, folder_text(root.folder));
            return json::Writer{}.field("kind", std::string("root")).field("folder", folder).done();
          },
          [](const Layer& layer) -> json::Result<json::Ordered> {
            CORVANE_TRY(folder, folder_text(layer.folder));
            return json::Writer{}
                .field("kind", std::string("layer"))
                .field("folder", folder)
                .field("digest", layer.digest)
                .done();
          },
      },
      held_);
}

json::Result<std::string> Grant::payload() const {
  CORVANE_TRY(form, to_json());
  std::string bytes;
  // Only spares early allocations; a longer payload still grows the string.
  bytes.reserve(128);
  bytes += json::compact(form);
  return bytes;
}

// The server's fields and "ceilings" lie side by side in one object, so the same value is read
// twice. Mcp::from_json therefore has to accept an object that has this extra member.
json::Result<Served> Served::from_json(const json::Value& v) {
  CORVANE_TRY(server, harness::Mcp::from_json(v));
  CORVANE_TRY(fields, json::Fields::of(v, "struct Served"));
  CORVANE_TRY(ceilings, fields.required<std::vector<ToolPermissions>>("ceilings"));
  return Served{std::move(server), std::move(ceilings)};
}

json::Ordered Served::to_json() const {
  json::Ordered out = server.to_json();
  out["ceilings"] = json::write(ceilings);
  return out;
}

// The admitted pins and the roots are sets, so repeated grants collapse there. The approvals stay
// a list in grant order, which ceilings() depends on to prefer the latest.
Grants Grants::of(const std::vector<Grant>& grants) {
  Grants out;
  for (const auto& grant : grants)
    std::visit(
        Overload{
            [&](const Grant::Admit& admit) { out.admitted.insert(admit.pin); },
            [&](const Grant::Server& server) {
              out.admitted.insert(server.pin);
              out.approvals.push_back({server.pin, server.permissions, server.approval});
            },
            [&](const Grant::Root& root) { out.roots.insert(root.folder); },
            [&](const Grant::Layer& layer) {
              // A layer grant stores folder and digest but no pin, so the pin is computed here. A
              // layer whose contents changed has another digest, hence another pin, and is no
              // longer admitted.
              out.admitted.insert(Executable(trust::Layer{layer.folder, layer.digest}).pin());
            },
        },
        grant.held());
  return out;
}

bool Grants::admits(const Executable& executable) const {
  return admitted.contains(executable.pin());
}

std::vector<Executable> Grants::pending(const std::vector<Executable>& executables) const {
  std::vector<Executable> out;
  for (const auto& executable : executables) {
    bool waits = false;
    if (const auto* server = executable.server()) {
      auto bound = ceilings(*server);
      // A server waits when no approval matches it or when its tool settings are looser than a
      // ceiling allows. Settings that do not loosen need no new approval, although they change the
      // server's pin.
      waits = !bound || guard::tools::loosens(server->tools, bound->second);
    } else {
      waits = !admits(executable);
    }
    if (waits)
      out.push_back(executable);
  }
  return out;
}

// Turns typed text into one pending executable. Spaces around it and capitals are accepted, so "
// 0123456789ABCDEF " becomes the 16 digits 0123456789abcdef. A shortened pin is looked up only in
// the last list shown, while a full one of 64 digits skips that list.
std::expected<Executable, TrustError> Grants::chosen(const std::vector<Executable>& executables,
                                                     std::string_view typed,
                                                     const std::set<std::string>& last) const {
  std::string pin(trimmed(typed));
  for (char& c : pin)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  bool hex = std::all_of(pin.begin(), pin.end(), [](char c) { return text::hex_value(c) >= 0; });
  if (pin.size() < typed_pin_min || pin.size() > typed_pin_max || !hex)
    return std::unexpected(TrustError(TrustError::Kind::PinLength));
  if (pin.size() < typed_pin_max) {
    // The set is sorted, so pins sharing a prefix stand next to each other and lower_bound lands
    // on the first. Looking at that one and its neighbour is enough to tell no match, one match
    // and several.
    auto first = last.lower_bound(pin);
    if (first == last.end() || !first->starts_with(pin))
      return std::unexpected(TrustError(TrustError::Kind::NotListed, pin));
    auto next = std::next(first);
    if (next != last.end() && next->starts_with(pin))
      return std::unexpected(TrustError(TrustError::Kind::Ambiguous, pin));
    pin = *first;
  }
  // Being in the last list is not enough: the harness or the grants may have changed since it was
  // shown, so the full pin must still belong to something pending.
  for (auto& executable : pending(executables))
    if (executable.pin() == pin)
      return std::move(executable);
  return std::unexpected(TrustError(TrustError::Kind::NoPending, pin));
}

// Resolves links and ".." before comparing, so a link inside a root that leads out of it does not
// count as below the root. A folder that does not exist gives nothing. The resolved path is
// returned so that the caller can go on with the path that was checked.
std::optional<Path> Grants::rooted(const Path& folder) const {
  std::error_code ec;
  Path canonical = std::filesystem::canonical(folder, ec);
  if (ec)
    return std::nullopt;
  for (const auto& root : roots)
    if (harness::at_or_below(canonical, root))
      return canonical;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::vector<ToolPermissions>>>
Grants::ceilings(const harness::Mcp& server) const {
  // Stricter settings may have been kept that cannot be read now, so no server gets an answer, and
  // each one waits instead of running under ceilings that might be too loose.
  if (narrowings_unreadable)
    return std::nullopt;
  // Searches from the back, so the latest of several matching approvals decides.
  for (auto it = approvals.rbegin(); it != approvals.rend(); ++it) {
    // The pin covers the tool settings, so the approved ones are put into a copy before hashing.
    // If a server was approved with a tool at Ask and the harness now says On, the copy with Ask
    // still hashes to the approved pin and the approval is found. If the command changed, no
    // settings bring the pin back.
    harness::Mcp as_approved = server;
    as_approved.tools = it->permissions;
    if (Executable(std::move(as_approved)).pin() != it->pin)
      continue;
    std::string key = it->key();
    std::vector<ToolPermissions> list{it->permissions};
    if (const auto* kept = narrowings.find(key)) {
      // Too many narrowings give no answer at all. Cutting the list short would drop ceilings and
      // so loosen the bound.
      if (kept->size() > narrowings_max)
        return std::nullopt;
      list.insert(list.end(), kept->begin(), kept->end());
    }
    return std::pair{std::move(key), std::move(list)};
  }
  return std::nullopt;
}

std::vector<Served> Grants::servers(const std::vector<harness::Mcp>& entries) const {
  std::vector<Served> out;
  // A server without a matching approval is left out. One that matches keeps the settings the
  // harness gives it, with the ceilings beside them for the reader to apply.
  for (const auto& entry : entries)
    if (auto bound = ceilings(entry))
      out.push_back({entry, std::move(bound->second)});
  return out;
}

std::vector<harness::HookGate> Grants::hooks(const std::vector<harness::HookGate>& gates) const {
  std::vector<harness::HookGate> out;
  for (const auto& gate : gates)
    if (admits(Executable(gate)))
      out.push_back(gate);
  return out;
}

// Pairs each server whose current settings are stricter than its ceilings with the key of its
// approval. That is the key ceilings() looks narrowings up by, so settings kept under it become a
// further ceiling on later calls.
std::vector<std::pair<std::string, ToolPermissions>>
Grants::narrowing(const std::vector<harness::Mcp>& entries) const {
  std::vector<std::pair<std::string, ToolPermissions>> out;
  for (const auto& entry : entries) {
    auto bound = ceilings(entry);
    if (bound && guard::tools::tightens(entry.tools, bound->second))
      out.emplace_back(std::move(bound->first), entry.tools);
  }
  return out;
}

} // namespace corvane::trust::grants
