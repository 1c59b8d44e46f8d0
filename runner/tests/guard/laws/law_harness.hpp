#pragma once

// Runs the law runtime in the real engine: evaluates the script, makes one runtime object with
// a stand-in sandbox, and calls `read` and `rule` with JSON texts, driving the engine's jobs
// until each answer settles. The stand-in sandbox answers a code rule with its source read as
// the exit object, and keeps the last request it was sent.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "guard/laws/evaluator/engine.hpp"
#include "guard/laws/evaluator/runtime.hpp"
#include "law_documents.hpp"
#include "json/json.hpp"

namespace corvane::test {

namespace evaluator = guard::laws::evaluator;

class LawHarness {
public:
  LawHarness() {
    auto runtime = evaluator::Runtime::limited(evaluator::law_memory_limit,
                                               evaluator::law_stack_limit, deadline);
    if (!runtime)
      throw std::runtime_error(runtime.error());
    runtime_ = std::make_unique<evaluator::Runtime>(std::move(*runtime));
    auto context = runtime_->context();
    if (!context)
      throw std::runtime_error(context.error().message());
    context_ = std::make_unique<evaluator::Context>(std::move(*context));
    auto hosted = context_->host("hostSandbox", [this](std::string_view request) {
      last_request = std::string(request);
      auto parsed = json::parse(request);
      if (!parsed || !parsed->contains("source"))
        return std::string(R"({"exit":"threw","reason":"bad request"})");
      return (*parsed)["source"].get<std::string>();
    });
    if (!hosted)
      throw std::runtime_error(hosted.error().message());
    if (auto loaded = evaluator::with_law_runtime(*context_); !loaded)
      throw std::runtime_error(loaded.error().message());
    auto glue = context_->evaluated(R"((() => {
      const runtime = new CorvaneLaws.CorvaneLawEvaluatorRuntime({
        place: 'runner',
        sandbox: { run: (request) => Promise.resolve(JSON.parse(hostSandbox(JSON.stringify(request)))) },
      });
      return {
        read: (doc) => {
          try {
            return JSON.stringify(runtime.read(JSON.parse(doc)));
          } catch (e) {
            return 'unreadable: ' + e.message;
          }
        },
        rule: (law, call) => runtime.rule(JSON.parse(law), JSON.parse(call)).then(JSON.stringify),
        script: (source) => Promise.resolve((0, eval)(source)).then(JSON.stringify),
      };
    })())");
    if (!glue)
      throw std::runtime_error(glue.error().message());
    read_ = std::make_unique<evaluator::Value>(std::move(*context_->member(*glue, "read")));
    rule_ = std::make_unique<evaluator::Value>(std::move(*context_->member(*glue, "rule")));
    script_ = std::make_unique<evaluator::Value>(std::move(*context_->member(*glue, "script")));
  }

  // The checked law as JSON, or none when `read` refuses the document.
  std::optional<json::Value> read(const json::Value& document) {
    auto out = call(*read_, {json::compact(document)});
    if (!out || out->starts_with("unreadable: "))
      return std::nullopt;
    return json::parse(*out).value();
  }

  // The verdict of `rule` on the checked law, or the engine's error text.
  std::expected<json::Value, std::string> rule(const json::Value& law, const json::Value& call) {
    auto out = this->call(*rule_, {json::compact(law), json::compact(call)});
    if (!out)
      return std::unexpected(out.error().text());
    return json::parse(*out).value();
  }

  // Reads the document, then rules on the call; an unreadable document fails the test.
  json::Value verdict(const json::Value& document, const json::Value& call) {
    auto law = read(document);
    if (!law) {
      ADD_FAILURE() << "unreadable: " << json::compact(document);
      return {};
    }
    auto out = rule(*law, call);
    if (!out) {
      ADD_FAILURE() << "rejected: " << out.error();
      return {};
    }
    return *out;
  }

  // Any script's value (a promise settled) as JSON text, or the engine's error text.
  std::expected<std::string, std::string> script(std::string_view source) {
    auto out = call(*script_, {source});
    if (!out)
      return std::unexpected(out.error().text());
    return *out;
  }

  // Calls under a deadline `limit` from now, cleared after.
  std::expected<std::string, evaluator::EvaluatorError>
  call(const evaluator::Value& fn, std::initializer_list<evaluator::Context::Argument> args,
       std::chrono::microseconds limit = std::chrono::seconds(10)) {
    deadline->set_after(limit);
    auto out = context_->called(fn, args);
    deadline->clear();
    return out;
  }

  evaluator::Context& context() { return *context_; }

  std::shared_ptr<evaluator::Deadline> deadline = std::make_shared<evaluator::Deadline>();
  std::string last_request;

private:
  std::unique_ptr<evaluator::Runtime> runtime_;
  std::unique_ptr<evaluator::Context> context_;
  std::unique_ptr<evaluator::Value> read_, rule_, script_;
};

} // namespace corvane::test
