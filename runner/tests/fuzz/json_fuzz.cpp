// libFuzzer target over the strict JSON reader and writer: what reads must write, and what it
// writes must read back as the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.hpp"

namespace json = corvane::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value)
    return 0;
  for (const std::string& written : {json::compact(*value), json::pretty(*value, 2)}) {
    auto again = json::parse(written);
    if (!again || *again != *value)
      __builtin_trap(); // written JSON that does not read back as itself
  }
  return 0;
}
