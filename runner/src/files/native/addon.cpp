// The file boundary's native part for node: the boundary of one root behind a handle, its
// answers as plain objects, and the protected names and name fold the scripts match with.

#define NAPI_VERSION 8
#include <node_api.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/native/boundary.hpp"
#include "sandbox/policy/names.hpp"

namespace corvane::files::native {
namespace {

// A failed N-API call leaves a pending exception; the caller returns at once.
struct Thrown {};

// Turns a bad status into a C++ throw, which unwinds to `guarded` or to the completion of a job.
// An exception already pending, such as one from a script's getter, is kept; "internal" is thrown
// only when there is none, so that a `Thrown` travels with a JavaScript exception.
void check(napi_env env, napi_status status) {
  if (status != napi_ok) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (!pending)
      napi_throw_error(env, nullptr, "internal");
    throw Thrown{};
  }
}

napi_value text(napi_env env, std::string_view value) {
  napi_value out;
  check(env, napi_create_string_utf8(env, value.data(), value.size(), &out));
  return out;
}

napi_value number(napi_env env, double value) {
  napi_value out;
  check(env, napi_create_double(env, value, &out));
  return out;
}

napi_value boolean(napi_env env, bool value) {
  napi_value out;
  check(env, napi_get_boolean(env, value, &out));
  return out;
}

napi_value null(napi_env env) {
  napi_value out;
  check(env, napi_get_null(env, &out));
  return out;
}

napi_value object(napi_env env) {
  napi_value out;
  check(env, napi_create_object(env, &out));
  return out;
}

void set(napi_env env, napi_value target, const char* name, napi_value value) {
  check(env, napi_set_named_property(env, target, name, value));
}

// Undefined and null count as absent, so callers meet a single form of "not given".
std::optional<napi_value> member(napi_env env, napi_value from, const char* name) {
  bool has = false;
  check(env, napi_has_named_property(env, from, name, &has));
  if (!has)
    return std::nullopt;
  napi_value out;
  check(env, napi_get_named_property(env, from, name, &out));
  napi_valuetype type;
  check(env, napi_typeof(env, out, &type));
  if (type == napi_undefined || type == napi_null)
    return std::nullopt;
  return out;
}

// Asks twice: the first call, without a buffer, gives the length in bytes, the second fills the
// string. The room told is one more than the size, because N-API writes an ending zero, which
// lands on the string's own terminator.
std::string string_of(napi_env env, napi_value value) {
  std::size_t size = 0;
  check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &size));
  std::string out(size, '\0');
  check(env, napi_get_value_string_utf8(env, value, out.data(), size + 1, &size));
  return out;
}

double double_of(napi_env env, napi_value value) {
  double out = 0;
  check(env, napi_get_value_double(env, value, &out));
  return out;
}

// Zero, a negative number and NaN all give 0, since NaN fails the comparison; a fraction is cut,
// so 2.9 gives 2.
std::uint64_t count_of(napi_env env, napi_value value) {
  const double got = double_of(env, value);
  return got > 0 ? static_cast<std::uint64_t>(got) : 0;
}

std::vector<std::string> strings_of(napi_env env, napi_value value) {
  std::uint32_t length = 0;
  check(env, napi_get_array_length(env, value, &length));
  std::vector<std::string> out;
  for (std::uint32_t at = 0; at < length; ++at) {
    napi_value item;
    check(env, napi_get_element(env, value, at, &item));
    out.push_back(string_of(env, item));
  }
  return out;
}

// Copies the bytes out, because the buffer belongs to the script, which may write to it while a
// worker thread still uses the change.
std::string bytes_of(napi_env env, napi_value value) {
  void* data = nullptr;
  std::size_t size = 0;
  check(env, napi_get_buffer_info(env, value, &data, &size));
  return std::string(static_cast<const char*>(data), size);
}

// A buffer over the bytes themselves, which it takes over: a read of tens of megabytes is not
// copied again.
napi_value buffer(napi_env env, std::string&& bytes) {
  // The string goes to the heap before its data is taken: a short one keeps its bytes inside the
  // object, so moving it later would leave the buffer pointing at the old place. Until the buffer
  // exists, the unique pointer frees it on a throw.
  auto owned = std::make_unique<std::string>(std::move(bytes));
  napi_value out;
  check(env, napi_create_external_buffer(
                 env, owned->size(), owned->data(),
                 [](napi_env, void*, void* hint) { delete static_cast<std::string*>(hint); },
                 owned.get(), &out));
  (void)owned.release();
  return out;
}

// The bytes in base64 as node's Buffer.toString("base64") writes them: the standard alphabet,
// padded. Made where the file was read, on a worker thread, so that node's own thread neither
// encodes tens of megabytes nor copies the text into a buffer again to write it.
std::string base64_of(std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Two characters for each twelve bits.
  static const auto pairs = [] {
    // Entry 1238 is "TW", for instance: 1238 >> 6 is 19, which is T, and 1238 & 63 is 22, which is
    // W.
    std::array<std::array<char, 2>, 4096> out{};
    for (std::size_t at = 0; at < out.size(); ++at)
      out[at] = {alphabet[at >> 6], alphabet[at & 63]};
    return out;
  }();
  // (Not resize_and_overwrite: GCC 12's hands its operation the capacity, not the size asked.)
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  {
    char* to = out.data();
    const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3, to += 4) {
      // Three bytes make 24 bits, cut into two halves of twelve. "Man" is 0x4D616E: the upper half
      // 0x4D6 gives "TW", the lower 0x16E gives "Fu".
      const std::uint32_t group = (std::uint32_t{from[at]} << 16) |
                                  (std::uint32_t{from[at + 1]} << 8) | from[at + 2];
      std::memcpy(to, pairs[group >> 12].data(), 2);
      std::memcpy(to + 2, pairs[group & 4095].data(), 2);
    }
    // One or two bytes left over are filled up with zero bits, and the missing characters with
    // "=": "M" becomes "TQ==" and "Ma" becomes "TWE=". The output has room for this, as 4 bytes
    // give (4 + 2) / 3 * 4, which is 8 characters.
    if (const std::size_t left = bytes.size() - at; left > 0) {
      const std::uint32_t group =
          (std::uint32_t{from[at]} << 16) | (left == 2 ? std::uint32_t{from[at + 1]} << 8 : 0);
      to[0] = alphabet[group >> 18];
      to[1] = alphabet[(group >> 12) & 63];
      to[2] = left == 2 ? alphabet[(group >> 6) & 63] : '=';
      to[3] = '=';
    }
  }
  return out;
}

// `given` goes in as the room in `out` and comes back as the number the script passed. Extra
// arguments are dropped; after this, callers may index anywhere below `count`.
std::vector<napi_value> arguments(napi_env env, napi_callback_info info, std::size_t count) {
  std::vector<napi_value> out(count);
  std::size_t given = count;
  check(env, napi_get_cb_info(env, info, &given, out.data(), nullptr, nullptr));
  if (given < count) {
    napi_throw_type_error(env, nullptr, "too few arguments");
    throw Thrown{};
  }
  return out;
}

// The reference points at the object the handle owns and is good only while the handle lives;
// queued calls therefore hold a reference to the handle in their job.
const Boundary& boundary_of(napi_env env, napi_value handle) {
  void* data = nullptr;
  check(env, napi_get_value_external(env, handle, &data));
  return *static_cast<const Boundary*>(data);
}

napi_value refused(napi_env env, const Refused& refusal) {
  auto out = object(env);
  set(env, out, "kind", text(env, "refused"));
  set(env, out, "path", text(env, refusal.path));
  set(env, out, "refusal", text(env, word(refusal.refusal)));
  return out;
}

// Runs one call, turning a fault into a thrown error whose message is its text.
template <class Body> napi_value guarded(napi_env env, Body body) {
  // `Thrown` already has its JavaScript exception pending, so returning null is enough for node to
  // raise it. A standard exception must not cross into node's C interface and becomes "internal".
  try {
    return body();
  } catch (const Thrown&) {
    return nullptr;
  } catch (const std::exception&) {
    napi_throw_error(env, nullptr, "internal");
    return nullptr;
  }
}

// Sorts an answer into its three outcomes: a fault becomes a pending exception and a null value, a
// refusal becomes an ordinary object of kind "refused", and only a result reaches `shown`. The
// completion of a job relies on the null to know that it must reject.
template <class T, class Shown>
napi_value answered(napi_env env, Answer<T>& answer, Shown shown) {
  if (!answer) {
    napi_throw_error(env, nullptr, answer.error().text.c_str());
    return nullptr;
  }
  if (auto* refusal = std::get_if<Refused>(&*answer))
    return refused(env, *refusal);
  return shown(std::get<T>(*answer));
}

// A call whose file work runs on node's worker threads, so that a long read or commit never
// stalls the runner's other requests; its promise takes the answer or the fault.
template <class T> struct Job {
  napi_async_work work = nullptr;
  napi_deferred deferred = nullptr;
  napi_ref handle = nullptr; // keeps the boundary alive while the work runs
  std::function<Answer<T>()> run;
  std::function<napi_value(napi_env, T&)> shown;
  std::optional<Answer<T>> answer;
};

// Starts a job and returns its promise at once. `run` is called on a worker thread, where N-API
// values must not be touched, so it works on copies taken beforehand; `shown` is called on node's
// thread, where the result is turned into JavaScript values.
template <class T>
napi_value queued(napi_env env, napi_value handle, std::function<Answer<T>()> run,
                  std::function<napi_value(napi_env, T&)> shown) {
  auto job = std::make_unique<Job<T>>();
  job->run = std::move(run);
  job->shown = std::move(shown);
  napi_value promise;
  check(env, napi_create_promise(env, &job->deferred, &promise));
  check(env, napi_create_reference(env, handle, 1, &job->handle));
  auto execute = [](napi_env, void* data) {
    auto* job = static_cast<Job<T>*>(data);
    // A throw must not leave a worker's callback, so a standard exception is kept as a fault for
    // the promise.
    try {
      job->answer = job->run();
    } catch (const std::exception&) {
      job->answer = std::unexpected(Fault{"internal"});
    }
  };
  auto complete = [](napi_env env, napi_status, void* data) {
    std::unique_ptr<Job<T>> job(static_cast<Job<T>*>(data));
    napi_delete_async_work(env, job->work);
    napi_delete_reference(env, job->handle);
    napi_value value = nullptr;
    try {
      // Without an answer the work never ran, as when it was cancelled.
      if (job->answer)
        value =
            answered(env, *job->answer, [&](T& result) { return job->shown(env, result); });
      else
        napi_throw_error(env, nullptr, "internal");
    } catch (const Thrown&) {
    } catch (const std::exception&) {
    }
    if (value) {
      napi_resolve_deferred(env, job->deferred, value);
      return;
    }
    // No value means that an exception is pending. It is taken off node's state and handed to the
    // promise, so the script sees a rejection and not an uncaught error.
    napi_value error = nullptr;
    if (napi_get_and_clear_last_exception(env, &error) != napi_ok || !error)
      napi_create_string_utf8(env, "internal", NAPI_AUTO_LENGTH, &error);
    napi_reject_deferred(env, job->deferred, error);
  };
  check(env, napi_create_async_work(env, nullptr, text(env, "corvane-file-boundary"), execute,
                                    complete, job.get(), &job->work));
  // Once this succeeds the job belongs to `complete`, which runs later on this same thread and so
  // cannot come before the release below. On a failure the unique pointer still frees it.
  check(env, napi_queue_async_work(env, job->work));
  (void)job.release();
  return promise;
}

// Answers null when the probe succeeds and the error's text otherwise; a failed probe is thus a
// value, not an exception.
napi_value probe(napi_env env, napi_callback_info) {
  return guarded(env, [&] {
    auto probed = owner::unix::beneath_probe();
    return probed ? null(env) : text(env, probed.error().message());
  });
}

// Reads the settings, opens the root and wraps the boundary in an external value, whose finalizer
// frees it when node collects the handle. `root` and `protectedPaths` must be given; another
// setting left out keeps the default of `Settings`.
napi_value open(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto given = arguments(env, info, 1)[0];
    Settings settings;
    auto required = [&](const char* name) {
      auto value = member(env, given, name);
      if (!value) {
        napi_throw_type_error(env, nullptr, (std::string("no ") + name).c_str());
        throw Thrown{};
      }
      return *value;
    };
    settings.root = string_of(env, required("root"));
    settings.protected_paths = strings_of(env, required("protectedPaths"));
    if (auto value = member(env, given, "secretFiles"))
      settings.secrets_allowed = string_of(env, *value) == "allowed";
    if (auto value = member(env, given, "secretName"))
      settings.secret_name = string_of(env, *value);
    if (auto value = member(env, given, "secretExact"))
      settings.secret_exact = strings_of(env, *value);
    if (auto value = member(env, given, "secretKept"))
      settings.secret_kept = string_of(env, *value);
    if (auto value = member(env, given, "versionedMaxBytes"))
      settings.versioned_max_bytes = count_of(env, *value);
    if (auto value = member(env, given, "messageMaxBytes"))
      settings.message_max_bytes = count_of(env, *value);
    auto boundary = Boundary::opened(std::move(settings));
    if (!boundary) {
      napi_throw_error(env, nullptr, boundary.error().text.c_str());
      return nullptr;
    }
    auto owned = std::make_unique<Boundary>(std::move(*boundary));
    napi_value out;
    check(env, napi_create_external(
                   env, owned.get(),
                   [](napi_env, void* data, void*) { delete static_cast<Boundary*>(data); },
                   nullptr, &out));
    (void)owned.release();
    return out;
  });
}

// Runs on node's own thread and answers directly, unlike `read` and `commit`: it looks at paths
// but reads no file's content.
napi_value locate(napi_env env, napi_callback_info info) {
  return guarded(env, [&] {
    auto args = arguments(env, info, 2);
    auto answer = boundary_of(env, args[0]).locate(string_of(env, args[1]));
    return answered(env, answer, [&](Located& located) {
      auto out = object(env);
      set(env, out, "entry", text(env, located.entry));
      set(env, out, "kind", text(env, "located"));
      set(env, out, "linked", boolean(env, located.linked));
      set(env, out, "path", text(env, located.path));
      return out;
    });
  });
}

napi_value read(napi_env env, napi_callback_info info) {
  return guarded(env, [&] {
    auto args = arguments(env, info, 4);
    const Boundary* boundary = &boundary_of(env, args[0]);
    // The arguments are copied into the lambda here, on node's thread. The boundary is only
    // pointed to: the job's reference to `args[0]` keeps it alive.
    return queued<Read>(
        env, args[0],
        [boundary, path = string_of(env, args[1]), offset = count_of(env, args[2]),
         length = count_of(env, args[3])] {
          // The bytes are replaced by their base64 text on the worker, so `data` is longer than
          // the slice read, while `totalBytes` still counts the raw bytes of the whole file.
          auto answer = boundary->read(path, offset, length);
          if (answer)
            if (auto* read = std::get_if<Read>(&*answer))
              read->bytes = base64_of(read->bytes);
          return answer;
        },
        [](napi_env env, Read& read) {
          auto out = object(env);
          set(env, out, "data", buffer(env, std::move(read.bytes)));
          set(env, out, "kind", text(env, "read"));
          set(env, out, "path", text(env, read.path));
          set(env, out, "totalBytes", number(env, static_cast<double>(read.total_bytes)));
          set(env, out, "version", text(env, read.version));
          return out;
        });
  });
}

// Changes as [{path, data: Buffer or null, expected: {kind, version}}].
napi_value commit(napi_env env, napi_callback_info info) {
  return guarded(env, [&] {
    auto args = arguments(env, info, 2);
    std::uint32_t length = 0;
    check(env, napi_get_array_length(env, args[1], &length));
    std::vector<Change> changes;
    // No `data` means a delete, and no `expected` or no version in it means that nothing may stand
    // at the path yet.
    for (std::uint32_t at = 0; at < length; ++at) {
      napi_value item;
      check(env, napi_get_element(env, args[1], at, &item));
      Change change;
      if (auto path = member(env, item, "path"))
        change.path = string_of(env, *path);
      if (auto data = member(env, item, "data"))
        change.bytes = bytes_of(env, *data);
      if (auto expected = member(env, item, "expected"))
        if (auto version = member(env, *expected, "version"))
          change.expected_version = string_of(env, *version);
      changes.push_back(std::move(change));
    }
    const Boundary* boundary = &boundary_of(env, args[0]);
    auto run = [boundary, changes = std::move(changes)] { return boundary->commit(changes); };
    return queued<Committed>(env, args[0], run, [](napi_env env, Committed& committed) {
      auto out = object(env);
      napi_value list;
      check(env, napi_create_array_with_length(env, committed.changes.size(), &list));
      for (std::size_t at = 0; at < committed.changes.size(); ++at) {
        auto entry = object(env);
        set(env, entry, "path", text(env, committed.changes[at].path));
        set(env, entry, "version",
            committed.changes[at].version ? text(env, *committed.changes[at].version) : null(env));
        check(env, napi_set_element(env, list, static_cast<std::uint32_t>(at), entry));
      }
      set(env, out, "changes", list);
      set(env, out, "kind", text(env, "committed"));
      return out;
    });
  });
}

// Gives scripts the same fold the boundary uses on the names in a path, so both sides match alike.
napi_value fold(napi_env env, napi_callback_info info) {
  return guarded(env, [&] {
    return text(env, sandbox::policy::canonical_fold(string_of(env, arguments(env, info, 1)[0])));
  });
}

// Fills the exports when the module is loaded. The protected names are copied into a plain array,
// so a script that alters it leaves the native list as it was.
napi_value init(napi_env env, napi_value exports) {
  return guarded(env, [&] {
    const std::pair<const char*, napi_callback> functions[] = {{"probe", probe},   {"open", open},
                                                               {"locate", locate}, {"read", read},
                                                               {"commit", commit}, {"fold", fold}};
    for (const auto& [name, function] : functions) {
      napi_value value;
      check(env, napi_create_function(env, name, NAPI_AUTO_LENGTH, function, nullptr, &value));
      set(env, exports, name, value);
    }
    napi_value names;
    check(env, napi_create_array_with_length(env, sandbox::policy::protected_names.size(), &names));
    for (std::size_t at = 0; at < sandbox::policy::protected_names.size(); ++at)
      check(env, napi_set_element(env, names, static_cast<std::uint32_t>(at),
                                  text(env, sandbox::policy::protected_names[at])));
    set(env, exports, "protectedNames", names);
    return exports;
  });
}

} // namespace
} // namespace corvane::files::native

NAPI_MODULE(NODE_GYP_MODULE_NAME, corvane::files::native::init)
