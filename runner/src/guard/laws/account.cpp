/*
 * Turns raw harness resources into the laws that apply to an account, and answers questions about
 * them. Both readers start from the same filter of plain, switched-on law resources and skip an
 * entry whose spec does not fit, so malformed input shortens the result and raises no error. One
 * reader takes the laws for prompts and tool calls, the other the evaluator laws listed for the
 * turn's end. The yes-or-no questions read the lists anew from the harness when they need them, so
 * nothing is kept between calls.
 */
#include "guard/laws/account.hpp"

#include <algorithm>

#include "harness/label_rule.hpp"

namespace corvane::guard::laws {

namespace {

using moment::Moment;

// Gives pointers into `resources`, so the result holds only while the span's storage stays alive
// and unchanged. Order is kept and duplicates stay.
std::vector<const json::Value*> readable(std::span<const json::Value> resources) {
  std::vector<const json::Value*> out;
  for (const auto& resource : resources) {
    if (!resource.is_object())
      continue;
    auto kind = resource.find("kind");
    if (kind == resource.end() || !kind->is_string() || *kind != "law")
      continue;
    if (!harness::shows_plainly(resource))
      continue;
    // Only an explicit `false` switches a law off: a missing `on`, or one that is not a boolean,
    // leaves it on.
    auto on = resource.find("on");
    if (on != resource.end() && on->is_boolean() && !on->get<bool>())
      continue;
    out.push_back(&resource);
  }
  return out;
}

std::string text_member(const json::Value& object, std::string_view key, std::string fallback) {
  auto at = object.find(key);
  return at != object.end() && at->is_string() ? at->get<std::string>() : std::move(fallback);
}

std::string resource_id(const json::Value& resource) {
  return text_member(resource, "resourceId", "");
}

// A missing enforcement and an unreadable one both become Block, so a misspelt word does not
// loosen a law.
Enforcement enforcement_of(const json::Value& spec) {
  auto at = spec.find("enforcement");
  if (at == spec.end())
    return Enforcement::Block;
  return enforcement_from_json(*at).value_or(Enforcement::Block);
}

bool watches_tools(const SpecLaw& law) {
  return std::any_of(law.moments.begin(), law.moments.end(), [](Moment m) {
    return m == Moment::BeforeTool || m == Moment::Permission;
  });
}

} // namespace

std::optional<Enforcement> enforcement_from_json(const json::Value& v) {
  static constexpr std::pair<std::string_view, Enforcement> words[] = {
      {"block", Enforcement::Block},
      {"ask", Enforcement::Ask},
      {"warn", Enforcement::Warn},
      {"log", Enforcement::Log},
  };
  std::string_view name;
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin()->is_null()) {
    // The key of a single-member object carries the word: {"ask": null} reads as Ask, while
    // {"ask": 1} gives none.
    name = v.begin().key();
  } else {
    return std::nullopt;
  }
  for (const auto& [word, value] : words) {
    if (word == name)
      return value;
  }
  return std::nullopt;
}

std::vector<SpecLaw> spec_laws(std::span<const json::Value> resources) {
  std::vector<SpecLaw> out;
  for (const json::Value* resource : readable(resources)) {
    auto spec = resource->find("spec");
    if (spec == resource->end() || !spec->is_object())
      continue;
    std::vector<Moment> moments;
    if (auto events = spec->find("events"); events != spec->end() && events->is_array()) {
      for (const auto& item : *events) {
        auto m = moment::moment_from_json(item);
        // A law listing Prompt and TurnEnd keeps Prompt alone; events that cannot be read are
        // dropped the same way.
        if (m && (*m == Moment::Prompt || *m == Moment::BeforeTool || *m == Moment::Permission))
          moments.push_back(*m);
      }
    }
    // Skipping a law left without a moment is what keeps `SpecLaw::moments` from being empty.
    if (moments.empty())
      continue;
    SpecLaw law;
    law.resource_id = resource_id(*resource);
    law.message = text_member(*spec, "message", std::string(default_law_message));
    law.moments = std::move(moments);
    law.spec = *spec;
    law.workspace = harness::within(*resource);
    law.enforcement = enforcement_of(*spec);
    const json::Value::json_pointer kind_at("/match/toolKind");
    if (spec->contains(kind_at)) {
      // A tool kind that cannot be read leaves `tool_kind` empty, which makes the law count for
      // every kind.
      if (auto kind = engine::tool_kind_from_json(spec->at(kind_at)))
        law.tool_kind = *kind;
    }
    out.push_back(std::move(law));
  }
  return out;
}

std::vector<TurnEndLaw> turn_end_laws(std::span<const json::Value> resources) {
  std::vector<TurnEndLaw> out;
  for (const json::Value* resource : readable(resources)) {
    auto spec = resource->find("spec");
    if (spec == resource->end() || !spec->is_object())
      continue;
    const json::Value::json_pointer rule_kind("/rule/kind");
    if (!spec->contains(rule_kind) || spec->at(rule_kind) != "evaluator")
      continue;
    // One "turn-end" string anywhere in the list is enough, whatever stands beside it.
    auto events = spec->find("events");
    if (events == spec->end() || !events->is_array() ||
        std::none_of(events->begin(), events->end(),
                     [](const json::Value& e) { return e.is_string() && e == "turn-end"; }))
      continue;
    TurnEndLaw law;
    law.resource_id = resource_id(*resource);
    // The id is set first because it is the name's fallback.
    law.name = named(*spec, law.resource_id);
    law.message = text_member(*spec, "message", std::string(default_law_message));
    law.workspace = harness::within(*resource);
    law.enforcement = enforcement_of(*spec);
    out.push_back(std::move(law));
  }
  return out;
}

// A name of nothing but whitespace counts as none. A name with other text comes back as written,
// surrounding spaces included.
std::string named(const json::Value& spec, std::string_view resource_id) {
  const json::Value::json_pointer name_at("/rule/name");
  if (spec.is_object() && spec.contains(name_at)) {
    const json::Value& name = spec.at(name_at);
    if (name.is_string()) {
      const auto& text = name.get_ref<const std::string&>();
      if (text.find_first_not_of(" \t\n\r\v\f") != std::string::npos)
        return text;
    }
  }
  return std::string(resource_id);
}

// A law that watches only Prompt does not count here, while one without a tool kind counts for
// whichever kind is asked about.
bool laws_watch(const harness::Harness& harness, engine::ToolKind kind) {
  if (harness.standing())
    return true;
  const auto laws = spec_laws(harness.resources());
  return std::any_of(laws.begin(), laws.end(), [&](const SpecLaw& law) {
    return watches_tools(law) && (!law.tool_kind || *law.tool_kind == kind);
  });
}

// At the turn's end only Block holds back; at a prompt Ask does too, and a standing harness is
// enough without any law. Tool moments give false here, as `laws_watch` answers for them.
bool can_hold_back(const harness::Harness& harness, moment::Moment moment) {
  if (moment == Moment::TurnEnd) {
    const auto laws = turn_end_laws(harness.resources());
    return std::any_of(laws.begin(), laws.end(),
                       [](const TurnEndLaw& law) { return law.enforcement == Enforcement::Block; });
  }
  if (moment != Moment::Prompt)
    return false;
  if (harness.standing())
    return true;
  const auto laws = spec_laws(harness.resources());
  return std::any_of(laws.begin(), laws.end(), [](const SpecLaw& law) {
    const bool holds = law.enforcement == Enforcement::Block || law.enforcement == Enforcement::Ask;
    return holds && std::find(law.moments.begin(), law.moments.end(), Moment::Prompt) !=
                        law.moments.end();
  });
}

// A law without a workspace applies at every site.
std::vector<TurnEndLaw> judged_at_turn_end(std::span<const TurnEndLaw> laws,
                                           const harness::Site& site) {
  std::vector<TurnEndLaw> out;
  for (const auto& law : laws) {
    if (!law.workspace || law.workspace->binds(site))
      out.push_back(law);
  }
  return out;
}

} // namespace corvane::guard::laws
