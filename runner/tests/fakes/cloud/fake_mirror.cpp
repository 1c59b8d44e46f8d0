/*
 * Plays the storing side of session mirroring: each request is recorded, then matched with a
 * queued or random fault, then answered by its path. Acts go on to a per-name list in which an
 * event's index is its sequence number, so the list's size is the next number expected. One mutex
 * covers the records, the faults and the lists; the private methods rely on `answer` having taken
 * it.
 */
#include "fake_mirror.hpp"

#include <utility>

namespace corvane::fakes {

namespace {

// A post starting at this number or above is answered with "gap", whatever is stored.
constexpr std::uint64_t guess_floor = 2'147'483'648ULL; // 2^31

// Fills base-32 digits from the right and never writes index 0. For 7919 the remainders are 15, 23
// and 7, so the text is 23 zeros and then "7qf".
std::string crockford(std::uint64_t n) {
  static constexpr char alphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
  std::string out(26, '0');
  for (std::size_t i = 26; i-- > 1 && n > 0; n /= 32)
    out[i] = alphabet[n % 32];
  return out;
}

Scripted json_reply(unsigned status, const nlohmann::json& body) {
  return reply(status, body.dump());
}

} // namespace

FakeMirror::FakeMirror(FakeCloud& cloud) {
  for (const char* what : {"acts", "native", "stream", "hand"})
    cloud.handle(
        "POST", std::string("/session-mirror/") + what,
        [this, what = std::string(what)](const Logged& request) { return answer(what, request); });
}

void FakeMirror::script(const std::string& what, Fault fault) {
  std::lock_guard hold(lock_);
  faults_[what].push_back(fault);
}

void FakeMirror::random(Random random) {
  std::lock_guard hold(lock_);
  // Reseeding restarts the sequence, so the same seed and the same order of requests draw the same
  // faults.
  engine_.seed(random.seed);
  random_ = random;
}

void FakeMirror::hand_answer(Json body) {
  std::lock_guard hold(lock_);
  hand_answer_ = std::move(body);
}

std::optional<FakeMirror::Fault> FakeMirror::fault_for(const std::string& what) {
  // Queued faults go first, one per request, and draw nothing from the random source.
  auto& queued = faults_[what];
  if (!queued.empty()) {
    Fault next = queued.front();
    queued.pop_front();
    return next;
  }
  if (what != "acts" || !random_)
    return std::nullopt;
  std::uniform_real_distribution<double> chance(0, 1);
  Fault drawn;
  drawn.status = 200;
  if (random_->delay_most.count() > 0)
    drawn.delay = std::chrono::milliseconds(
        std::uniform_int_distribution<std::int64_t>(0, random_->delay_most.count())(engine_));
  // The cut is drawn only when the 503 was not: with 0.2 and 0.5, about 20% of posts get a 503 and
  // 40% a cut answer.
  if (chance(engine_) < random_->unavailable)
    drawn.status = 503;
  else if (chance(engine_) < random_->cut)
    drawn.cut_after_storing = true;
  return drawn;
}

Scripted FakeMirror::answer(const std::string& what, const Logged& request) {
  std::lock_guard hold(lock_);
  raw_.push_back(request.body);
  Json body = Json::parse(request.body, nullptr, false);
  bodies_[what].push_back(body);
  all_.push_back(body);
  auto fault = fault_for(what);
  Scripted out;
  // A refusal skips `acts_answer`, so nothing is stored or numbered, though the body is already on
  // record.
  if (fault && fault->status != 200) {
    Json refusal = Json::object();
    if (fault->error)
      refusal["error"] = *fault->error;
    out = json_reply(fault->status, refusal);
  } else if (what == "acts") {
    out = acts_answer(body, fault && fault->cut_after_storing);
  } else if (what == "hand") {
    if (hand_answer_) {
      out = json_reply(200, *hand_answer_);
    } else {
      // The first of the 26 characters stays "0", as a public id's must be 0 to 7.
      std::string id = "agt_" + crockford(++made_ * 7919);
      hands_.push_back(id);
      out = json_reply(200, Json{{"sessionId", id}});
    }
  } else {
    out = json_reply(200, Json::object());
  }
  if (fault)
    out.delay = fault->delay;
  return out;
}

Scripted FakeMirror::acts_answer(const Json& body, bool cut) {
  if (!body.is_object() || !body.contains("acts") || !body["acts"].is_array())
    return json_reply(400, Json{{"error", "bad_request"}});
  std::string name;
  if (body.contains("nativeId"))
    name = "nativeId:" + body["nativeId"].get<std::string>();
  else if (body.contains("sessionId"))
    name = "sessionId:" + body["sessionId"].get<std::string>();
  else
    return json_reply(400, Json{{"error", "unnamed"}});
  // Creates the entry, so a name whose posts all met a gap is still listed by `names()`, with no
  // acts.
  auto& kept = stored_[name];
  std::vector<std::uint64_t> numbers;
  for (const auto& act : body["acts"])
    numbers.push_back(act["sequence"].get<std::uint64_t>());
  // Noted before the gap check, so posts answered with "gap" appear too.
  numbered_[name].push_back(numbers);
  const std::uint64_t next = kept.size();
  Json answer;
  // With 0 to 2 stored, `next` is 3: a post starting at 5 is a gap, while one starting at 3 or
  // lower is taken.
  if (numbers.empty() || numbers.front() > next || numbers.front() >= guess_floor) {
    answer = Json{{"status", "gap"}, {"expected", next}};
  } else {
    // Only the number equal to the current size is appended, so repeats are skipped. With 0 to 2
    // stored, a post of 2, 3, 4 adds 3 and 4 and answers `through` 4.
    for (const auto& act : body["acts"])
      if (act["sequence"].get<std::uint64_t>() == kept.size())
        kept.push_back(act["event"]);
    if (kept.empty())
      answer = Json{{"status", "gap"}, {"expected", 0}};
    else
      answer = Json{{"status", "stored"}, {"through", kept.size() - 1}};
  }
  Scripted out = json_reply(200, answer);
  // The acts are stored by now, so a client that sends the same post again gets "stored" and adds
  // no duplicates.
  if (cut)
    out = out.cut(out.body.size() / 2);
  return out;
}

std::vector<nlohmann::json> FakeMirror::acts(const std::string& name) {
  std::lock_guard hold(lock_);
  auto found = stored_.find(name);
  return found == stored_.end() ? std::vector<Json>{} : found->second;
}

std::vector<std::string> FakeMirror::names() {
  std::lock_guard hold(lock_);
  std::vector<std::string> out;
  for (const auto& [name, acts] : stored_)
    out.push_back(name);
  return out;
}

std::vector<nlohmann::json> FakeMirror::bodies(const std::string& what) {
  std::lock_guard hold(lock_);
  return bodies_[what];
}

std::vector<nlohmann::json> FakeMirror::all_bodies() {
  std::lock_guard hold(lock_);
  return all_;
}

std::vector<std::string> FakeMirror::raw_bodies() {
  std::lock_guard hold(lock_);
  return raw_;
}

std::vector<std::vector<std::uint64_t>> FakeMirror::numbered(const std::string& name) {
  std::lock_guard hold(lock_);
  return numbered_[name];
}

std::vector<std::string> FakeMirror::hands() {
  std::lock_guard hold(lock_);
  return hands_;
}

} // namespace corvane::fakes
