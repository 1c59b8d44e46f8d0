// libFuzzer target over the downlink's items: any bytes, read as a data frame or as one item
// list, must give each item as a command, an answer or a refusal of that item alone, never a
// crash, a leak or undefined behaviour; an answer read is read again the same from what it
// writes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/protocol.hpp"

namespace protocol = corvane::cloud::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = protocol::parse(text);
  if (!parsed)
    return 0;
  auto check = [](const std::vector<protocol::Item>& items) {
    for (const auto& item : items) {
      if (const auto* answer = std::get_if<protocol::Answer>(&item)) {
        auto again = protocol::Answer::from_json(answer->to_value());
        if (!again || !(*again == *answer))
          __builtin_trap();
      } else if (const auto* unread = std::get_if<protocol::Unread>(&item)) {
        (void)unread->log_line();
      }
    }
  };
  check(protocol::frame_items(*parsed));
  check(protocol::items(*parsed));
  return 0;
}
