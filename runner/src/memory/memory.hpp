#pragma once

// The daemon's account memory: the cloud client for memory calls, the index in use, the
// workspaces the cloud named for sessions, and the record of blocks placed in instruction
// files. Recall asks the cloud first and chooses locally when the cloud does not answer.

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "cloud/machine.hpp"
#include "engine/engine.hpp"
#include "home/home.hpp"
#include "memory/index.hpp"
#include "memory/sync.hpp"
#include "owner/owner.hpp"
#include "package/writes.hpp"
#include "redact/redactor.hpp"

namespace corvane::memory {

using index::Delivered;
using index::Index;
using index::Remembered;
using sync::Kept;
using Path = std::filesystem::path;

// The time one cloud recall call is allowed.
constexpr std::chrono::seconds recall_wait{1};
// The most characters of a query sent or scored.
constexpr std::size_t query_limit = 2'000;
// The most sessions whose workspace is remembered.
constexpr std::size_t known_limit = 512;

inline constexpr std::string_view recall_path = "/machine/memories/recall";
inline constexpr std::string_view index_path = "/machine/memories/index";

// The workspace each session's cloud answer named, oldest first remembered dropped first.
class Known {
public:
  void remember(const std::string& session, std::optional<std::string> workspace);
  [[nodiscard]] std::optional<std::string> workspace_of(const std::string& session) const;
  [[nodiscard]] std::size_t size() const noexcept { return order_.size(); }

private:
  std::deque<std::string> order_;
  std::map<std::string, std::optional<std::string>> workspaces_;
};

// The 1 s wait ran out before the cloud answered.
struct Expired {};
// What a cloud recall call came to.
using Called = std::variant<cloud::Reply, cloud::CloudError, Expired>;

// The reading of a recall reply.
struct Heard {
  enum class Kind : std::uint8_t {
    Delivered,  // the cloud chose the memories
    Refused,    // the session gets no memory now
    Unanswered, // no usable answer: choose locally
  };
  Kind kind = Kind::Unanswered;
  Delivered delivered; // for Delivered only
};

[[nodiscard]] Heard answered(const Called& called);

// The query as sent and scored: trimmed of white space, at most `query_limit` characters.
[[nodiscard]] std::string cut_query(std::string_view query);

// Where the texts that leave for the cloud are scrubbed: the session mirror's kept redactor.
using Redacting = std::function<std::shared_ptr<const redact::Redactor>()>;

class Recall {
public:
  // Builds the client for the credential's cloud address (none when it cannot be built) and
  // loads the stored index and record. `writes` guards every change of a user's file.
  Recall(const home::Home& home, std::shared_ptr<cloud::machine::Credentials> credentials,
         package::Writes& writes, Redacting redacting);
  Recall(const Recall&) = delete;
  Recall& operator=(const Recall&) = delete;

  // Stores the index, then puts it in use; the home error's sentence when the store fails.
  [[nodiscard]] std::expected<void, std::string> keep(Index index);

  // Fetches the account's index and keeps it under the packaging write lock; why not, when it
  // was not refreshed.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> refresh();

  // The memories for one session; never fails.
  [[nodiscard]] boost::asio::awaitable<Delivered> recall(std::string session, engine::Engine engine,
                                                         std::string query);

  // Keeps the block of `memories` in `file`, or takes it out; the runner stopping refuses both.
  [[nodiscard]] std::expected<Kept, owner::IoError> place(const Path& file,
                                                          const std::vector<Remembered>& memories);
  [[nodiscard]] std::expected<Kept, owner::IoError> lift(const Path& file);

  // The client for memory calls, built on first use; none when the cloud address is not usable.
  [[nodiscard]] const std::optional<cloud::Cloud>& client() const { return client_.get(); }
  [[nodiscard]] std::string credential() const { return credentials_->current().credential; }
  // Copies, for reports and tests.
  [[nodiscard]] std::optional<Index> index() const;
  [[nodiscard]] sync::Synced synced() const;
  [[nodiscard]] std::optional<std::string> workspace_of(const std::string& session) const;

private:
  [[nodiscard]] Delivered local(const std::string& session, engine::Engine engine,
                                std::string_view query) const;
  template <class Change> [[nodiscard]] std::expected<Kept, owner::IoError> changed(Change change);

  cloud::Later client_;
  std::shared_ptr<cloud::machine::Credentials> credentials_;
  Path index_file_;
  Path synced_file_;
  package::Writes& writes_;
  Redacting redacting_;
  mutable std::mutex index_lock_;
  std::optional<Index> index_;
  mutable std::mutex known_lock_;
  Known known_;
  mutable std::mutex synced_lock_;
  sync::Synced synced_;
};

} // namespace corvane::memory
