/*
 * Reads verdicts from JSON and folds a table of them, one row per law call, into rulings for Block
 * and Ask laws and notes for Warn and Log laws. Verdicts, bindings and readability are matched to
 * laws purely by index, so all must keep the order of `laws`. Gaps lean towards strictness: a law
 * with no binding entry binds, and one with no verdict fails.
 */
#include "guard/laws/evaluator/fold.hpp"

namespace corvane::guard::laws::evaluator {

using moment::Moment;

namespace {

bool binds(const std::vector<bool>& binding, std::size_t i) {
  return i >= binding.size() || binding[i];
}

// No verdict for the law counts as failing.
bool failed(const std::vector<Verdict>& row, std::size_t i) {
  return i >= row.size() || (row[i].applies && !row[i].passed);
}

// Unlike `failed`, a missing verdict is not a breach here; `notes` reports that case as unreadable
// instead.
bool broke(const std::vector<Verdict>& row, std::size_t i) {
  return i < row.size() && row[i].applies && !row[i].passed;
}

} // namespace

json::Result<Verdict> Verdict::from_json(const json::Value& v) {
  Verdict out;
  if (v.is_array()) {
    // Trailing items may be left out, but `passed` then stays false: `[true]` reads as a law that
    // applies and failed, while `[false]` fails nothing.
    if (v.empty() || v.size() > 3)
      return std::unexpected(json::JsonError::length(v.size(), "struct Verdict"));
    auto applies = json::read<bool>(v[0]);
    if (!applies)
      return std::unexpected(std::move(applies.error()));
    out.applies = *applies;
    if (v.size() > 1) {
      auto passed = json::read<bool>(v[1]);
      if (!passed)
        return std::unexpected(std::move(passed.error()));
      out.passed = *passed;
    }
    if (v.size() > 2) {
      auto note = json::read<std::string>(v[2]);
      if (!note)
        return std::unexpected(std::move(note.error()));
      out.note = std::move(*note);
    }
    return out;
  }
  auto fields = json::Fields::of(v, "struct Verdict");
  if (!fields)
    return std::unexpected(std::move(fields.error()));
  auto applies = fields->required<bool>("applies");
  if (!applies)
    return std::unexpected(std::move(applies.error()));
  // The same default as in the array form, so `{"applies": true}` is a failure too.
  auto passed = fields->or_default<bool>("passed", false);
  if (!passed)
    return std::unexpected(std::move(passed.error()));
  auto note = fields->or_default<std::string>("note", "");
  if (!note)
    return std::unexpected(std::move(note.error()));
  return Verdict{*applies, *passed, std::move(*note)};
}

json::Ordered Verdict::to_json() const {
  return json::Writer()
      .field("applies", applies)
      .field("passed", passed)
      .field("note", note)
      .done();
}

std::vector<bool> binding(std::span<const SpecLaw> laws, const harness::Site& site) {
  std::vector<bool> out;
  out.reserve(laws.size());
  for (const SpecLaw& law : laws)
    out.push_back(!law.workspace || law.workspace->binds(site));
  return out;
}

Ruling Loaded::ruling(std::size_t i, const SpecLaw& law, std::size_t verdicts) const {
  // Checked first, so an unreadable law denies even when its enforcement is Ask.
  if (!is_readable(i))
    return Ruling::deny(law.resource_id, std::string(unreadable_law_denial));
  if (i < verdicts)
    return law.enforcement == Enforcement::Ask ? Ruling::ask(law.resource_id, law.message)
                                               : Ruling::deny(law.resource_id, law.message);
  // The row ended before this law. With 2 verdicts, law 2 is denied as unjudged, whatever its
  // enforcement.
  return Ruling::deny(law.resource_id, std::string(unjudged_law_denial));
}

Ruling Loaded::folded(const Table& table, const std::vector<bool>& binding, bool asks_too,
                      Moment moment) const {
  Ruling out = Ruling::none();
  const auto& held = *laws;
  // With no rows the result stays `none`, even if some laws are unreadable.
  for (const auto& row : table) {
    for (Enforcement enforcement : {Enforcement::Block, Enforcement::Ask}) {
      for (std::size_t i = 0; i < held.size(); ++i) {
        const SpecLaw& law = held[i];
        if (law.enforcement != enforcement || !binds(binding, i) || !watches(law, moment) ||
            !counts(law, asks_too, moment) || !failed(row, i))
          continue;
        out = strictest(std::move(out), ruling(i, law, row.size()));
      }
    }
  }
  return out;
}

Rulings Loaded::rulings(const Table& table, const std::vector<bool>& binding, bool asks,
                        Moment moment) const {
  Rulings out;
  // `a` takes Ask laws into account only when asks are on or the moment is Prompt; `b` does so in
  // every case. With asks on both folds would be identical, so the first is copied.
  out.a = folded(table, binding, asks || moment == Moment::Prompt, moment);
  out.b = asks ? out.a : folded(table, binding, true, moment);
  return out;
}

std::vector<LawNote> Loaded::notes(const Table& table, const std::vector<bool>& binding,
                                   Moment moment) const {
  std::vector<LawNote> out;
  const auto& held = *laws;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const SpecLaw& law = held[i];
    if (!binds(binding, i) || !watches(law, moment) ||
        (law.enforcement != Enforcement::Warn && law.enforcement != Enforcement::Log))
      continue;
    // Both flags gather over all rows, so a law gives at most one note however many calls it
    // broke. One short row is enough to make it unreadable for the whole table.
    bool readable = is_readable(i);
    bool broken = false;
    for (const auto& row : table) {
      readable = readable && i < row.size();
      broken = broken || broke(row, i);
    }
    if (!broken && readable)
      continue;
    // An unreadable law gets the fixed note even if some row also shows it broken.
    out.push_back({law.resource_id, named(law.spec, law.resource_id),
                   readable ? law.message : std::string(unreadable_law_note), law.enforcement});
  }
  return out;
}

} // namespace corvane::guard::laws::evaluator
