/*
 * Reads a skill from its JSON object, where only "name" is required and the first member that
 * fails to read ends the reading with its error.
 */
#include "harness/skill.hpp"

#include <utility>

#include "harness/reading.hpp"

namespace corvane::harness::skill {

json::Result<Skill> Skill::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Skill"));
  Skill skill;
  CORVANE_TRY(name, fields.required<std::string>("name"));
  CORVANE_TRY(description, detail::present_or(fields, "description", std::string{}));
  CORVANE_TRY(body, detail::present_or(fields, "body", std::string{}));
  // When absent, the member's own default, `Activation::Model`, stays; a present value has to read
  // as an activation.
  if (const json::Value* activation = fields.get("activation")) {
    CORVANE_TRY(word, json::read<Activation>(*activation));
    skill.activation = word;
  }
  CORVANE_TRY(globs, detail::present_or(fields, "globs", std::vector<std::string>{}));
  CORVANE_TRY(args, fields.optional<std::string>("args"));
  skill.name = std::move(name);
  skill.description = std::move(description);
  skill.body = std::move(body);
  skill.globs = std::move(globs);
  skill.args = std::move(args);
  return skill;
}

} // namespace corvane::harness::skill
