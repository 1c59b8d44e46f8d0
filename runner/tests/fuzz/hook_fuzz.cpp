// libFuzzer target over the hook payload path: the bytes an engine pipes to the relay are read
// as the payload, the relay's own answers are made for every moment and engine, and the
// request that carries the payload to the runner writes and reads back as itself.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "cli/hook.hpp"
#include "local/line.hpp"
#include "local/protocol.hpp"

namespace hook = corvane::cli::hook;
namespace line = corvane::local::line;
namespace protocol = corvane::local::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A file in memory stands for standard input: it holds any size at once, unlike a pipe.
  static const int input = ::memfd_create("payload", MFD_CLOEXEC);
  if (input < 0 || ::ftruncate(input, 0) != 0 ||
      ::pwrite(input, data, size, 0) != static_cast<ssize_t>(size) ||
      ::lseek(input, 0, SEEK_SET) != 0)
    __builtin_trap();
  auto payload = hook::read_payload(input);
  if (!payload)
    return 0;
  auto event = hook::event_name(*payload);
  bool stop = hook::stop_hook_active(*payload);
  for (auto moment : corvane::moment::all_moments)
    for (auto engine : corvane::engine::all_engines) {
      for (bool guarded : {false, true})
        (void)hook::vendor_output(moment, engine, event,
                                  hook::unreached(moment, guarded, stop, {}));
      protocol::Request request{protocol::HookRequest{moment, engine, *payload}};
      auto sent = line::encoded(corvane::json::write(request));
      if (!sent || sent->empty() || sent->back() != '\n')
        __builtin_trap(); // a payload that was read must travel
      auto received = line::parsed<protocol::Request>(
          std::string_view(*sent).substr(0, sent->size() - 1));
      if (!received || !(*received == request))
        __builtin_trap(); // the runner would read another request than the relay sent
    }
  return 0;
}
