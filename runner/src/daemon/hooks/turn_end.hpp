#pragma once

// Turn-end judgement: the account's turn-end laws and the turn's last reply go to the cloud's
// judge, once per reply; a failed block law keeps the engine working, at most three times a
// turn. Here: the reply key, the judge's answer records, one workspace group's judge call, the
// per-law result and the once-filled cell concurrent callers share.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "cloud/cloud.hpp"
#include "guard/laws/account.hpp"
#include "json/json.hpp"

namespace corvane::daemon::hooks::turn_end {

namespace asio = boost::asio;
using guard::laws::TurnEndLaw;

// The reply's characters judged and keyed, counted from its end.
constexpr std::size_t turn_chars = 8'000;
// The most laws one judge request names.
constexpr std::size_t chunk_size = 50;
// Each group's judge call, and all of them together.
constexpr std::chrono::seconds judge_limit{60};
constexpr std::string_view judge_path = "/machine/laws/judge";

constexpr std::string_view unruled_note = "The judge could not rule this turn";
constexpr std::string_view too_many_replies_note =
    "Corvane had judged as many replies as one turn allows, so this turn end was not judged and "
    "counts as not met.";

enum class Verdict { Passed, Failed, NotApplied };

struct Ruling {
  std::string resource_id; // "resourceId"
  Verdict verdict;         // "verdict"
  [[nodiscard]] static json::Result<Ruling> from_json(const json::Value& v);
};

// The judge's answer.
struct Judgement {
  std::vector<Ruling> rulings; // "rulings"
  [[nodiscard]] static json::Result<Judgement> from_json(const json::Value& v);
};

// One group's judgement: each judged law's verdict, or why there is none.
using Verdicts = std::map<std::string, Verdict>;
using GroupJudgement = std::expected<Verdicts, std::string>;

// One law's outcome on one reply.
struct Ruled {
  std::string resource_id;
  // Present only when the law failed or was not judged.
  std::optional<std::string> note;
  bool failed = false;
  // The judge gave no verdict: it could not be asked or did not answer.
  bool unjudged = false;
  bool operator==(const Ruled&) const = default;
};

// The payload's reply, the empty text when it has none.
[[nodiscard]] std::string reply_of(const json::Value& payload);
// The last `turn_chars` characters of the reply.
[[nodiscard]] std::string turn_of(std::string_view reply);
// The key of one judgement: SHA-256 over the laws' ids and the judged turn text.
[[nodiscard]] std::string reply_key(const std::vector<TurnEndLaw>& laws, std::string_view reply);

// The workspace groups of the laws' ids: the unbound group first, then by workspace id, each
// keeping the laws' order.
using Groups = std::map<std::optional<std::string>, std::vector<std::string>>;
[[nodiscard]] Groups grouped(const std::vector<TurnEndLaw>& laws);

// One group's judge call on `cloud`: its ids in chunks of `chunk_size`, one after the other.
// `scrub` makes each request body fit for the cloud.
[[nodiscard]] asio::awaitable<GroupJudgement>
judged(const corvane::cloud::Cloud& cloud, std::optional<std::string> credential,
       std::optional<std::string> workspace, std::vector<std::string> ids, std::string turn,
       const std::function<void(json::Value&)>& scrub);

// Each law's `Ruled` from its group's judgement; none means the wait for all groups ran out.
// `log` gets one line per law of a failed group.
[[nodiscard]] std::vector<Ruled>
ruled(const std::vector<TurnEndLaw>& laws,
      const std::optional<std::map<std::optional<std::string>, GroupJudgement>>& groups,
      const std::function<void(std::string)>& log);

// Every law not judged because the turn has judged as many replies as it may.
[[nodiscard]] std::vector<Ruled> unjudged_for_too_many(const std::vector<TurnEndLaw>& laws);

// Throws as the runtime does at its next wait when the caller's wait was called off, so that
// nothing a dropped hook got is kept or acted on.
[[nodiscard]] asio::awaitable<void> dropped_here();

// The shared cell of one reply's rulings. The first caller fills it; the others wait and take a
// copy. A filler dropped before it filled (the hook's deadline) hands the filling on to the
// next caller, waiting or later, so no one waits on a filler that is gone.
class Judgment {
public:
  using Fill = std::function<asio::awaitable<std::vector<Ruled>>()>;
  [[nodiscard]] asio::awaitable<std::vector<Ruled>> filled(Fill fill);
  [[nodiscard]] std::optional<std::vector<Ruled>> value() const;

private:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void set(std::vector<Ruled> value);
  void given_up();
  // The filler's hold on the cell: dropped unfilled, it lets the next caller fill.
  class Filling;

  mutable std::mutex lock_;
  std::optional<std::vector<Ruled>> value_;
  bool filling_ = false;
  std::vector<std::shared_ptr<Wake>> waiting_;
};
using SharedJudgment = std::shared_ptr<Judgment>;

} // namespace corvane::daemon::hooks::turn_end
