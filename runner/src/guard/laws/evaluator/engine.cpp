/*
 * Wraps the QuickJS C interface in types that own what they hold and report failures as values. A
 * Runtime carries the memory, stack and time limits, its Contexts evaluate code, and Values keep
 * results alive. Shared state ties the three together, so the engine is torn down from values to
 * context to runtime whatever order the wrappers die in. Results that may be promises go through
 * one routine that runs the job queue until they settle. The deadline is a single cell read by the
 * interrupt handler, and bounded calls shorten it for a while and then put it back.
 */
#include "guard/laws/evaluator/engine.hpp"

#include "json/json.hpp"

#include <quickjs.h>

#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

namespace corvane::guard::laws::evaluator {

namespace detail {

// The destructor body frees the runtime before the members go, so the deadline outlives the
// interrupt handler that points at it.
struct RuntimeState {
  JSRuntime* runtime = nullptr;
  std::shared_ptr<const Deadline> deadline;

  RuntimeState() = default;
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;
  ~RuntimeState() {
    if (runtime != nullptr)
      JS_FreeRuntime(runtime);
  }
};

// What one bounded function needs at call time: the deadline it shortens, by how much, and the
// error text for running over.
struct Bound {
  std::shared_ptr<Deadline> deadline;
  std::chrono::microseconds budget;
  std::string text;
};

// `hosts` and `bounds` are looked up by the index given to each C function as its magic number, so
// entries are only ever appended. The destructor frees the settler, then the context, and only
// then lets go of the shared runtime, since QuickJS needs a runtime to outlast its contexts.
struct ContextState {
  std::shared_ptr<RuntimeState> runtime;
  JSContext* context = nullptr;
  std::vector<std::unique_ptr<HostFunction>> hosts;
  std::vector<std::unique_ptr<Bound>> bounds;
  // Turns a result into a box that reads {done, ok, value, error} once it settles.
  JSValue settler = JS_UNDEFINED;

  ContextState() = default;
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState() {
    if (context != nullptr) {
      JS_FreeValue(context, settler);
      JS_FreeContext(context);
    }
  }
};

// Owns one reference to an engine value. Holding the context's state as well means the reference
// can still be released after the Context wrapper is gone.
struct Slot {
  std::shared_ptr<ContextState> owner;
  JSValue value;

  Slot(std::shared_ptr<ContextState> o, JSValue v) : owner(std::move(o)), value(v) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { JS_FreeValue(owner->context, value); }
};

} // namespace detail

namespace {

constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// Tests before adding, so a huge span ends at the largest number instead of wrapping round to a
// deadline in the past.
std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return a > no_limit - b ? no_limit : a + b;
}

// The engine polls this while it runs code; a nonzero answer stops the script with an exception it
// cannot catch.
int interrupted(JSRuntime*, void* opaque) {
  return static_cast<const Deadline*>(opaque)->passed() ? 1 : 0;
}

// A JavaScript text as UTF-8; none when the engine cannot convert it.
std::optional<std::string> utf8_of(JSContext* ctx, JSValueConst value) {
  std::size_t length = 0;
  const char* text = JS_ToCStringLen(ctx, &length, value);
  if (text == nullptr)
    return std::nullopt;
  // Copied by length, so a NUL inside the text does not cut it short, and copied before the
  // engine's buffer is released.
  std::string out(text, length);
  JS_FreeCString(ctx, text);
  return out;
}

// The message of an error object that carries one, else the value's display text.
std::string error_text(JSContext* ctx, JSValueConst error) {
  if (JS_IsObject(error)) {
    JSValue message = JS_GetPropertyStr(ctx, error, "message");
    if (JS_IsString(message)) {
      auto text = utf8_of(ctx, message);
      JS_FreeValue(ctx, message);
      if (text)
        return *text;
    } else {
      JS_FreeValue(ctx, message);
      // Reading the member may itself have thrown.
      JS_FreeValue(ctx, JS_GetException(ctx));
    }
  }
  if (auto text = utf8_of(ctx, error))
    return *text;
  JS_FreeValue(ctx, JS_GetException(ctx));
  return "the engine gave no text for its error";
}

// The pending exception as `failed`, cleared from the context.
EvaluatorError pending_error(JSContext* ctx) {
  JSValue error = JS_GetException(ctx);
  std::string text = error_text(ctx, error);
  JS_FreeValue(ctx, error);
  return EvaluatorError::failed(std::move(text));
}

// The bridge from a script to a HostFunction. The argument is converted to text first, and a
// missing one arrives as the text "undefined".
JSValue hosted(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic) {
  auto* state = static_cast<detail::ContextState*>(JS_GetContextOpaque(ctx));
  const char* argument = nullptr;
  std::size_t length = 0;
  if (argc > 0)
    argument = JS_ToCStringLen(ctx, &length, argv[0]);
  else
    argument = JS_ToCStringLen(ctx, &length, JS_UNDEFINED);
  if (argument == nullptr)
    return JS_EXCEPTION;
  std::string answer;
  try {
    answer =
        (*state->hosts.at(static_cast<std::size_t>(magic)))(std::string_view(argument, length));
  } catch (const std::exception& e) {
    // A C++ exception must not unwind through the engine's C frames, so it is thrown again as a
    // JavaScript error, after the argument's buffer is released.
    JS_FreeCString(ctx, argument);
    return JS_ThrowInternalError(ctx, "%s", e.what());
  }
  JS_FreeCString(ctx, argument);
  return JS_NewStringLen(ctx, answer.data(), answer.size());
}

// Calls the given function under a budget. With the cell at 9000 and a budget of 2000 entered at
// 1000, the cell holds 3000 during the call and 9000 again afterwards. A function stopped at 3000
// fails with the bound's own text, as an error the script can catch.
JSValue bounded(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic) {
  auto* state = static_cast<detail::ContextState*>(JS_GetContextOpaque(ctx));
  const detail::Bound& bound = *state->bounds.at(static_cast<std::size_t>(magic));
  if (argc < 1 || JS_IsFunction(ctx, argv[0]) == 0)
    return JS_ThrowTypeError(ctx, "a bounded call takes a function");
  Deadline& deadline = *bound.deadline;
  const std::uint64_t running = deadline.cell();
  const std::uint64_t until = deadline.tightened(bound.budget);
  JSValue out = JS_Call(ctx, argv[0], JS_UNDEFINED, 0, nullptr);
  // Put back before the result is looked at, so success and failure alike leave the outer deadline
  // running; this also lets bounded calls nest.
  deadline.set_at(running);
  if (!JS_IsException(out))
    return out;
  const std::uint64_t now = deadline.elapsed();
  // Only the budget's own end is turned: the running deadline's interruption stays uncatchable.
  if (now < until || (running != 0 && now >= running))
    return out;
  JS_FreeValue(ctx, JS_GetException(ctx));
  return JS_ThrowInternalError(ctx, "%s", bound.text.c_str());
}

// Both handlers write to the same box, and a rejection leaves `ok` false. The promise constructor
// is captured when this text is evaluated, so a later reassignment of the global name does not
// swap it.
constexpr std::string_view settler_source =
    "((P) => (result) => { const box = { done: false, ok: false, value: undefined, error: "
    "undefined }; P.resolve(result).then((value) => { box.done = true; box.ok = true; "
    "box.value = value; }, (error) => { box.done = true; box.error = error; }); return box; "
    "})(Promise)";

// Evaluates `source` named `name` under `flags`; the engine wants terminated texts.
JSValue raw_eval(JSContext* ctx, std::string_view source, std::string_view name, int flags) {
  std::string text(source);
  std::string file(name);
  return JS_Eval(ctx, text.c_str(), text.size(), file.c_str(), flags);
}

constexpr int global_strict = JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT;

// The member `name` of `object` as a new value; undefined when reading it throws.
JSValue read_member(JSContext* ctx, JSValueConst object, const char* name) {
  return JS_GetPropertyStr(ctx, object, name);
}

} // namespace

// Microseconds since `start_` on the steady clock, which changes to the system time do not move.
// Cell values are counted on this same scale.
std::uint64_t Deadline::elapsed() const noexcept {
  auto span = std::chrono::steady_clock::now() - start_;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  return micros <= 0 ? 0 : static_cast<std::uint64_t>(micros);
}

void Deadline::set_after(std::chrono::microseconds span) noexcept {
  std::uint64_t add = span.count() <= 0 ? 0 : static_cast<std::uint64_t>(span.count());
  std::uint64_t at = saturated_sum(elapsed(), add);
  // 0 in the cell means no deadline, so one that falls exactly at 0 is stored as 1.
  cell_.store(at == 0 ? 1 : at, std::memory_order_relaxed);
}

// Moves the deadline earlier, never later, and returns the one now in force. At 1000 with the cell
// at 5000, a span of 2000 stores and returns 3000, while a span of 9000 returns 5000 and stores
// nothing.
std::uint64_t Deadline::tightened(std::chrono::microseconds span) noexcept {
  std::uint64_t add = span.count() <= 0 ? 0 : static_cast<std::uint64_t>(span.count());
  std::uint64_t at = saturated_sum(elapsed(), add);
  if (at == 0)
    at = 1;
  const std::uint64_t set = cell();
  if (set != 0 && set < at)
    return set;
  cell_.store(at, std::memory_order_relaxed);
  return at;
}

bool Deadline::passed() const noexcept {
  std::uint64_t at = cell();
  return at != 0 && elapsed() >= at;
}

// An unset deadline gives 0, the same as a passed one, so callers that must tell them apart ask
// `is_set` first.
std::uint64_t Deadline::left() const noexcept {
  std::uint64_t at = cell(), now = elapsed();
  return at > now ? at - now : 0;
}

// --- Value -----------------------------------------------------------------------------------

Value::Value(std::unique_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
// Moves and the destructor are defined here because `detail::Slot` is a complete type only in this
// file, and destroying a unique_ptr needs that.
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

bool Value::is_function() const {
  return JS_IsFunction(slot_->owner->context, slot_->value) != 0;
}
bool Value::is_object() const {
  return JS_IsObject(slot_->value) != 0;
}
bool Value::is_string() const {
  return JS_IsString(slot_->value) != 0;
}

std::expected<std::string, EvaluatorError> Value::text() const {
  JSContext* ctx = slot_->owner->context;
  if (auto text = utf8_of(ctx, slot_->value))
    return *text;
  // A failed conversion leaves an exception pending in the context; taking it out here keeps it
  // from surfacing in a later call.
  return std::unexpected(pending_error(ctx));
}

// --- Context ---------------------------------------------------------------------------------

Context::Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

std::expected<Value, EvaluatorError> Context::evaluated(std::string_view script,
                                                        std::string_view file) {
  JSContext* ctx = state_->context;
  // The engine measures stack use from a recorded top. Recording it at each entry keeps the stack
  // limit right when the caller's depth or thread has changed.
  JS_UpdateStackTop(state_->runtime->runtime);
  JSValue result = raw_eval(ctx, script, file, global_strict);
  if (JS_IsException(result))
    return std::unexpected(pending_error(ctx));
  return Value(std::make_unique<detail::Slot>(state_, result));
}

std::expected<Value, EvaluatorError> Context::member(const Value& object, std::string_view name) {
  // An engine value is only meaningful with the context that made it, so one from elsewhere is
  // refused before the engine sees it.
  if (object.slot().owner != state_)
    return std::unexpected(EvaluatorError::failed("the value belongs to another engine context"));
  JSContext* ctx = state_->context;
  std::string key(name);
  JSValue v = read_member(ctx, object.slot().value, key.c_str());
  if (JS_IsException(v))
    return std::unexpected(pending_error(ctx));
  return Value(std::make_unique<detail::Slot>(state_, v));
}

namespace {

// Sets `name` on the global object to the C function `fn` of one argument, told `magic`.
std::expected<void, EvaluatorError> global_function(JSContext* ctx, std::string_view name,
                                                    JSCFunctionMagic* fn, int magic) {
  // A string_view need not end in NUL, which the engine's C interface wants.
  std::string key(name);
  JSValue function = JS_NewCFunctionMagic(ctx, fn, key.c_str(), 1, JS_CFUNC_generic_magic, magic);
  if (JS_IsException(function))
    return std::unexpected(pending_error(ctx));
  JSValue global = JS_GetGlobalObject(ctx);
  // Setting the property takes over the reference to `function`, even on failure, so only `global`
  // is freed here.
  int set = JS_SetPropertyStr(ctx, global, key.c_str(), function);
  JS_FreeValue(ctx, global);
  if (set < 0)
    return std::unexpected(pending_error(ctx));
  return {};
}

} // namespace

std::expected<void, EvaluatorError> Context::host(std::string_view name, HostFunction fn) {
  int index = static_cast<int>(state_->hosts.size());
  // Stored before the function is registered, so the index always has an entry behind it. If
  // registering fails, the entry stays and later indexes remain right.
  state_->hosts.push_back(std::make_unique<HostFunction>(std::move(fn)));
  return global_function(state_->context, name, hosted, index);
}

// The budget can stop a running script only when `deadline` is the one the runtime was given, as
// the interrupt handler reads no other.
std::expected<void, EvaluatorError> Context::bounding(std::string_view name,
                                                      std::shared_ptr<Deadline> deadline,
                                                      std::chrono::microseconds budget,
                                                      std::string text) {
  int index = static_cast<int>(state_->bounds.size());
  state_->bounds.push_back(
      std::make_unique<detail::Bound>(detail::Bound{std::move(deadline), budget, std::move(text)}));
  return global_function(state_->context, name, bounded, index);
}

namespace {

// Drives the engine's pending jobs until `result` (owned here; a promise or a plain value)
// settles, and gives the settled value (owned by the caller).
std::expected<JSValue, EvaluatorError> settled(detail::ContextState& state, JSValue result,
                                               std::string_view unsettled) {
  JSContext* ctx = state.context;
  JSRuntime* rt = state.runtime->runtime;
  // The settler is built on first use and kept for the context's life. If building it fails,
  // `result` still has to be freed here, as this function owns it.
  if (JS_IsUndefined(state.settler)) {
    JSValue settler = raw_eval(ctx, settler_source, "<settle>", global_strict);
    if (JS_IsException(settler)) {
      JS_FreeValue(ctx, result);
      return std::unexpected(pending_error(ctx));
    }
    state.settler = settler;
  }
  JSValue box = JS_Call(ctx, state.settler, JS_UNDEFINED, 1, &result);
  JS_FreeValue(ctx, result);
  if (JS_IsException(box))
    return std::unexpected(pending_error(ctx));

  auto flag = [&](const char* name) {
    JSValue v = read_member(ctx, box, name);
    bool on = JS_ToBool(ctx, v) > 0;
    JS_FreeValue(ctx, v);
    return on;
  };
  auto failed = [&](EvaluatorError error) -> std::expected<JSValue, EvaluatorError> {
    JS_FreeValue(ctx, box);
    return std::unexpected(std::move(error));
  };
  // The box is looked at when the queue runs dry, and now and then before, so that a chain of
  // jobs that never ends does not keep a settled answer waiting.
  for (unsigned ran_since = 0;; ++ran_since) {
    // The box is read on rounds 0, 64, 128 and so on, and whenever no job is waiting. A plain
    // value settles through the queue as well, so it also needs a job to run.
    if ((ran_since % 64 == 0 || !JS_IsJobPending(rt)) && flag("done"))
      break;
    JSContext* job_context = nullptr;
    int ran = JS_ExecutePendingJob(rt, &job_context);
    // The job may belong to another context of the same runtime, and its exception is then pending
    // there.
    if (ran < 0)
      return failed(pending_error(job_context != nullptr ? job_context : ctx));
    // The queue is empty and the box was not done, so nothing is left that could settle the
    // promise.
    if (ran == 0)
      return failed(EvaluatorError::failed(std::string(unsettled)));
  }
  // A call that ran into its deadline may have had the interruption caught on the way (a
  // promise turns it into a rejection another handler can absorb): its answer is not trusted.
  if (state.runtime->deadline != nullptr && state.runtime->deadline->passed())
    return failed(EvaluatorError::failed("interrupted"));
  if (!flag("ok")) {
    JSValue error = read_member(ctx, box, "error");
    auto text = error_text(ctx, error);
    JS_FreeValue(ctx, error);
    return failed(EvaluatorError::failed(std::move(text)));
  }
  JSValue value = read_member(ctx, box, "value");
  JS_FreeValue(ctx, box);
  return value;
}

} // namespace

std::expected<std::string, EvaluatorError>
Context::called(const Value& function, std::initializer_list<Argument> arguments,
                std::string_view unsettled) {
  if (function.slot().owner != state_)
    return std::unexpected(
        EvaluatorError::failed("the function belongs to another engine context"));
  JSContext* ctx = state_->context;
  JS_UpdateStackTop(state_->runtime->runtime);

  // Each entry is a reference held here. JS_Call only borrows its arguments, so they are freed on
  // each way out, before or after the call.
  std::vector<JSValue> argv;
  argv.reserve(arguments.size());
  auto free_arguments = [&] {
    for (auto& a : argv)
      JS_FreeValue(ctx, a);
  };
  for (const auto& a : arguments) {
    JSValue v;
    if (const auto* text = std::get_if<std::string_view>(&a)) {
      v = JS_NewStringLen(ctx, text->data(), text->size());
    } else {
      const Value& value = std::get<std::reference_wrapper<const Value>>(a).get();
      if (value.slot().owner != state_) {
        free_arguments();
        return std::unexpected(
            EvaluatorError::failed("the argument belongs to another engine context"));
      }
      v = JS_DupValue(ctx, value.slot().value);
    }
    if (JS_IsException(v)) {
      free_arguments();
      return std::unexpected(pending_error(ctx));
    }
    argv.push_back(v);
  }
  JSValue result =
      JS_Call(ctx, function.slot().value, JS_UNDEFINED, static_cast<int>(argv.size()), argv.data());
  free_arguments();
  if (JS_IsException(result))
    return std::unexpected(pending_error(ctx));
  auto value = settled(*state_, result, unsettled);
  if (!value)
    return std::unexpected(std::move(value.error()));
  // An answer that is not a string is converted as JavaScript would do it, an object becoming
  // "[object Object]". Functions that answer with structure therefore return JSON text themselves.
  auto text = utf8_of(ctx, *value);
  JS_FreeValue(ctx, *value);
  if (!text)
    return std::unexpected(pending_error(ctx));
  return std::move(*text);
}

// Runs the jobs still queued and tells whether the queue ran empty. False means it gave up at the
// job or time limit with work still waiting.
bool Context::drain() {
  JSRuntime* rt = state_->runtime->runtime;
  JS_UpdateStackTop(rt);
  const auto until = std::chrono::steady_clock::now() + drain_time;
  for (std::size_t ran_jobs = 0;; ++ran_jobs) {
    if (!JS_IsJobPending(rt))
      return true;
    // A job the interrupt ends can hand its rejection to one that starts the chain anew.
    if (ran_jobs >= drain_jobs ||
        (ran_jobs % 256 == 0 && std::chrono::steady_clock::now() >= until))
      return false;
    JSContext* job_context = nullptr;
    int ran = JS_ExecutePendingJob(rt, &job_context);
    if (ran == 0)
      return true;
    // A failed job's exception is dropped, since no caller waits for it, and clearing it lets the
    // next job start without one pending.
    if (ran < 0)
      JS_FreeValue(job_context != nullptr ? job_context : state_->context,
                   JS_GetException(job_context != nullptr ? job_context : state_->context));
  }
}

std::expected<Value, EvaluatorError> Context::text(std::string_view text) {
  JSContext* ctx = state_->context;
  JSValue s = JS_NewStringLen(ctx, text.data(), text.size());
  if (JS_IsException(s))
    return std::unexpected(pending_error(ctx));
  return Value(std::make_unique<detail::Slot>(state_, s));
}

std::expected<Value, EvaluatorError> Context::module_default(std::string_view source,
                                                             std::string_view name,
                                                             std::string_view unsettled) {
  JSContext* ctx = state_->context;
  JS_UpdateStackTop(state_->runtime->runtime);
  // Compiling alone already declares the module under `name`, which the import below relies on to
  // find it.
  JSValue module = raw_eval(ctx, source, name, JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(module))
    return std::unexpected(pending_error(ctx));
  // Resolves the module's imports (there is no loader, so any import fails) and runs it.
  JSValue ran = JS_EvalFunction(ctx, module);
  // JS_EvalFunction has taken over `module`, so it is not freed here or later.
  if (JS_IsException(ran))
    return std::unexpected(pending_error(ctx));
  auto done = settled(*state_, ran, unsettled);
  if (!done)
    return std::unexpected(std::move(done.error()));
  // The settled value of running a module carries nothing of use; settling it matters because
  // top-level awaits must finish and errors must show before the export is read.
  JS_FreeValue(ctx, *done);
  // The engine hands out a module's namespace only to an import; the module is found by name
  // among those already declared.
  JSValue promise = raw_eval(ctx, "import(" + json::compact(json::Value(std::string(name))) + ")",
                             "<namespace>", global_strict);
  if (JS_IsException(promise))
    return std::unexpected(pending_error(ctx));
  // An import answers with a promise even for a module that has already run, so it is settled the
  // same way.
  auto ns = settled(*state_, promise, unsettled);
  if (!ns)
    return std::unexpected(std::move(ns.error()));
  // A module without a default export gives `undefined` and no error, so callers check the kind of
  // value they got.
  JSValue exported = read_member(ctx, *ns, "default");
  JS_FreeValue(ctx, *ns);
  if (JS_IsException(exported))
    return std::unexpected(pending_error(ctx));
  return Value(std::make_unique<detail::Slot>(state_, exported));
}

// --- Runtime ---------------------------------------------------------------------------------

Runtime::Runtime(std::shared_ptr<detail::RuntimeState> state) : state_(std::move(state)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

// Limits are set before any context exists, so making a context already counts against them.
std::expected<Runtime, std::string> Runtime::limited(std::size_t memory, std::size_t stack,
                                                     std::shared_ptr<const Deadline> deadline) {
  auto state = std::make_shared<detail::RuntimeState>();
  state->runtime = JS_NewRuntime();
  if (state->runtime == nullptr)
    return std::unexpected(std::string("the engine could not make a runtime"));
  state->deadline = std::move(deadline);
  JS_SetMemoryLimit(state->runtime, memory);
  JS_SetMaxStackSize(state->runtime, stack);
  // The engine keeps a bare pointer, which stays valid because the runtime's state shares
  // ownership of the deadline. The const is cast away only to fit the C signature; the handler
  // puts it back. Without a deadline nothing interrupts a script.
  if (state->deadline != nullptr)
    JS_SetInterruptHandler(state->runtime, interrupted,
                           const_cast<Deadline*>(state->deadline.get()));
  return Runtime(std::move(state));
}

// Contexts made here share one runtime, and with it the memory limit, the deadline and the job
// queue.
std::expected<Context, EvaluatorError> Runtime::context() const {
  auto state = std::make_shared<detail::ContextState>();
  state->runtime = state_;
  state->context = JS_NewContext(state_->runtime);
  if (state->context == nullptr)
    return std::unexpected(EvaluatorError::did_not_start("the engine could not make a context"));
  // The callbacks find their tables through this bare pointer. It stays right when the Context is
  // moved, because the state itself lives on the heap and does not move.
  JS_SetContextOpaque(state->context, state.get());
  return Context(std::move(state));
}

} // namespace corvane::guard::laws::evaluator
