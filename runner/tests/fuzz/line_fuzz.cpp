// libFuzzer target over the request-line reader: whenever the quick reader accepts a text,
// the strict reader accepts it too and reads the same value (numbers keep their kind).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "identical_json.hpp"
#include "json/json.hpp"
#include "local/quick.hpp"

namespace json = corvane::json;

using corvane::testing::identical;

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
