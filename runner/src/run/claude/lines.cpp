#include "run/claude/lines.hpp"

#include "ids/ids.hpp"

namespace corvane::run::claude {

Reports Lines::take(const json::Value& line) {
  Reports out;
  out.delta = stream_.delta(line);
  out.windows = stream_.rated(line);
  out.events = stream_.take(line);
  // An id that could not be passed back on a command line is never reported.
  if (stream_.session() && !reported_) {
    reported_ = true;
    if (ids::is_native(*stream_.session()))
      out.native = stream_.session();
  }
  return out;
}

} // namespace corvane::run::claude
