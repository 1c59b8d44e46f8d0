#pragma once

// The cloud's harness answer (GET "/machine/harness"): the account's resources and those of the
// workspaces shared with it, read, kept to what applies on this machine and turned into the
// views the harness model stores and reads.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "harness/harness.hpp"
#include "home/home.hpp"
#include "json/json.hpp"

namespace corvane::cloud::harness {

using Revision = corvane::harness::Revision;

// Only this many shared workspaces are looked at, folders or none.
constexpr std::size_t workspaces_looked_at = 50;

// One workspace shared with the account.
struct Shared {
  std::string workspace_id;
  std::vector<std::string> folders;
  std::vector<json::Value> resources;

  [[nodiscard]] static json::Result<Shared> from_json(const json::Value& v);
  // The views of its laws and hooks, each bound to the workspace.
  [[nodiscard]] std::vector<json::Value> on_this_machine() const;
};

struct Answer {
  Revision revision;
  std::vector<json::Value> resources;
  std::vector<Shared> workspaces;

  [[nodiscard]] static json::Result<Answer> from_json(const json::Value& v);
  // The account's views, then those of the first 50 shared workspaces.
  [[nodiscard]] std::vector<json::Value> views() const;
};

// What one fetch brings: the revision and the views that apply on this machine.
struct Fetched {
  Revision revision;
  std::vector<json::Value> views;
};

class HarnessFetchError {
public:
  enum class Kind { Cloud, Unreadable };

  [[nodiscard]] static HarnessFetchError of(CloudError error) {
    return HarnessFetchError(Kind::Cloud, error.message());
  }
  [[nodiscard]] static HarnessFetchError unreadable(const json::JsonError& error) {
    return HarnessFetchError(Kind::Unreadable, error.message());
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The cloud client's own message, or "the cloud sent a harness this runner cannot read: {}".
  [[nodiscard]] std::string message() const;

private:
  HarnessFetchError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The view of one cloud resource, or none when it does not fit.
[[nodiscard]] std::optional<json::Value> on_this_machine(const json::Value& resource);

// `view` with each of `keys` the spec holds copied into it whole.
[[nodiscard]] json::Value carried(json::Value view, const json::Value& spec,
                                  std::span<const std::string_view> keys);

// The member `key` of an object, or none (also when `object` is no object).
[[nodiscard]] const json::Value* member(const json::Value& object, std::string_view key);
// The member's text, or none when it is missing or not text.
[[nodiscard]] std::optional<std::string> text_member(const json::Value& object,
                                                     std::string_view key);

// The view's "id", "kind" and "name".
[[nodiscard]] json::Value labelled(std::string_view id, std::string_view kind,
                                   std::string_view name);
// The labelled view with the spec's texts `description` and `body` as its "description" and
// "body"; none when either is missing.
[[nodiscard]] std::optional<json::Value> described(std::string_view id, std::string_view kind,
                                                   std::string_view name, const json::Value& spec,
                                                   std::string_view description,
                                                   std::string_view body);

// The harness as the cloud holds it for the credential. The client is built on `blocking`, so
// no strand waits on the disk for its TLS files.
[[nodiscard]] boost::asio::awaitable<std::expected<Fetched, HarnessFetchError>>
fetch(home::Credential credential, boost::asio::any_io_executor blocking);

} // namespace corvane::cloud::harness
