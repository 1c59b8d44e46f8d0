#pragma once

// The law runtime's verdicts, one per law per law call, folded into rulings and notes.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "guard/laws/account.hpp"
#include "guard/laws/rulings.hpp"
#include "harness/within.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::guard::laws::evaluator {

using Laws = std::shared_ptr<const std::vector<SpecLaw>>;

// One law's verdict on one call: an object {"applies", "passed"?, "note"?} or the array of
// the same three in order.
struct Verdict {
  bool applies = false;
  bool passed = false;
  std::string note;

  [[nodiscard]] static json::Result<Verdict> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// One row per law call, in call order; within a row one verdict per law, in law order. A
// short row has no verdict for the laws past its end.
using Table = std::vector<std::vector<Verdict>>;

// Whether each law binds at the site: a law without a workspace binds everywhere.
[[nodiscard]] std::vector<bool> binding(std::span<const SpecLaw> laws, const harness::Site& site);

// The laws the law runtime holds and whether each could be read.
struct Loaded {
  Laws laws = std::make_shared<const std::vector<SpecLaw>>();
  std::vector<bool> readable;

  [[nodiscard]] bool is_readable(std::size_t i) const { return i < readable.size() && readable[i]; }
  [[nodiscard]] Rulings rulings(const Table& table, const std::vector<bool>& binding, bool asks,
                                moment::Moment moment) const;
  // Law `i`'s ruling on a call whose row holds `verdicts` verdicts.
  [[nodiscard]] Ruling ruling(std::size_t i, const SpecLaw& law, std::size_t verdicts) const;
  [[nodiscard]] std::vector<LawNote> notes(const Table& table, const std::vector<bool>& binding,
                                           moment::Moment moment) const;

private:
  [[nodiscard]] Ruling folded(const Table& table, const std::vector<bool>& binding, bool asks_too,
                              moment::Moment moment) const;
};

} // namespace corvane::guard::laws::evaluator
