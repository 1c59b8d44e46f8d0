/*
 * Renders a harness's skills into planned SKILL.md files for two targets. Both claude() and
 * codex() take their skills from packaged() and build each entry through file(), so path layout
 * and markdown stay the same for both. They differ in the root folder and in the front matter:
 * claude() asks claude_front() for it, codex() passes an empty one.
 */
#include "package/render/skill.hpp"

#include "engine/capabilities.hpp"
#include "harness/label_rule.hpp"

namespace corvane::package::render::skill {

namespace {

using engine::capabilities::Concept;

// A missing cell or a matrix that does not read leaves the pair out.
bool claude_offers(Concept concept_) {
  auto cell = engine::capabilities::of(concept_, engine::Engine::ClaudeCode);
  // States other than Disabled all count as offered.
  return cell && (*cell)->state() != engine::capabilities::State::Disabled;
}

} // namespace

// file() uses the name as a folder without checking it, so the check has to happen here. A skill
// that fails it is left out without a message and the rest still go through.
std::vector<harness::skill::Skill> packaged(const harness::Harness& harness) {
  std::vector<harness::skill::Skill> out;
  for (auto& skill : harness.of<harness::skill::Skill>("skill"))
    if (harness::is_safe_name(skill.name))
      out.push_back(std::move(skill));
  return out;
}

Front claude_front(const harness::skill::Skill& skill) {
  Front front;
  if (skill.args && claude_offers(Concept::SkillInvoke))
    front.emplace_back("argument-hint", *skill.args);
  // Named and Files exclude each other, so a skill gets at most one of the two activation keys.
  if (skill.activation == harness::skill::Activation::Named) {
    if (claude_offers(Concept::SkillNamed))
      front.emplace_back("disable-model-invocation", true);
  } else if (skill.activation == harness::skill::Activation::Files && !skill.globs.empty() &&
             claude_offers(Concept::SkillFiles)) {
    std::string joined;
    for (const auto& glob : skill.globs)
      joined += (joined.empty() ? "" : ", ") + glob;
    front.emplace_back("paths", joined);
  }
  return front;
}

Planned file(const Path& folder, const harness::skill::Skill& skill, const Front& front) {
  return {folder / skill.name / "SKILL.md",
          markdown(skill.name, skill.description, front, skill.body)};
}

std::vector<Planned> claude(const Path& plugin, const harness::Harness& harness) {
  std::vector<Planned> out;
  for (const auto& skill : packaged(harness))
    out.push_back(file(plugin / "skills", skill, claude_front(skill)));
  return out;
}

std::vector<Planned> codex(const places::Places& places, const harness::Harness& harness) {
  std::vector<Planned> out;
  for (const auto& skill : packaged(harness))
    out.push_back(file(places.agents / "skills", skill, {}));
  return out;
}

} // namespace corvane::package::render::skill
