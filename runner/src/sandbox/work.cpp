/*
 * Keeps a box's purpose as plain words: `run` fills the record for an engine turn, `to_json` and
 * `from_json` carry it through storage, and `shown` puts it into words. Reading checks neither the
 * kind nor the engine against a list, so a record that names an unfamiliar one still loads.
 */
#include "sandbox/work.hpp"

#include <fmt/format.h>

namespace corvane::sandbox {

Work Work::run(std::string session, engine::Engine engine, std::optional<std::uint64_t> turn,
               bool carried) {
  return Work{"run", std::move(session), std::string(engine::to_word(engine)), turn, carried};
}

std::string Work::shown() const {
  // A record of kind "run" without a session ends here too, so `*session` below is never read when
  // empty.
  if (!is_run())
    return fmt::format("a box of kind {}", kind);
  const std::string of = engine ? fmt::format("{} turn", *engine) : std::string("turn");
  if (turn)
    return fmt::format("the {} {} of {}", of, *turn, *session);
  return fmt::format("a {} of {}", of, *session);
}

json::Ordered Work::to_json() const {
  return json::Writer()
      .field("kind", kind)
      .optional("session", session)
      .optional("engine", engine)
      .optional("turn", turn)
      .field("carried", carried)
      .done();
}

json::Result<Work> Work::from_json(const json::Value& value) {
  CORVANE_TRY(fields, json::Fields::of(value, "struct Work"));
  Work out;
  CORVANE_TRY(kind, fields.required<std::string>("kind"));
  out.kind = std::move(kind);
  CORVANE_TRY(session, fields.optional<std::string>("session"));
  out.session = std::move(session);
  CORVANE_TRY(engine, fields.optional<std::string>("engine"));
  out.engine = std::move(engine);
  CORVANE_TRY(turn, fields.optional<std::uint64_t>("turn"));
  out.turn = turn;
  CORVANE_TRY(carried, fields.or_default<bool>("carried", false));
  out.carried = carried;
  return out;
}

} // namespace corvane::sandbox
