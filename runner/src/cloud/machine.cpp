/*
 * Holds the machine credential in memory, makes its successor and sends the two calls made with
 * it. The current record and the text it replaced have separate locks. Minting changes nothing in
 * memory: a new record counts only once it is handed to replace. Reporting sorts each reply into
 * an outcome and repeats only failed attempts, while declining tries once.
 */
#include "cloud/machine.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "redact/redactor.hpp"

namespace corvane::cloud::machine {

namespace asio = boost::asio;

Credentials::Credentials(home::Credential current, Now now)
    : current_(std::move(current)), now_(std::move(now)) {}

home::Credential Credentials::current() const {
  std::lock_guard hold(current_lock_);
  return current_;
}

std::vector<std::string> Credentials::known() const {
  std::vector<std::string> texts;
  {
    std::lock_guard hold(current_lock_);
    texts.push_back(current_.credential);
  }
  std::lock_guard hold(previous_lock_);
  // The entry is not removed when its time ends; it is only left out from then on.
  if (previous_ && now_() < previous_->until)
    texts.push_back(previous_->credential);
  return texts;
}

void Credentials::replace(home::Credential next) {
  std::lock_guard hold(current_lock_);
  // A record with the same credential text leaves the previous entry and its deadline as they are.
  // Otherwise the old text takes the single place for a replaced one, with a full hour ahead of
  // it.
  if (next.credential != current_.credential) {
    auto until = now_() + previous_known;
    std::lock_guard hold_previous(previous_lock_);
    previous_ = Previous{current_.credential, until};
  }
  current_ = std::move(next);
}

std::string MachineError::message() const {
  return fmt::format("the secure random source failed: {}", detail_);
}

std::expected<home::Credential, MachineError> minted(const home::Credential& current) {
  unsigned char bytes[minted_bytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return std::unexpected(MachineError(text));
  }
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters.
  auto encoded =
      redact::url_safe_base64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // The copy keeps the rest of the record, so only the credential differs.
  home::Credential next = current;
  next.credential = fmt::format("{}_{}.{}", credential_prefix, current.machine_id, encoded);
  return next;
}

Outcome outcome_of(const std::expected<Reply, CloudError>& result) {
  if (!result)
    return Failed{result.error().message()};
  auto status = result->status;
  if (status >= 200 && status <= 299) {
    static const auto pointer = json::Value::json_pointer("/machine/engineProfiles");
    const auto& body = result->body;
    if (body.is_object() && body.contains(pointer))
      return Reported{protocol::driven_profiles(body.at(pointer))};
    return Reported{};
  }
  // These may pass with time, so report can try again. Any other status outside 2xx, such as 404,
  // is Refused and ends its loop.
  if (status == 429 || status >= 500)
    return Failed{CloudError::http_status(status).message()};
  return Refused{status};
}

asio::awaitable<void> slept(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Outcome> report(asio::any_io_executor blocking, home::Credential record,
                                protocol::MachineReport machine_report, bool wait, Sleep sleep) {
  auto cloud = co_await built(std::move(blocking), record.cloud);
  // A client that cannot be built ends the call at once, even when wait is set.
  if (!cloud)
    co_return Failed{cloud.error().message()};
  const json::Value body = json::Value::parse(json::compact(machine_report.to_json()));
  std::chrono::seconds delay{1};
  for (;;) {
    // Both values are moved into the call, so each attempt needs its own copies.
    std::optional<json::Value> sent = body;
    std::optional<std::string> bearer = record.credential;
    auto result =
        co_await cloud->call(Method::Put, "/machine/report", std::move(bearer), std::move(sent));
    auto outcome = outcome_of(result);
    if (!wait || !std::holds_alternative<Failed>(outcome))
      co_return outcome;
    co_await sleep(delay);
    // After 16 s the doubling gives 32, which the cap cuts to 30, where it stays.
    delay = std::min(delay * 2, report_delay_cap);
  }
}

asio::awaitable<bool> decline(asio::any_io_executor blocking, home::Credential record) {
  auto cloud = co_await built(std::move(blocking), record.cloud);
  // A missing client, a failed call and a status outside 2xx all give the same false.
  if (!cloud)
    co_return false;
  std::optional<json::Value> no_body;
  std::optional<std::string> bearer = record.credential;
  auto reply =
      co_await cloud->call(Method::Post, "/machine/decline", std::move(bearer), std::move(no_body));
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

} // namespace corvane::cloud::machine
