/*
 * Pairs a machine with a cloud account and carries the credential from the first request to the
 * home that keeps it. The main coroutine checks the store, opens a client, posts the start, shows
 * the code and polls the claim until it is settled or the time runs out, then stores the
 * credential and reports the machine. Plain functions turn the JSON replies into typed results or
 * a PairError, which leaves the coroutines the calls, the waits and their order. Enrolment by key
 * shares the opening, the reading of the credential and the keeping.
 */
#include "pair/pair.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <qrencode.h>

#include "cloud/protocol.hpp"
#include "embedded/pair_user_code.hpp"
#include "event/event.hpp"
#include "local/error.hpp"
#include "process/pool.hpp"
#include "text/text.hpp"
#include "text/url.hpp"
#include "trust/shown.hpp"

#ifndef CORVANE_BUILT_IN_CLOUD
#define CORVANE_BUILT_IN_CLOUD ""
#endif

namespace corvane::pair {

namespace asio = boost::asio;

namespace {

constexpr std::string_view cloud_variable = "CORVANE_CLOUD";

bool is_2xx(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// An unset variable and one that is not UTF-8 both give none. A variable set to nothing gives an
// empty text, which `cloud_of` passes over. The value is copied because a later change to the
// environment may overwrite it.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_utf8(value))
    return std::nullopt;
  return std::string(value);
}

// The member's text when it is a non-empty showable string.
std::optional<std::string> showable_text(const json::Value& object, std::string_view member) {
  auto text = event::present_text(object, member);
  if (!text || !showable(*text))
    return std::nullopt;
  return text;
}

// The pointer leads into `object`, so it is good for as long as that value lives unchanged. A
// value that is not an object gives null, the same as a missing member.
const json::Value* member_of(const json::Value& object, std::string_view name) {
  if (!object.is_object())
    return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool error_is(const json::Value& body, std::string_view code) {
  const auto* error = member_of(body, "error");
  return error != nullptr && error->is_string() && error->get_ref<const std::string&>() == code;
}

// A JSON integer above zero, in seconds.
std::optional<Seconds> positive_seconds(const json::Value* value) {
  if (value == nullptr)
    return std::nullopt;
  // The cap is applied before the cast, so a huge number cannot wrap into a negative count. Zero,
  // fractions and text give none, for which both callers use one second.
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>() > 0
               ? std::optional<Seconds>(Seconds(static_cast<Seconds::rep>(
                     std::min<std::uint64_t>(value->get<std::uint64_t>(), 1ULL << 40))))
               : std::nullopt;
  if (value->is_number_integer() && value->get<std::int64_t>() > 0)
    return Seconds(std::min<std::int64_t>(value->get<std::int64_t>(), std::int64_t{1} << 40));
  return std::nullopt;
}

} // namespace

// --- the error --------------------------------------------------------------------------------

PairError PairError::not_api(std::string cloud, std::string answered) {
  return PairError(NotApi{std::move(cloud), std::move(answered)});
}
PairError PairError::blocked(std::string cloud, std::string message) {
  return PairError(Blocked{std::move(cloud), std::move(message)});
}
PairError PairError::cloud(cloud::CloudError error) {
  return {Kind::Cloud, std::move(error)};
}
PairError PairError::home(home::HomeError error) {
  return {Kind::Home, std::move(error)};
}
PairError PairError::qr(std::string reason) {
  return PairError(Qr{std::move(reason)});
}
PairError PairError::key_unread(std::string path, std::string reason) {
  return PairError(KeyUnread{std::move(path), std::move(reason)});
}
PairError PairError::key_unsaved(std::string path, std::string reason) {
  return PairError(KeyUnsaved{std::move(path), std::move(reason)});
}
PairError PairError::failed(std::uint16_t status, json::Value body) {
  return PairError(Failed{status, std::move(body)});
}
PairError PairError::wrong_account(std::string account) {
  return PairError(WrongAccount{std::move(account)});
}
PairError PairError::nothing_kept(PairError first, bool dropped) {
  // The first error sits behind a pointer because an error cannot hold another of its own type by
  // value.
  return PairError(NothingKept{std::make_shared<const PairError>(std::move(first)), dropped});
}
PairError PairError::local(const local::LocalError& error) {
  // The sentence is made now and the error itself is not kept.
  return PairError(Local{error.message()});
}

namespace {

// The sentence of a kind that carries nothing.
std::string bare_message(PairError::Kind kind) {
  using Kind = PairError::Kind;
  switch (kind) {
  case Kind::NoCloud:
    return fmt::format("no Corvane cloud is named: pass --cloud or set {}", cloud_variable);
  case Kind::NoCode:
    return "the cloud gave no pairing code";
  case Kind::NoPage:
    return "the cloud named no page this runner can show to approve the code on";
  case Kind::KeyRefused:
    return "the enrollment key enrolls no machine: it is used, expired, revoked or unknown; make "
           "a new one in Settings › Machines › Server";
  case Kind::NoCredential:
    return "the cloud approved the code but sent no credential";
  case Kind::NoAccount:
    return "the cloud approved the code but named no account this runner can show";
  case Kind::Expired:
    return "the pairing code expired before it was approved";
  case Kind::PollsSpent:
    return "this pairing asked for its credential as often as it may: run `corvane pair` again";
  case Kind::Denied:
    return "the pairing code was refused in the Corvane app";
  case Kind::UnknownClaim:
    return "the cloud answered the claim with something this runner does not know";
  case Kind::NoTerminal:
    return "without a terminal to ask for the account, pass --expect-account <email>";
  case Kind::NotEmail:
    return "the Corvane account is named by its email address";
  default:
    // The kinds that carry a detail say it through their detail.
    return {};
  }
}

// The sentence of each kind, from what it carries.
struct Sentence {
  // Read for the kinds without a detail alone; the others pick their sentence by the type they
  // carry. A new detail type needs its own overload here, or the visit does not compile.
  PairError::Kind kind;
  std::string operator()(std::monostate) const { return bare_message(kind); }
  std::string operator()(const PairError::NotApi& e) const {
    return fmt::format(
        "{} is not the Corvane api: it answered {} where the api starts a pairing. A released "
        "runner already knows its api, so leave out --cloud and {}; otherwise name the address "
        "of the Corvane api, never the app your browser opens",
        trust::shown(e.cloud), e.answered, cloud_variable);
  }
  std::string operator()(const PairError::Blocked& e) const {
    // The message is the cloud's own text: shown, so no hidden character reaches the terminal.
    return fmt::format(
        "{} stopped the pairing at its security filter before it reached the api: {}",
        trust::shown(e.cloud), trust::shown(e.message));
  }
  std::string operator()(const cloud::CloudError& e) const { return e.message(); }
  std::string operator()(const home::HomeError& e) const { return e.message(); }
  std::string operator()(const PairError::Qr& e) const {
    return fmt::format("cannot draw the approval link as a QR code: {}", e.reason);
  }
  std::string operator()(const PairError::KeyUnread& e) const {
    return fmt::format("cannot read the enrollment key from {}: {}", trust::shown(e.path),
                       e.reason);
  }
  std::string operator()(const PairError::KeyUnsaved& e) const {
    return fmt::format("cannot save the enrollment key to {}: {}", trust::shown(e.path), e.reason);
  }
  std::string operator()(const PairError::Failed& e) const {
    // JSON's escapes leave direction and zero-width marks as they are: shown as well.
    return fmt::format("pairing failed (HTTP {}): {}", e.status,
                       trust::shown(json::compact(e.body)));
  }
  std::string operator()(const PairError::WrongAccount& e) const {
    return fmt::format("the code was approved by {}, not by the account you named: nothing is kept",
                       trust::shown(e.account));
  }
  std::string operator()(const PairError::NothingKept& e) const {
    // The first error's full sentence is nested in this one, then the ending tells whether the
    // user still has to remove the machine by hand.
    return fmt::format("{}: nothing is kept, {}", e.first ? e.first->message() : std::string(),
                       e.dropped ? "and the cloud dropped this machine"
                                 : "decline this machine in Settings › Machines");
  }
  std::string operator()(const PairError::Local& e) const { return e.message; }
};

} // namespace

std::string PairError::message() const {
  return std::visit(Sentence{kind_}, detail_);
}

// --- texts --------------------------------------------------------------------------------------

bool showable(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    auto scalar = text::decode_at(text, at);
    if (!scalar.valid)
      return false;
    char32_t c = scalar.point;
    // Besides the control characters this stops zero-width and direction marks, U+200B to U+200F,
    // U+202A to U+202E and U+2066 to U+2069, which can make a text look different from what it
    // holds. Empty text passes, so callers test for that themselves.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      return false;
    at += scalar.length;
  }
  return true;
}

std::string_view built_in_cloud() noexcept {
  return CORVANE_BUILT_IN_CLOUD;
}

Result<std::string> cloud_of(std::optional<std::string_view> given,
                             std::optional<std::string_view> variable,
                             std::optional<std::string_view> built_in) {
  // The order is the precedence: the argument, then the variable, then the built-in address. A
  // candidate with nothing but white space or slashes is passed over, not refused, so a blank
  // argument still falls through to the variable.
  for (const auto& candidate : {given, variable, built_in}) {
    if (!candidate)
      continue;
    std::string_view text = text::trimmed_white_space(*candidate);
    // Every closing slash goes, so `host//` and `host` name the same cloud.
    while (!text.empty() && text.back() == '/')
      text.remove_suffix(1);
    if (!text.empty())
      return std::string(text);
  }
  return std::unexpected(PairError(PairError::Kind::NoCloud));
}

Result<std::string> email_of(std::string_view given) {
  const auto refused = std::unexpected(PairError(PairError::Kind::NotEmail));
  std::string text = text::lowered(text::trimmed_white_space(given));
  // The limit counts characters, not bytes, so letters outside ASCII count once.
  if (text::char_count(text) > account_limit)
    return refused;
  for (std::size_t at = 0; at < text.size();) {
    auto scalar = text::decode_at(text, at);
    if (!scalar.valid || text::is_white_space(scalar.point))
      return refused;
    at += scalar.length;
  }
  if (!showable(text))
    return refused;
  auto at = text.find('@');
  if (at == std::string::npos || at == 0)
    return refused;
  std::string_view domain = std::string_view(text).substr(at + 1);
  if (domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos ||
      domain.starts_with('.') || text.ends_with('.'))
    return refused;
  return text;
}

const std::optional<UserCodeRule>& user_code_rule() {
  // Parsed once, at the first call, and kept for the life of the process. A failed parse is kept
  // too, and `is_issued_user_code` then refuses each code.
  static const std::optional<UserCodeRule> rule = []() -> std::optional<UserCodeRule> {
    auto doc = json::parse(embedded::pair_user_code());
    if (!doc || !doc->is_object())
      return std::nullopt;
    const auto* alphabet = member_of(*doc, "alphabet");
    const auto* length = member_of(*doc, "length");
    if (alphabet == nullptr || !alphabet->is_string() || length == nullptr ||
        !length->is_number_unsigned())
      return std::nullopt;
    return UserCodeRule{alphabet->get<std::string>(), length->get<std::size_t>()};
  }();
  return rule;
}

bool is_issued_user_code(std::string_view code) {
  const auto& rule = user_code_rule();
  if (!rule)
    return false;
  auto hyphen = code.find('-');
  // Exactly one hyphen is allowed, which leaves two parts to measure.
  if (hyphen == std::string_view::npos || code.find('-', hyphen + 1) != std::string_view::npos)
    return false;
  // The rule's length leaves the hyphen out: with a length of 8, four characters, a hyphen and
  // four more fit, nine in all, provided the eight are in the alphabet.
  const std::size_t half = rule->length / 2;
  auto part_fits = [&](std::string_view part) {
    return part.size() == half && std::ranges::all_of(part, [&](char c) {
             return c != '\0' && rule->alphabet.find(c) != std::string::npos;
           });
  };
  return part_fits(code.substr(0, hyphen)) && part_fits(code.substr(hyphen + 1));
}

Result<std::string> link_of(const json::Value& reply, std::string_view member) {
  const auto no_page = std::unexpected(PairError(PairError::Kind::NoPage));
  auto text = showable_text(reply, member);
  if (!text)
    return no_page;
  auto url = text::url::parse(*text);
  // The link is shown to the user and drawn as a QR code, so schemes that do not lead to a web
  // page are refused here.
  if (!url || (url->scheme() != "http" && url->scheme() != "https"))
    return no_page;
  // The parser's own spelling is returned, so the link shown is the one that was checked, not the
  // text as it came.
  return url->href();
}

std::optional<std::string> shown_account(const json::Value& answer) {
  const auto* account = member_of(answer, "account");
  if (account == nullptr)
    return std::nullopt;
  auto masked = showable_text(*account, "maskedEmail");
  // An account that is too long or cannot be shown counts as missing. For a mismatch that costs
  // just the name in the message, but for an issued credential it makes `kept` refuse the pairing.
  if (!masked || text::char_count(*masked) > account_limit)
    return std::nullopt;
  return masked;
}

// --- the start --------------------------------------------------------------------------------

json::Value start_body(std::string_view name, std::string_view kind, const host::Host& host) {
  // An object of the default kind keeps its members in byte order of their names.
  json::Value body = json::Value::object();
  // The host's facts go in first, so a fact that shared a name with a member below would be
  // replaced by it.
  host.told(body);
  body["kind"] = std::string(kind);
  body["name"] = std::string(name);
  body["os"] = std::string(cloud::protocol::operating_system);
  body["runnerVersion"] = CORVANE_VERSION;
  return body;
}

Result<json::Value> start_reply(std::string_view cloud, const cloud::Reply& reply) {
  if (reply.status == 403) {
    // A 403 has two readings: with this error code a filter in front of the api stopped the
    // request, without it the address is taken not to be the api at all.
    if (error_is(reply.body, "request_blocked"))
      return std::unexpected(PairError::blocked(
          std::string(cloud),
          event::present_text(reply.body, "message").value_or("request_blocked")));
    return std::unexpected(PairError::not_api(std::string(cloud), "HTTP 403"));
  }
  if (reply.status == 404)
    return std::unexpected(PairError::not_api(std::string(cloud), "HTTP 404"));
  if (is_2xx(reply.status)) {
    // The api answers a start with an object, so a success with any other body is read as some web
    // site answering at this address.
    if (reply.body.is_object())
      return reply.body;
    return std::unexpected(PairError::not_api(std::string(cloud), "a web page"));
  }
  // The remaining statuses, such as 500, say nothing about whether the address is right, so they
  // are reported as a cloud error and not as a wrong address.
  return std::unexpected(PairError::cloud(cloud::CloudError::http_status(reply.status)));
}

Result<Started> started(const json::Value& answer) {
  const auto no_code = std::unexpected(PairError(PairError::Kind::NoCode));
  auto device = event::present_text(answer, "deviceCode");
  if (!device)
    return no_code;
  auto user = event::present_text(answer, "userCode");
  // The code is printed for the user to type, so one that breaks the embedded rule is treated as
  // no code at all.
  if (!user || !is_issued_user_code(*user))
    return no_code;
  auto page = link_of(answer, "verificationUri");
  if (!page)
    return std::unexpected(std::move(page.error()));
  auto complete = link_of(answer, "verificationUriComplete");
  if (!complete)
    return std::unexpected(std::move(complete.error()));
  Started out;
  out.device_code = std::move(*device);
  out.user_code = std::move(*user);
  out.verification_uri = std::move(*page);
  out.verification_uri_complete = std::move(*complete);
  // A missing, zero or unusable interval becomes one second, so the polling never runs without a
  // pause.
  out.interval = positive_seconds(member_of(answer, "interval")).value_or(Seconds{1});
  return out;
}

// --- the prompt ---------------------------------------------------------------------------------

Result<std::string> qr_drawing(std::string_view text) {
  // The copy supplies the closing NUL that the C function needs and a view does not promise.
  const std::string input(text);
  // Cleared so that a value left by an earlier call is not taken for the reason of a failure here.
  errno = 0;
  // Version 0 lets the library pick the smallest size that fits, and the last argument keeps the
  // case of letters, which matters in a link.
  QRcode* code = QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) {
    if (errno == ERANGE)
      return std::unexpected(PairError::qr("the link is longer than the largest QR code holds"));
    return std::unexpected(PairError::qr(std::strerror(errno == 0 ? EINVAL : errno)));
  }
  const int width = code->width;
  const int side = width + 2 * quiet_zone;
  // Dark modules are the terminal's own background; light ones, the quiet zone included, are
  // drawn, so the code reads on a dark terminal.
  auto light = [&](int x, int y) {
    // The width of a QR code is odd and the two margins add an even number, so the last pair of
    // rows has no lower half. It is left as background.
    if (y >= side)
      return false;
    int cx = x - quiet_zone;
    int cy = y - quiet_zone;
    if (cx < 0 || cy < 0 || cx >= width || cy >= width)
      return true;
    // The lowest bit of each module's byte is its colour, set for dark; the other bits describe
    // the module's role and are masked off.
    return (code->data[cy * width + cx] & 1) == 0;
  };
  std::string out;
  // One line of text covers two rows of modules by means of half blocks, as a terminal cell is
  // about twice as tall as it is wide. A side of 29 modules becomes 15 lines.
  for (int y = 0; y < side; y += 2) {
    if (y > 0)
      out += '\n';
    for (int x = 0; x < side; ++x) {
      bool top = light(x, y);
      bool bottom = light(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
  }
  // Nothing between the encoding check and this call returns; an early return added there would
  // have to free the code as well.
  QRcode_free(code);
  return out;
}

Result<std::string> approval_prompt(const Started& started, std::string_view account) {
  auto drawing = qr_drawing(started.verification_uri_complete);
  if (!drawing)
    return std::unexpected(std::move(drawing.error()));
  return fmt::format("Approve this machine as {} within ten minutes: open\n\n  {}\n\nor scan\n\n{}"
                     "\n\nor enter the code {} at {}",
                     account, started.verification_uri_complete, *drawing, started.user_code,
                     started.verification_uri);
}

std::string shown_prompt(const Started& started, std::string_view account) {
  // A link that cannot be drawn does not stop the pairing: the fallback line still gives the code
  // and the page, with the reason in brackets.
  auto prompt = approval_prompt(started, account);
  if (prompt)
    return std::move(*prompt);
  return fmt::format("Pairing code {}: approve it at {} as {} within ten minutes ({}).",
                     started.user_code, started.verification_uri, account,
                     prompt.error().message());
}

// --- the claims ---------------------------------------------------------------------------------

json::Value claim_body(const Started& started, std::string_view account) {
  json::Value body = json::Value::object();
  body["deviceCode"] = started.device_code;
  // Sent with each claim, so that the cloud can answer `account-mismatch` when somebody else
  // approved the code.
  body["expectedAccount"] = std::string(account);
  return body;
}

Result<Issued> issued(std::string_view cloud, const json::Value& answer) {
  const auto none = std::unexpected(PairError(PairError::Kind::NoCredential));
  const auto* given = member_of(answer, "issued");
  if (given == nullptr)
    return none;
  const auto* machine = member_of(*given, "machine");
  auto machine_id = machine ? event::present_text(*machine, "machineId") : std::nullopt;
  auto credential = event::present_text(*given, "credential");
  if (!machine_id || !credential)
    return none;
  // A missing account is passed on as none instead of failing here. The cloud has already issued
  // the credential by now, and `kept` needs it in hand to decline the machine.
  return Issued{
      home::Credential{std::move(*machine_id), std::move(*credential), std::string(cloud)},
      shown_account(answer)};
}

Result<Claim> claim_of(std::string_view cloud, const json::Value& answer) {
  const auto* status = member_of(answer, "status");
  if (status == nullptr || !status->is_string())
    return std::unexpected(PairError(PairError::Kind::UnknownClaim));
  const auto& word = status->get_ref<const std::string&>();
  if (word == "pending")
    return Pending{};
  // The cloud's interval is carried as it came; `after_claim` decides how it combines with the
  // present one.
  if (word == "slow-down")
    return SlowDown{positive_seconds(member_of(answer, "interval")).value_or(Seconds{1})};
  if (word == "denied")
    return Refused{};
  if (word == "expired")
    return Expired{};
  if (word == "account-mismatch")
    return Mismatch{shown_account(answer).value_or("another account")};
  if (word == "paired") {
    auto out = issued(cloud, answer);
    if (!out)
      return std::unexpected(std::move(out.error()));
    return std::move(*out);
  }
  // A status word not listed above ends the pairing instead of being polled again.
  return std::unexpected(PairError(PairError::Kind::UnknownClaim));
}

Result<std::variant<Poll, Issued>> after_claim(std::string_view cloud, Poll poll,
                                               const cloud::Reply& reply) {
  using Next = std::variant<Poll, Issued>;
  // The claim's word is read from a 200 alone; another success status, such as 204, ends as a
  // failure below.
  if (reply.status == 200) {
    auto claim = claim_of(cloud, reply.body);
    if (!claim)
      return std::unexpected(std::move(claim.error()));
    return std::visit(
        [&](auto&& outcome) -> Result<Next> {
          using C = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<C, Pending>) {
            // The wait goes back to the interval, so an earlier busy answer leaves no lasting
            // delay.
            return Poll{poll.interval, poll.interval};
          } else if constexpr (std::is_same_v<C, SlowDown>) {
            // The interval grows by at least the step and follows the cloud when it asks for more.
            // If the step were 5, an interval of 2 with an answer of 3 would become 7, and with an
            // answer of 10 it would become 10. Later polls keep the new interval.
            Seconds interval = std::max(poll.interval + slow_down_step, outcome.interval);
            return Poll{interval, interval};
          } else if constexpr (std::is_same_v<C, Refused>) {
            return std::unexpected(PairError(PairError::Kind::Denied));
          } else if constexpr (std::is_same_v<C, Expired>) {
            return std::unexpected(PairError(PairError::Kind::Expired));
          } else if constexpr (std::is_same_v<C, Mismatch>) {
            return std::unexpected(PairError::wrong_account(outcome.account));
          } else {
            return Next(std::move(outcome));
          }
        },
        std::move(*claim));
  }
  if (reply.status == 429) {
    // Also a 429, but a final one, so it is told apart before the backing off below.
    if (error_is(reply.body, "machine_pairing_polls_spent"))
      return std::unexpected(PairError(PairError::Kind::PollsSpent));
    // Repeated busy answers double the wait up to the cap while the interval stays as it is. If
    // the cap were 60, an interval of 5 would wait 10, 20, 40 and then 60 seconds.
    Seconds doubled = std::min(2 * std::max(poll.interval, poll.wait), busy_wait_cap);
    // The outer maximum matters when the interval is already above the cap: the wait then stays at
    // the interval instead of falling below it.
    return Poll{poll.interval, std::max(poll.interval, doubled)};
  }
  // Other statuses, server errors included, end the pairing without another try.
  return std::unexpected(PairError::failed(reply.status, reply.body));
}

asio::awaitable<Result<Issued>> claimed(std::string cloud, Seconds interval, json::Value body,
                                        Call claim, Clock now, Sleep sleep) {
  // The window is measured on the caller's clock from the start of the polling, not from a time
  // the cloud sent.
  const auto deadline = now() + claim_window;
  Poll poll{interval, interval};
  for (;;) {
    // Tested before the sleep, so no time is spent on a poll that would come too late. With 8
    // seconds left, a wait of 8 expires at once and a wait of 7 is slept.
    if (now() + poll.wait >= deadline)
      co_return std::unexpected(PairError(PairError::Kind::Expired));
    co_await sleep(poll.wait);
    // Each call consumes its body, so a copy is sent and the original stays for the next poll.
    json::Value sent = body;
    auto reply = co_await claim(std::move(sent));
    // A call that fails to bring a reply ends the pairing; only replies lead to another poll.
    if (!reply)
      co_return std::unexpected(PairError::cloud(std::move(reply.error())));
    auto next = after_claim(cloud, poll, *reply);
    if (!next)
      co_return std::unexpected(std::move(next.error()));
    if (auto* done = std::get_if<Issued>(&*next))
      co_return std::move(*done);
    poll = std::get<Poll>(*next);
  }
}

asio::awaitable<void> slept(Seconds delay) {
  // A steady timer is not shifted when the system clock is set. It lives in the coroutine's frame,
  // which outlasts the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// --- keeping ------------------------------------------------------------------------------------

asio::awaitable<Result<Paired>> kept(asio::any_io_executor blocking, const home::Home& home,
                                     CredentialStore store, Issued issued, Detect detect) {
  // `home` is a reference held across suspensions, so the caller must keep it alive until this
  // finishes. Both callers own it and await this directly.
  std::optional<PairError> first;
  // Without a name to show, the user could not tell whose account the machine joined, so the
  // credential is not even stored.
  if (!issued.account) {
    first.emplace(PairError::Kind::NoAccount);
  } else {
    if (auto stored = home.keep_in(false, issued.credential, store); !stored)
      first.emplace(PairError::home(std::move(stored.error())));
  }
  if (first) {
    // The cloud has already issued the credential, so dropping it here alone would leave a machine
    // listed that nobody runs. The outcome chooses how the error's sentence ends.
    bool dropped = co_await cloud::machine::decline(blocking, issued.credential);
    co_return std::unexpected(PairError::nothing_kept(std::move(*first), dropped));
  }
  auto engines = co_await process::on_pool(blocking, std::move(detect));
  // Failed detection does not undo the pairing: the report then goes out with no engines.
  std::vector<detect::EngineInfo> found =
      engines ? std::move(*engines) : std::vector<detect::EngineInfo>{};
  auto machine_report = cloud::protocol::MachineReport::of(found);
  // The credential is stored by now, so a refused or lost report is carried in the result and not
  // returned as an error.
  auto report = co_await cloud::machine::report(blocking, issued.credential,
                                                std::move(machine_report), false);
  co_return Paired{std::move(issued.credential), std::move(*issued.account), std::move(report)};
}

asio::awaitable<Result<Opened>> opened(asio::any_io_executor blocking, const Request& request,
                                       std::string_view kind) {
  // Kept in a named variable because `cloud_of` receives a view of its text. The name comes from a
  // literal, so `data()` ends in the NUL that `getenv` needs.
  auto variable = environment(cloud_variable.data());
  auto base = cloud_of(request.cloud, variable, built_in_cloud());
  if (!base)
    co_return std::unexpected(std::move(base.error()));
  auto client = co_await cloud::built(blocking, *base);
  if (!client)
    co_return std::unexpected(PairError::cloud(std::move(client.error())));
  const std::string name = machine_name(request.name);
  // A kind in the request wins over the caller's default, which is `device` for a pairing by code
  // and `server` for an enrolment by key.
  const std::string chosen = request.kind.value_or(std::string(kind));
  auto facts = co_await host::Host::of_this_machine(blocking, *base);
  json::Value body = start_body(name, chosen, facts);
  co_return Opened{std::move(*base), std::move(*client), std::move(body)};
}

asio::awaitable<Result<Paired>> this_machine(asio::any_io_executor blocking, home::Home home,
                                             Request request, std::string account, Show show,
                                             Detect detect) {
  // Checked first, so that nobody approves a code for a machine whose credential could not be
  // stored.
  if (auto usable = home.can_store(request.store); !usable)
    co_return std::unexpected(PairError::home(std::move(usable.error())));
  auto open = co_await opened(blocking, request, "device");
  if (!open)
    co_return std::unexpected(std::move(open.error()));
  // These references lead into `open`, which stays in this coroutine's frame until the polling is
  // over.
  const std::string& base = open->base;
  auto& client = open->client;
  std::optional<json::Value> body = std::move(open->body);
  auto reply =
      co_await client.call(cloud::Method::Post, "/machine-pairings", std::nullopt, std::move(body));
  if (!reply)
    co_return std::unexpected(PairError::cloud(std::move(reply.error())));
  auto answer = start_reply(base, *reply);
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));
  auto begun = started(*answer);
  if (!begun)
    co_return std::unexpected(std::move(begun.error()));
  // Called once, before the first poll, as the user can approve nothing until the code is seen.
  show(*begun);
  // Holds `client` by reference and hands back its awaitable, so it must not be used after this
  // coroutine ends.
  Call claim = [&client](json::Value sent) {
    std::optional<json::Value> carried = std::move(sent);
    return client.call(cloud::Method::Post, "/machine-pairings/claim", std::nullopt,
                       std::move(carried));
  };
  // The clock and the sleep are passed in, so the polling loop has no time source of its own and
  // follows whichever pair it is given.
  auto got = co_await claimed(base, begun->interval, claim_body(*begun, account), std::move(claim),
                              std::chrono::steady_clock::now, slept);
  if (!got)
    co_return std::unexpected(std::move(got.error()));
  co_return co_await kept(blocking, home, request.store, std::move(*got), std::move(detect));
}

Detect detecting(places::Places places) {
  // The closure owns its copy of the places, because it runs later on the blocking pool, when the
  // caller's may be gone.
  return [places = std::move(places)] { return detect::engines(places); };
}

std::string paired_lines(const Paired& paired, const home::Home& home) {
  std::string out =
      fmt::format("Paired as {} for {}. Start the runner with `corvane daemon --home {}`.\n",
                  trust::shown(paired.credential.machine_id), trust::shown(paired.account),
                  trust::shown_path(home.path()));
  std::visit(
      [&](const auto& outcome) {
        using O = std::decay_t<decltype(outcome)>;
        // The pairing holds in all the branches, so a report that failed adds a note about the
        // daemon's next start instead of an error.
        if constexpr (std::is_same_v<O, cloud::machine::Reported>)
          out += "The machine is active in Corvane.\n";
        else if constexpr (std::is_same_v<O, cloud::machine::Refused>)
          out += fmt::format("The cloud refused the machine's report (HTTP {}): the daemon "
                             "reports again when it starts.\n",
                             outcome.status);
        else
          out += fmt::format(
              "The machine's report did not land ({}): the daemon reports when it starts.\n",
              trust::shown(outcome.message));
      },
      paired.report);
  return out;
}

} // namespace corvane::pair
