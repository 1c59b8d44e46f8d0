#pragma once

// The machine credential in memory, with the one it replaced still known to the redactors for an
// hour; the minting of its successor; and the two calls about the machine itself, the report and
// the decline of a pairing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "cloud/protocol.hpp"
#include "home/home.hpp"

namespace corvane::cloud::machine {

// How long a replaced credential is still scrubbed.
constexpr std::chrono::seconds previous_known{3600};
// The form the cloud expects of a machine credential: this prefix, "_", the machine id, "." and
// 43 characters of random bytes.
inline constexpr std::string_view credential_prefix = "cmc";
constexpr std::size_t minted_bytes = 32;
// The longest wait between two report attempts.
constexpr std::chrono::seconds report_delay_cap{30};

class Credentials {
public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit Credentials(home::Credential current, Now now = Clock::now);

  [[nodiscard]] home::Credential current() const;
  // The current credential, then the replaced one while it is still known.
  [[nodiscard]] std::vector<std::string> known() const;
  void replace(home::Credential next);

private:
  struct Previous {
    std::string credential;
    Clock::time_point until;
  };
  // Locked in this order, never the other.
  mutable std::mutex current_lock_;
  home::Credential current_;
  mutable std::mutex previous_lock_;
  std::optional<Previous> previous_;
  Now now_;
};

class MachineError {
public:
  enum class Kind {
    Random, // the crypto provider's text
  };
  explicit MachineError(std::string detail) : detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const noexcept { return Kind::Random; }
  // "the secure random source failed: {}"
  [[nodiscard]] std::string message() const;

private:
  std::string detail_;
};

// A new record for the machine of `current`, with a fresh credential.
[[nodiscard]] std::expected<home::Credential, MachineError> minted(const home::Credential& current);

struct Reported {
  std::vector<protocol::ProfileFolder> profiles; // at most 16
  friend bool operator==(const Reported&, const Reported&) = default;
};
struct Refused {
  std::uint16_t status = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using Outcome = std::variant<Reported, Refused, Failed>;

// The outcome of one report attempt.
[[nodiscard]] Outcome outcome_of(const std::expected<Reply, CloudError>& result);

// Waits between report attempts; tests record them instead.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
[[nodiscard]] boost::asio::awaitable<void> slept(std::chrono::seconds delay);

// PUT "/machine/report" on a client of its own, built on `blocking`. When `wait`, a failed
// attempt is made again after 1, 2, 4 … 30 s until the cloud accepts or refuses.
[[nodiscard]] boost::asio::awaitable<Outcome> report(boost::asio::any_io_executor blocking,
                                                     home::Credential record,
                                                     protocol::MachineReport machine_report,
                                                     bool wait, Sleep sleep = slept);

// POST "/machine/decline": true exactly when the cloud accepted it.
[[nodiscard]] boost::asio::awaitable<bool> decline(boost::asio::any_io_executor blocking,
                                                   home::Credential record);

} // namespace corvane::cloud::machine
