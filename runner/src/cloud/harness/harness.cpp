#include "cloud/harness/harness.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "cloud/harness/agent.hpp"
#include "cloud/harness/hook.hpp"
#include "cloud/harness/mcp.hpp"
#include "cloud/harness/skill.hpp"
#include "cloud/keys.hpp"

namespace corvane::cloud::harness {

namespace {

using json::JsonError;
using json::Result;
using json::Value;

constexpr std::array<std::string_view, 3> answer_keys = {"revision", "resources", "workspaces"};
constexpr std::array<std::string_view, 3> shared_keys = {"workspaceId", "folders", "resources"};

Result<std::vector<Value>> values_of(const Value& v) {
  if (!v.is_array())
    return std::unexpected(JsonError::type(v, "a sequence"));
  return std::vector<Value>(v.begin(), v.end());
}

} // namespace

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (!v || !v->is_string())
    return std::nullopt;
  return v->get<std::string>();
}

Value labelled(std::string_view id, std::string_view kind, std::string_view name) {
  return Value{{"id", id}, {"kind", kind}, {"name", name}};
}

std::optional<Value> described(std::string_view id, std::string_view kind, std::string_view name,
                               const Value& spec, std::string_view description,
                               std::string_view body) {
  auto described = text_member(spec, description);
  auto text = text_member(spec, body);
  if (!described || !text)
    return std::nullopt;
  Value view = labelled(id, kind, name);
  view["description"] = std::move(*described);
  view["body"] = std::move(*text);
  return view;
}

Value carried(Value view, const Value& spec, std::span<const std::string_view> keys) {
  for (auto key : keys)
    if (const Value* v = member(spec, key))
      view[std::string(key)] = *v;
  return view;
}

Result<Shared> Shared::from_json(const Value& v) {
  if (v.is_array() && v.size() != shared_keys.size())
    return std::unexpected(JsonError::length(v.size(), "struct Shared with 3 elements"));
  CORVANE_TRY(keys, Keys::of(v, shared_keys, "struct Shared"));
  CORVANE_TRY(id, keys.required<std::string>("workspaceId"));
  CORVANE_TRY(folders, keys.required<std::vector<std::string>>("folders"));
  CORVANE_TRY(resources, keys.required<std::vector<Value>>("resources", values_of));
  return Shared{std::move(id), std::move(folders), std::move(resources)};
}

std::vector<Value> Shared::on_this_machine() const {
  std::vector<Value> views;
  const corvane::harness::Within binding{workspace_id, folders};
  for (const auto& resource : resources) {
    auto kind = text_member(resource, "kind");
    // A shared workspace's servers, agents and skills never reach this machine.
    if (!kind || (*kind != "law" && *kind != "hook"))
      continue;
    auto view = harness::on_this_machine(resource);
    if (!view)
      continue;
    (*view)["workspace"] = Value(binding.to_json());
    views.push_back(std::move(*view));
  }
  return views;
}

Result<Answer> Answer::from_json(const Value& v) {
  if (v.is_array() && (v.size() < 2 || v.size() > 3))
    return std::unexpected(JsonError::length(v.size(), "struct Answer with 2 or 3 elements"));
  CORVANE_TRY(keys, Keys::of(v, answer_keys, "struct Answer"));
  CORVANE_TRY(revision, keys.required<Revision>("revision"));
  CORVANE_TRY(resources, keys.required<std::vector<Value>>("resources", values_of));
  CORVANE_TRY(workspaces, keys.list<Shared>("workspaces", [](const Value& one) {
    return Shared::from_json(one);
  }));
  return Answer{revision, std::move(resources), std::move(workspaces)};
}

std::vector<Value> Answer::views() const {
  std::vector<Value> views;
  for (const auto& resource : resources)
    if (auto view = on_this_machine(resource))
      views.push_back(std::move(*view));
  for (std::size_t i = 0; i < workspaces.size() && i < workspaces_looked_at; ++i) {
    if (workspaces[i].folders.empty())
      continue;
    for (auto& view : workspaces[i].on_this_machine())
      views.push_back(std::move(view));
  }
  return views;
}

std::string HarnessFetchError::message() const {
  if (kind_ == Kind::Cloud)
    return detail_;
  return fmt::format("the cloud sent a harness this runner cannot read: {}", detail_);
}

std::optional<Value> on_this_machine(const Value& resource) {
  auto id = text_member(resource, "resourceId");
  auto name = text_member(resource, "name");
  auto kind = text_member(resource, "kind");
  const Value* spec = member(resource, "spec");
  if (!id || !name || !kind || !spec || !spec->is_object())
    return std::nullopt;
  if (*kind == "law")
    return Value{{"resourceId", *id}, {"kind", "law"}, {"name", *name}, {"spec", *spec}};
  if (*kind == "hook")
    return hook::view(*id, *name, *spec);
  if (*kind == "skill")
    return skill::view(*id, *name, *spec);
  if (*kind == "mcp-server")
    return mcp::view(*id, *name, *spec);
  if (*kind == "agent-definition")
    return agent::view(*id, *name, *spec);
  return std::nullopt;
}

boost::asio::awaitable<std::expected<Fetched, HarnessFetchError>>
fetch(home::Credential credential, boost::asio::any_io_executor blocking) {
  auto cloud = co_await built(std::move(blocking), credential.cloud);
  if (!cloud)
    co_return std::unexpected(HarnessFetchError::of(std::move(cloud.error())));
  auto reply =
      co_await cloud->call(Method::Get, "/machine/harness", credential.credential, std::nullopt);
  if (!reply)
    co_return std::unexpected(HarnessFetchError::of(std::move(reply.error())));
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(HarnessFetchError::of(CloudError::http_status(reply->status)));
  auto answer = Answer::from_json(reply->body);
  if (!answer)
    co_return std::unexpected(HarnessFetchError::unreadable(answer.error()));
  co_return Fetched{answer->revision, answer->views()};
}

} // namespace corvane::cloud::harness
