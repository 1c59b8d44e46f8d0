#pragma once

// The parts of a repository's git folder that git reads, walked through folder handles: what
// admission vets before an action touches the repository. Every refusal is a `CodeError`.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "code/error.hpp"
#include "code/unix.hpp"

namespace corvane::code::store {

// A name inside the git folder split into its folder parts and its last part.
struct Steps {
  std::vector<std::string> folders;
  std::string last;
  bool operator==(const Steps&) const = default;
};

// The "/"-separated parts of a name, empty ones included.
[[nodiscard]] std::vector<std::string_view> parts(std::string_view path);

// The "/"-separated parts of a name, empty ones included.
[[nodiscard]] std::vector<std::string_view> parts(std::string_view path);

// "{}" is not a plain git name" for a name with an empty, "." or ".." part.
[[nodiscard]] std::expected<Steps, CodeError> steps(std::string_view name);

// A failed read of `path`, or write of `name`, in the code actions' words.
[[nodiscard]] CodeError unread(std::string_view path, const owner::IoError& error);
[[nodiscard]] CodeError unwritten(std::string_view name, const owner::IoError& error);

// Size limits of the readers.
inline constexpr std::size_t ref_limit = 4096;
inline constexpr std::size_t packed_limit = std::size_t{256} << 20;
inline constexpr std::size_t file_limit = std::size_t{1} << 30;

// The first 4096 bytes of a small file of the git folder, which must be UTF-8.
[[nodiscard]] std::expected<std::string, owner::IoError>
loose(const unix::Folder& git, const std::vector<std::string>& folders, std::string_view last);

// The object id a ref holds, loose or in "packed-refs"; none for a missing ref, a symbolic one
// or one holding anything but an id.
[[nodiscard]] std::expected<std::optional<std::string>, CodeError>
reference(const unix::Folder& git, std::string_view name);
// The id of the ref's first exact line in "packed-refs".
[[nodiscard]] std::expected<std::optional<std::string>, owner::IoError>
packed(const unix::Folder& git, std::string_view name);

// What a HEAD file names: a branch's full name and its commit while it has one, or, detached,
// the HEAD file's own name and its commit.
struct Head {
  std::string ref;
  std::optional<std::string> id;
  bool operator==(const Head&) const = default;
};
[[nodiscard]] std::expected<Head, CodeError> head(const unix::Folder& git, std::string_view name);

// The current bytes of the file a lock guards; none when it is missing.
[[nodiscard]] std::expected<std::optional<std::string>, CodeError> held(const unix::Locked& lock,
                                                                        std::string_view name);
// The lock of the name, its folders made when missing.
[[nodiscard]] std::expected<unix::Locked, CodeError> locked(const unix::Folder& git,
                                                            std::string_view name);
// The bytes landed at the name through its lock.
[[nodiscard]] std::expected<void, CodeError> written(const unix::Folder& git, std::string_view name,
                                                     std::string_view bytes);
// The ref set to the id, whatever it held.
[[nodiscard]] std::expected<void, CodeError> track(const unix::Folder& git, std::string_view ref,
                                                   std::string_view id);
// A file of the git folder copied to an ordinary path; false when the file is missing.
[[nodiscard]] std::expected<bool, CodeError> copied(const unix::Folder& git, std::string_view name,
                                                    const std::filesystem::path& destination);

// Object paths relative to the git folder, in lower case only.
[[nodiscard]] bool is_object_folder(std::string_view path);
[[nodiscard]] bool is_object_file(std::string_view path);

// What the walk reports for one entry.
struct Found {
  struct Folder {
    std::string path; // relative to the git folder
  };
  struct File {
    const unix::Folder* parent;
    std::string name;
    std::string path;
  };
  struct Borrowed {
    std::string path; // "objects/info/alternates" or "objects/info/http-alternates"
  };
  std::variant<Folder, File, Borrowed> found;
};

// Answers each entry; a refusal stops the walk with it.
using Visit = std::function<std::expected<void, CodeError>(const Found&)>;

// The deepest folder level the walk enters.
inline constexpr std::size_t depth_limit = 32;

// Walks "HEAD", "config", "config.worktree", "index", "packed-refs", "objects", "refs" and
// "worktrees" of the git folder, in that order; nothing else of it is visited.
[[nodiscard]] std::expected<void, CodeError> walk(const unix::Folder& git, const Visit& visit);

// One step of the walk: the entry `name` of `parent`, at `path` and `depth`.
[[nodiscard]] std::expected<void, CodeError> entered(const unix::Folder& parent,
                                                     std::string_view name, const std::string& path,
                                                     std::size_t depth, const Visit& visit);

// The walk with nothing to do but remember the last alternates file met.
[[nodiscard]] std::expected<std::optional<std::string>, CodeError> vetted(const unix::Folder& git);

// The git folder's object store mirrored into the destination: its object folders made anew,
// its object files given second names there. The destination holds no "objects" yet.
[[nodiscard]] std::expected<void, CodeError> snapshot(const unix::Folder& git,
                                                      const std::filesystem::path& destination);
// Every loose object of the source git folder the repository lacks, copied in as git's
// read-only files; objects already there are left untouched.
[[nodiscard]] std::expected<void, CodeError> landed_objects(const std::filesystem::path& source,
                                                            const unix::Folder& git);

// A commit built elsewhere, to land in the repository.
struct Landing {
  std::string head;   // the HEAD file that must still name `ref`
  std::string second; // the file the caller's lock guards
  std::string bytes;  // its new content
  std::string ref;
  std::string id;
  std::optional<std::string> old; // what the ref must still hold; none: it must not exist
};
// Lands the source's new objects, then the second file, then the ref, each only after the
// checks that the ref and HEAD are as they were; any refusal before the second file lands
// leaves both files as they were.
[[nodiscard]] std::expected<void, CodeError> committed(const std::filesystem::path& source,
                                                       const unix::Folder& git, unix::Locked second,
                                                       const Landing& request);

} // namespace corvane::code::store
