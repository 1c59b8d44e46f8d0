/*
 * Runs device pairing and key enrolment in memory and then recognizes the credentials it issued. A
 * pairing starts with a device code and a user code; the approve or deny link finds it by user
 * code and sets a flag, and the machine's claims find it by device code and read that flag. A
 * successful claim or enrolment adds a machine, whose credential the decline, unpair and report
 * calls then look up. One mutex guards this state for the handlers and the test's calls alike.
 */
#include "fake_pairing.hpp"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::fakes {

namespace {

using Json = nlohmann::json;

// Twenty consonants: a user code holds no vowel, no Y and no digit.
constexpr std::string_view alphabet = "BCDFGHJKLMNPQRSTVWXZ";

Scripted json_reply(unsigned status, const Json& body) {
  return reply(status, body.dump());
}

// One generator serves all callers, so it has a lock of its own, apart from any object's. `from`
// must not be empty, or the upper bound would wrap around.
std::string random_text(std::string_view from, std::size_t length) {
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard hold(lock);
  std::uniform_int_distribution<std::size_t> pick(0, from.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i)
    out += from[pick(random)];
  return out;
}

// The query member `name` of a request target.
std::optional<std::string> query_of(const std::string& target, const std::string& name) {
  // From "/approve?code=BCDF-GHJK" the member "code" gives "BCDF-GHJK". The first match wins, an
  // empty value is returned as empty text, and percent escapes are not decoded.
  auto q = target.find('?');
  if (q == std::string::npos)
    return std::nullopt;
  std::string rest = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= rest.size()) {
    auto amp = rest.find('&', at);
    std::string pair = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (pair.starts_with(name + "="))
      return pair.substr(name.size() + 1);
    if (amp == std::string::npos)
      break;
    at = amp + 1;
  }
  return std::nullopt;
}

std::optional<std::string> bearer_of(const Logged& request) {
  auto found = request.headers.find("authorization");
  if (found == request.headers.end() || !found->second.starts_with("Bearer "))
    return std::nullopt;
  // 7 is the length of "Bearer ", with its space.
  return found->second.substr(7);
}

} // namespace

FakePairing::FakePairing(FakeCloud& cloud, std::string account, Clock now)
    : cloud_(cloud), account_(std::move(account)), now_(std::move(now)) {
  cloud_.handle("POST", "/machine-pairings", [this](const Logged& r) { return start(r); });
  cloud_.handle("POST", "/machine-pairings/claim", [this](const Logged& r) { return claim(r); });
  cloud_.handle("POST", "/machine-pairings/enroll", [this](const Logged& r) { return enrol(r); });
  cloud_.handle("GET", "/approve", [this](const Logged& r) { return approval(r, true); });
  cloud_.handle("GET", "/deny", [this](const Logged& r) { return approval(r, false); });
  cloud_.handle("POST", "/machine/decline",
                [this](const Logged& r) { return machine_call(r, "decline"); });
  cloud_.handle("POST", "/machine/unpair",
                [this](const Logged& r) { return machine_call(r, "unpair"); });
  cloud_.handle("PUT", "/machine/report",
                [this](const Logged& r) { return machine_call(r, "report"); });
}

FakePairing::~FakePairing() {
  // The handlers capture `this`, so the cloud is stopped before the members go away.
  cloud_.stop();
}

void FakePairing::interval(int seconds) {
  std::lock_guard hold(lock_);
  interval_ = seconds;
}

void FakePairing::claims(std::vector<Scripted> answers) {
  std::lock_guard hold(lock_);
  // Appended after the answers still waiting; each claim takes one.
  for (auto& a : answers)
    scripted_.push_back(std::move(a));
}

void FakePairing::enrolment_key(std::string key) {
  std::lock_guard hold(lock_);
  keys_.insert(std::move(key));
}

void FakePairing::lifetime(std::chrono::seconds lifetime) {
  std::lock_guard hold(lock_);
  lifetime_ = lifetime;
}

FakePairing::Machine FakePairing::issued_machine() {
  std::lock_guard hold(lock_);
  // Adds a machine without any pairing or key, for tests that begin with a paired machine.
  issue();
  return machines_.back();
}

std::vector<FakePairing::Pairing> FakePairing::pairings() {
  std::lock_guard hold(lock_);
  return pairings_;
}

std::vector<FakePairing::Machine> FakePairing::machines() {
  std::lock_guard hold(lock_);
  return machines_;
}

std::vector<std::string> FakePairing::reports() {
  std::lock_guard hold(lock_);
  return reports_;
}

std::size_t FakePairing::unknown_bearers() {
  std::lock_guard hold(lock_);
  return unknown_;
}

std::string FakePairing::masked(const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos || at == 0)
    return "***";
  return email.substr(0, 1) + "***" + email.substr(at);
}

// The caller must hold `lock_`, which is not taken again here. The new machine is last in
// `machines_`, where callers read its credential.
std::string FakePairing::issue() {
  Machine machine;
  // Padded to 26 digits: serial 1 gives "mch_", 25 zeros and "1".
  machine.machine_id = fmt::format("mch_{:026d}", ++serial_);
  machine.credential =
      "cmc_" + machine.machine_id + "." +
      random_text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 43);
  machines_.push_back(machine);
  return machine.machine_id;
}

Scripted FakePairing::start(const Logged&) {
  std::lock_guard hold(lock_);
  Pairing pairing;
  pairing.device_code = random_text("abcdefghijklmnopqrstuvwxyz0123456789", 40);
  pairing.user_code = random_text(alphabet, 4) + "-" + random_text(alphabet, 4);
  // Lifetimes are measured from here by the injected clock, so a test can expire a pairing without
  // waiting.
  pairing.started = now_();
  pairings_.push_back(pairing);
  const std::string page = cloud_.url() + "/approve";
  return json_reply(200, Json{{"deviceCode", pairing.device_code},
                              {"userCode", pairing.user_code},
                              {"verificationUri", page},
                              {"verificationUriComplete", page + "?code=" + pairing.user_code},
                              {"interval", interval_}});
}

Scripted FakePairing::approval(const Logged& request, bool approve) {
  auto code = query_of(request.target, "code");
  std::lock_guard hold(lock_);
  // Only the flag for this link is set and the other is left alone. As `claim` checks `denied`
  // first, a pairing with both flags is denied.
  for (auto& pairing : pairings_)
    if (code && pairing.user_code == *code) {
      (approve ? pairing.approved : pairing.denied) = true;
      Scripted page = reply(200, approve ? "<html><body>Approved.</body></html>"
                                         : "<html><body>Refused.</body></html>");
      return page.header("Content-Type", "text/html");
    }
  return reply(404, "<html><body>No such code.</body></html>");
}

Scripted FakePairing::claim(const Logged& request) {
  Json body = Json::parse(request.body, nullptr, false);
  std::lock_guard hold(lock_);
  // Scripted answers come before the body is checked, so even a malformed claim uses one up, and
  // the pairing stays as it was.
  if (!scripted_.empty()) {
    Scripted next = std::move(scripted_.front());
    scripted_.pop_front();
    return next;
  }
  if (!body.is_object() || !body.contains("deviceCode") || !body["deviceCode"].is_string())
    return json_reply(400, Json{{"error", "bad_request"}});
  for (auto& pairing : pairings_) {
    if (pairing.device_code != body["deviceCode"].get<std::string>())
      continue;
    // Kept on the pairing, so a later claim that leaves it out is compared with the account named
    // earlier.
    if (body.contains("expectedAccount") && body["expectedAccount"].is_string())
      pairing.expected = body["expectedAccount"].get<std::string>();
    // A credential is handed out once: after that the same device code reads as expired. The limit
    // itself counts as expired, so a lifetime of 60 seconds ends at exactly 60.
    if (pairing.issued || now_() - pairing.started >= lifetime_)
      return json_reply(200, Json{{"status", "expired"}});
    if (pairing.denied)
      return json_reply(200, Json{{"status", "denied"}});
    if (!pairing.approved)
      return json_reply(200, Json{{"status", "pending"}});
    // Nothing is issued on a mismatch, so a later claim that names the right account can still
    // succeed within the lifetime.
    if (pairing.expected != account_)
      return json_reply(200, Json{{"status", "account-mismatch"},
                                  {"account", {{"maskedEmail", masked(account_)}}}});
    pairing.issued = true;
    issue();
    const auto& machine = machines_.back();
    return json_reply(200, Json{{"status", "paired"},
                                {"account", {{"maskedEmail", masked(account_)}}},
                                {"issued",
                                 {{"machine", {{"machineId", machine.machine_id}}},
                                  {"credential", machine.credential}}}});
  }
  // An unknown device code gets the same answer as an expired one.
  return json_reply(200, Json{{"status", "expired"}});
}

Scripted FakePairing::enrol(const Logged& request) {
  Json body = Json::parse(request.body, nullptr, false);
  std::lock_guard hold(lock_);
  // `erase` uses the key up, so it enrolls one machine and a second try is refused. The type
  // checks come first, so a malformed body removes no key.
  if (!body.is_object() || !body.contains("key") || !body["key"].is_string() ||
      keys_.erase(body["key"].get<std::string>()) == 0)
    return json_reply(400, Json{{"error", "machine_enrollment_key_refused"},
                                {"message", "the key enrolls no machine"}});
  issue();
  const auto& machine = machines_.back();
  return json_reply(200, Json{{"account", {{"maskedEmail", masked(account_)}}},
                              {"issued",
                               {{"machine", {{"machineId", machine.machine_id}}},
                                {"credential", machine.credential}}}});
}

Scripted FakePairing::machine_call(const Logged& request, const std::string& what) {
  auto bearer = bearer_of(request);
  std::lock_guard hold(lock_);
  for (auto& machine : machines_) {
    // A declined or unpaired machine is passed over like a stranger, so its next call of any kind
    // ends in the 401 below.
    if (!bearer || machine.credential != *bearer || machine.declined || machine.unpaired)
      continue;
    if (what == "decline")
      machine.declined = true;
    else if (what == "unpair")
      machine.unpaired = true;
    else
      reports_.push_back(request.body);
    return json_reply(200,
                      what == "report" ? Json{{"engineProfiles", Json::array()}} : Json::object());
  }
  // Counts requests with no bearer at all as well as those with an unknown or ended one.
  ++unknown_;
  return json_reply(401, Json{{"message", "the credential is not known"}});
}

} // namespace corvane::fakes
