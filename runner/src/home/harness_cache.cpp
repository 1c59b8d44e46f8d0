// The harness cache (`harness.json`) and the remembered rules (`remembered.json`) of the home.

#include <fmt/format.h>

#include "harness/harness.hpp"
#include "harness/remembered.hpp"
#include "home/home.hpp"

namespace corvane::home {
namespace {

constexpr std::string_view harness_name = "harness.json";
constexpr std::string_view remembered_name = "remembered.json";

// The content of harness.json: {"resources": [...]}, other members ignored.
json::Result<std::vector<json::Value>> stored_resources(std::string_view text) {
  CORVANE_TRY(value, json::parse(text));
  CORVANE_TRY(fields, json::Fields::of(value, "struct StoredHarness"));
  return fields.or_default("resources", std::vector<json::Value>{});
}

} // namespace

harness::Harness Home::harness() const {
  auto text = read_state(harness_name);
  std::string why;
  if (!text) {
    why = text.error().message();
  } else if (!*text) {
    return {}; // nothing cached yet
  } else {
    auto resources = stored_resources(**text);
    if (resources) {
      auto harness = harness::Harness::admit(std::move(*resources));
      // A gate or server that does not read is left out; a typo must not turn a guard off
      // unseen.
      for (const auto& sentence : harness.left_out())
        log(sentence);
      return harness;
    }
    why = resources.error().message();
  }
  // A cache that cannot be read must not pass for an account without laws.
  log(fmt::format("harness: cannot read {} ({}), so every tool is denied until a good harness "
                  "replaces it",
                  (path_ / harness_name).string(), why));
  return harness::Harness::unusable(std::move(why));
}

std::expected<void, HomeError> Home::store_harness(const harness::Harness& harness) const {
  if (auto ready = ensure(); !ready)
    return ready;
  // An unusable harness stands for a cache that could not be read: writing it would put an
  // empty harness in its place, so the cache is left as it is.
  if (harness.fault())
    return {};
  std::string bytes = json::pretty(harness.to_json(), 2) + "\n";
  if (auto stored = read_state(harness_name); stored && *stored && **stored == bytes)
    return {};
  return write_private(path_ / harness_name, bytes);
}

std::expected<void, HomeError>
Home::store_remembered(const std::vector<harness::Remembered>& rules) const {
  if (auto ready = ensure(); !ready)
    return ready;
  return write_private(path_ / remembered_name, json::compact(json::write(rules)));
}

} // namespace corvane::home
