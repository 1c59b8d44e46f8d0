#pragma once

// The embedded JavaScript engine as the laws use it: a runtime with memory, stack and time
// limits, made on the thread that uses it; full contexts; global scripts evaluated strict; host
// functions of one text argument; ES modules and their default export; calls with texts in and
// a text out, the engine's pending jobs driven until the answer settles; and the engine's error
// as text.
//
// Nothing here is thread-safe: a runtime and everything made from it belong to the thread that
// made the runtime. Only the deadline is shared, with the interrupt handler.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "guard/laws/evaluator/error.hpp"

namespace corvane::guard::laws::evaluator {

// The law thread's runtime, which holds the law runtime and every law of the account.
constexpr std::size_t law_memory_limit = 67'108'864;
constexpr std::size_t law_stack_limit = 1'048'576;
// The fresh runtime each code law runs in.
constexpr std::size_t code_memory_limit = 33'554'432;
constexpr std::size_t code_stack_limit = 524'288;

// Leftover jobs run at most this far after a call before the runtime is given up. The time is
// generous: the deadline has passed, so each job is cut short at once, and what a call that ran
// out of memory leaves takes over a second to run out in a slow (sanitized) build.
constexpr std::size_t drain_jobs = 65'536;
constexpr std::chrono::milliseconds drain_time{5000};

// The deadline cell: microseconds since the start instant at which running script is
// interrupted; 0 means no deadline.
class Deadline {
public:
  Deadline() : start_(std::chrono::steady_clock::now()) {}

  // Microseconds since the start instant, saturating.
  [[nodiscard]] std::uint64_t elapsed() const noexcept;
  // The deadline `span` from now, saturating; never 0, so it always reads as set.
  void set_after(std::chrono::microseconds span) noexcept;
  void clear() noexcept { cell_.store(0, std::memory_order_relaxed); }
  // Puts back a cell value read earlier.
  void set_at(std::uint64_t at) noexcept { cell_.store(at, std::memory_order_relaxed); }
  // The deadline `span` from now, or the one set when that comes first; gives the cell.
  std::uint64_t tightened(std::chrono::microseconds span) noexcept;
  [[nodiscard]] std::uint64_t cell() const noexcept {
    return cell_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] bool is_set() const noexcept { return cell() != 0; }
  // Set, and reached.
  [[nodiscard]] bool passed() const noexcept;
  // Microseconds until the deadline, 0 once passed; meaningful only while set.
  [[nodiscard]] std::uint64_t left() const noexcept;

private:
  std::atomic<std::uint64_t> cell_{0};
  std::chrono::steady_clock::time_point start_;
};

namespace detail {
struct RuntimeState;
struct ContextState;
struct Slot;
} // namespace detail

class Context;

// A persistent handle to one value of one context. It keeps its context alive.
class Value {
public:
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();

  [[nodiscard]] bool is_function() const;
  [[nodiscard]] bool is_object() const;
  [[nodiscard]] bool is_string() const;
  // The value as JavaScript's String() gives it, or the engine's error.
  [[nodiscard]] std::expected<std::string, EvaluatorError> text() const;

  explicit Value(std::unique_ptr<detail::Slot> slot);
  [[nodiscard]] const detail::Slot& slot() const noexcept { return *slot_; }

private:
  std::unique_ptr<detail::Slot> slot_;
};

// A host function: takes the text of its first argument, gives a text. What it throws becomes
// an error in the calling script.
using HostFunction = std::function<std::string(std::string_view)>;

class Context {
public:
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  // Evaluates one global script in strict mode and gives its completion value.
  [[nodiscard]] std::expected<Value, EvaluatorError> evaluated(std::string_view script,
                                                               std::string_view file = "<script>");
  // The member `name` of an object.
  [[nodiscard]] std::expected<Value, EvaluatorError> member(const Value& object,
                                                            std::string_view name);
  // Sets `name` on the global object to a host function of one text argument.
  [[nodiscard]] std::expected<void, EvaluatorError> host(std::string_view name, HostFunction fn);
  // Sets `name` on the global object to a function that calls its one argument, a function,
  // with no arguments, and gives what it gives, within `budget` of the call (and never past the
  // deadline already set). When the budget alone ends the call, the engine's uncatchable
  // interruption becomes a catchable Error of `text`, so that the script can count that one
  // call as failed and go on.
  [[nodiscard]] std::expected<void, EvaluatorError> bounding(std::string_view name,
                                                             std::shared_ptr<Deadline> deadline,
                                                             std::chrono::microseconds budget,
                                                             std::string text);
  // An argument of a call: a text, or a value of this context.
  using Argument = std::variant<std::string_view, std::reference_wrapper<const Value>>;

  // Calls `function`, drives the engine's pending jobs until its result (a promise or a plain
  // value) settles, and gives the settled value as a text. A rejection, an uncaught error, a
  // result still pending with no jobs left (`unsettled` is the text then), or a deadline that
  // passed during the call all fail. A handle of another context fails too.
  [[nodiscard]] std::expected<std::string, EvaluatorError>
  called(const Value& function, std::initializer_list<Argument> arguments,
         std::string_view unsettled = "the call never settled");
  // Runs out the engine's pending jobs, a call's leftovers, their errors dropped. Run it with
  // the deadline passed, so that script still running stops at once. Jobs that keep making
  // jobs are run for at most `drain_jobs` jobs or `drain_time`: false when some are left then,
  // and the runtime is no longer fit for a later call.
  [[nodiscard]] bool drain();
  // A text value of this context.
  [[nodiscard]] std::expected<Value, EvaluatorError> text(std::string_view text);
  // Declares the ES module `name` (unique in this context) with `source`, evaluates it, and
  // gives its default export. There is no module loader: a module that imports fails.
  [[nodiscard]] std::expected<Value, EvaluatorError>
  module_default(std::string_view source, std::string_view name,
                 std::string_view unsettled = "the module never settled");

private:
  friend class Runtime;
  explicit Context(std::shared_ptr<detail::ContextState> state);
  std::shared_ptr<detail::ContextState> state_;
};

class Runtime {
public:
  // A runtime with these limits whose interrupt handler stops running script once `deadline`
  // has passed. Made on, and used only by, the calling thread. The text is the engine's.
  [[nodiscard]] static std::expected<Runtime, std::string>
  limited(std::size_t memory, std::size_t stack, std::shared_ptr<const Deadline> deadline);

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  // A context with all the standard built-in objects.
  [[nodiscard]] std::expected<Context, EvaluatorError> context() const;

private:
  explicit Runtime(std::shared_ptr<detail::RuntimeState> state);
  std::shared_ptr<detail::RuntimeState> state_;
};

} // namespace corvane::guard::laws::evaluator
