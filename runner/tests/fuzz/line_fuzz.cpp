// libFuzzer target over the request-line reader: whenever the quick reader accepts a text,
// the strict reader accepts it too and reads the same value (numbers keep their kind).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "local/quick.hpp"

namespace json = corvane::json;

namespace {

bool identical(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type())
    return false;
  if (a.is_object()) {
    if (a.size() != b.size())
      return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !identical(*it, *other))
        return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size())
      return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical(a[i], b[i]))
        return false;
    return true;
  }
  return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = corvane::local::quick::parsed(text);
  if (!fast)
    return 0;
  auto strict = json::parse(text);
  if (!strict || !identical(*fast, *strict))
    __builtin_trap(); // the quick reader read what the strict one refuses, or read it otherwise
  // Both writers agree as well.
  std::string out;
  if (corvane::local::quick::written(*fast, out) && out != json::compact(*strict))
    __builtin_trap();
  return 0;
}
