#pragma once

// Bringing this machine into an account by a device code: the choice of the cloud, the start of
// a pairing and its answer, the approval prompt with its QR code, the claim loop, and keeping the
// issued credential with the first machine report. Enrolment by key and unpairing share the
// error, the request and the outcome kept here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "cloud/machine.hpp"
#include "detect/detect.hpp"
#include "home/home.hpp"
#include "pair/host.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::local {
class LocalError;
}

namespace corvane::pair {

using Path = std::filesystem::path;
using home::CredentialStore;
using Seconds = std::chrono::seconds;

// How long an issued code may wait for its approval.
constexpr Seconds claim_window{600};
// The longest wait after repeated 429 answers, unless the interval is longer.
constexpr Seconds busy_wait_cap{60};
// What a slow-down adds to the interval at least.
constexpr Seconds slow_down_step{5};
// The longest shown account, in characters.
constexpr std::size_t account_limit = 320;
// The quiet zone around the QR code, in modules.
constexpr int quiet_zone = 4;

class PairError {
public:
  enum class Kind {
    NoCloud,
    NotApi,
    Blocked,
    Cloud,
    Home,
    NoCode,
    NoPage,
    Qr,
    KeyUnread,
    KeyUnsaved,
    KeyRefused,
    NoCredential,
    NoAccount,
    Failed,
    Expired,
    PollsSpent,
    Denied,
    UnknownClaim,
    NoTerminal,
    NotEmail,
    WrongAccount,
    NothingKept,
    Local,
  };

  // What the kinds that carry something carry; the Cloud and Home kinds carry the source error
  // itself.
  struct NotApi {
    static constexpr Kind kind = Kind::NotApi;
    std::string cloud;
    std::string answered;
  };
  struct Blocked {
    static constexpr Kind kind = Kind::Blocked;
    std::string cloud;
    std::string message; // the cloud's own text
  };
  struct Qr {
    static constexpr Kind kind = Kind::Qr;
    std::string reason;
  };
  struct KeyUnread {
    static constexpr Kind kind = Kind::KeyUnread;
    std::string path;
    std::string reason;
  };
  struct KeyUnsaved {
    static constexpr Kind kind = Kind::KeyUnsaved;
    std::string path;
    std::string reason;
  };
  struct Failed {
    static constexpr Kind kind = Kind::Failed;
    std::uint16_t status = 0;
    json::Value body;
  };
  struct WrongAccount {
    static constexpr Kind kind = Kind::WrongAccount;
    std::string account; // as shown
  };
  struct NothingKept {
    static constexpr Kind kind = Kind::NothingKept;
    std::shared_ptr<const PairError> first;
    bool dropped = false; // whether the cloud dropped the machine
  };
  struct Local {
    static constexpr Kind kind = Kind::Local;
    std::string message; // the local socket error's
  };

  // A kind that carries nothing.
  explicit PairError(Kind kind) : kind_(kind) {}
  [[nodiscard]] static PairError not_api(std::string cloud, std::string answered);
  [[nodiscard]] static PairError blocked(std::string cloud, std::string message);
  [[nodiscard]] static PairError cloud(cloud::CloudError error);
  [[nodiscard]] static PairError home(home::HomeError error);
  [[nodiscard]] static PairError qr(std::string reason);
  [[nodiscard]] static PairError key_unread(std::string path, std::string reason);
  [[nodiscard]] static PairError key_unsaved(std::string path, std::string reason);
  [[nodiscard]] static PairError failed(std::uint16_t status, json::Value body);
  [[nodiscard]] static PairError wrong_account(std::string account);
  [[nodiscard]] static PairError nothing_kept(PairError first, bool dropped);
  [[nodiscard]] static PairError local(const local::LocalError& error);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The detail of its own kind: one of the structs above, `cloud::CloudError` or
  // `home::HomeError`; none for any other kind.
  template <class Detail> [[nodiscard]] const Detail* detail() const noexcept {
    return std::get_if<Detail>(&detail_);
  }
  [[nodiscard]] std::string message() const;

private:
  template <class Detail>
  requires requires { Detail::kind; }
  explicit PairError(Detail detail) : kind_(Detail::kind), detail_(std::move(detail)) {}
  PairError(Kind kind, cloud::CloudError error) : kind_(kind), detail_(std::move(error)) {}
  PairError(Kind kind, home::HomeError error) : kind_(kind), detail_(std::move(error)) {}

  Kind kind_;
  std::variant<std::monostate, NotApi, Blocked, cloud::CloudError, home::HomeError, Qr, KeyUnread,
               KeyUnsaved, Failed, WrongAccount, NothingKept, Local>
      detail_;
};

template <class T> using Result = std::expected<T, PairError>;

struct Request {
  std::optional<std::string> cloud;
  std::optional<std::string> kind;
  std::optional<std::string> name;
  CredentialStore store = CredentialStore::Keychain;
  bool operator==(const Request&) const = default;
};

struct Started {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  Seconds interval{1};
  bool operator==(const Started&) const = default;
};

struct UserCodeRule {
  std::string alphabet;
  std::size_t length = 0;
};
// The embedded rule, read once; none when it does not read.
[[nodiscard]] const std::optional<UserCodeRule>& user_code_rule();

// One claim's outcome.
struct Pending {
  bool operator==(const Pending&) const = default;
};
struct SlowDown {
  Seconds interval;
  bool operator==(const SlowDown&) const = default;
};
struct Refused {
  bool operator==(const Refused&) const = default;
};
struct Expired {
  bool operator==(const Expired&) const = default;
};
struct Mismatch {
  std::string account;
  bool operator==(const Mismatch&) const = default;
};
struct Issued {
  home::Credential credential;
  std::optional<std::string> account;
  bool operator==(const Issued&) const = default;
};
using Claim = std::variant<Pending, SlowDown, Refused, Expired, Mismatch, Issued>;

// The first report's outcome: active, refused with its status, or not landed with the reason.
using Report = cloud::machine::Outcome;

struct Paired {
  home::Credential credential;
  std::string account;
  Report report;
};

// Texts with no control, zero-width or direction character.
[[nodiscard]] bool showable(std::string_view text) noexcept;

// The base address: the first candidate left non-empty after trimming and losing its trailing
// "/"s; NoCloud when none is.
[[nodiscard]] Result<std::string> cloud_of(std::optional<std::string_view> given,
                                           std::optional<std::string_view> variable,
                                           std::optional<std::string_view> built_in);
// The build's own cloud: empty unless the build names one.
[[nodiscard]] std::string_view built_in_cloud() noexcept;

// The machine name: `--name`, else HOSTNAME, COMPUTERNAME or /etc/hostname, cleaned and cut to
// 64 characters; "this machine" when nothing is left.
[[nodiscard]] std::string machine_name(const std::optional<std::string>& given);

// The start body, its members in byte order.
[[nodiscard]] json::Value start_body(std::string_view name, std::string_view kind,
                                     const host::Host& host);
[[nodiscard]] Result<json::Value> start_reply(std::string_view cloud, const cloud::Reply& reply);
[[nodiscard]] Result<Started> started(const json::Value& answer);
[[nodiscard]] Result<std::string> link_of(const json::Value& reply, std::string_view member);
[[nodiscard]] bool is_issued_user_code(std::string_view code);
// The QR drawing of the text alone: light modules as blocks, two rows to a line.
[[nodiscard]] Result<std::string> qr_drawing(std::string_view text);
[[nodiscard]] Result<std::string> approval_prompt(const Started& started, std::string_view account);
// The prompt, or the fallback line when no QR code can be drawn.
[[nodiscard]] std::string shown_prompt(const Started& started, std::string_view account);
[[nodiscard]] json::Value claim_body(const Started& started, std::string_view account);
[[nodiscard]] Result<Claim> claim_of(std::string_view cloud, const json::Value& answer);
[[nodiscard]] Result<Issued> issued(std::string_view cloud, const json::Value& answer);
[[nodiscard]] std::optional<std::string> shown_account(const json::Value& answer);
[[nodiscard]] Result<std::string> email_of(std::string_view text);
[[nodiscard]] std::optional<Path> still_enabling(const places::Places& places);

// The claim loop's waits: the interval in force and the next wait.
struct Poll {
  Seconds interval;
  Seconds wait;
  bool operator==(const Poll&) const = default;
};
// One step of the claim loop, pure: the next waits after a claim answered `reply`, or the
// issued credential, or the error that ends the pairing.
[[nodiscard]] Result<std::variant<Poll, Issued>> after_claim(std::string_view cloud, Poll poll,
                                                             const cloud::Reply& reply);

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Sleep = std::function<boost::asio::awaitable<void>(Seconds)>;
using Call = std::function<boost::asio::awaitable<std::expected<cloud::Reply, cloud::CloudError>>(
    json::Value body)>;

// Claims until the code is issued, refused or out of time; the deadline starts at the call.
[[nodiscard]] boost::asio::awaitable<Result<Issued>>
claimed(std::string cloud, Seconds interval, json::Value body, Call claim, Clock now, Sleep sleep);

using Detect = std::function<std::vector<detect::EngineInfo>()>;
// Engine detection over the user's places.
[[nodiscard]] Detect detecting(places::Places places);

// Keeps the issued credential and reports the machine once; declines it when it cannot be kept.
[[nodiscard]] boost::asio::awaitable<Result<Paired>> kept(boost::asio::any_io_executor blocking,
                                                          const home::Home& home,
                                                          CredentialStore store, Issued issued,
                                                          Detect detect);

// The cloud's base address, its client, and the start body of this machine: the steps pairing
// and enrolment share before their first call.
struct Opened {
  std::string base;
  cloud::Cloud client;
  json::Value body;
};
[[nodiscard]] boost::asio::awaitable<Result<Opened>>
opened(boost::asio::any_io_executor blocking, const Request& request, std::string_view kind);

using Show = std::function<void(const Started&)>;

// The whole pairing on the caller's runtime, its blocking work on `blocking`.
[[nodiscard]] boost::asio::awaitable<Result<Paired>>
this_machine(boost::asio::any_io_executor blocking, home::Home home, Request request,
             std::string account, Show show, Detect detect);

// The two lines printed after a pairing or enrolment.
[[nodiscard]] std::string paired_lines(const Paired& paired, const home::Home& home);

// The waits of the claim loop and the first report, real.
[[nodiscard]] boost::asio::awaitable<void> slept(Seconds delay);

} // namespace corvane::pair
