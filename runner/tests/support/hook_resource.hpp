#pragma once

// A harness resource of kind "hook": a gate named after its id at one moment, its handler under
// `key` ("command", "url", "code" or "prompt").

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "moment/moment.hpp"

namespace corvane::testing {

inline json::Value hook_resource(std::string id, moment::Moment moment, std::string_view key,
                                 std::string text, bool async = false) {
  json::Value r = {{"kind", "hook"},
                   {"id", id},
                   {"name", "gate " + id},
                   {"moment", std::string(moment::to_word(moment))},
                   {std::string(key), std::move(text)}};
  if (async)
    r["async"] = true;
  return r;
}

} // namespace corvane::testing
