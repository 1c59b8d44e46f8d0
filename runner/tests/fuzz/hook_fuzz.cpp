// libFuzzer target over the hook payload path: the bytes an engine pipes to the relay are read
// as the payload, the relay's own answers are made for every moment and engine, and the
// request that carries the payload to the runner writes and reads back as itself. The direct
// readers and writers of the hook lines agree with the general ones wherever they take a line.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/hook.hpp"
#include "local/line.hpp"
#include "local/protocol.hpp"

namespace hook = corvane::cli::hook;
namespace line = corvane::local::line;
namespace protocol = corvane::local::protocol;

namespace {

// Whenever the direct reader takes `text` as a record, the general reader reads the same one.
template <class R> void read_alike(std::string_view text) {
  auto direct = protocol::read_line<R>(text);
  if (!direct)
    return;
  auto general = line::parsed<R>(text);
  if (!general || !(*general == *direct))
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_alike<protocol::Request>(text);
  read_alike<protocol::HookAnswer>(text);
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
      std::string direct;
      if (protocol::line_written(request, direct) && direct != *sent)
        __builtin_trap(); // the direct writer puts other bytes on the wire
    }
  return 0;
}
