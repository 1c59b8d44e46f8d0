/*
 * Works out where the runner's home folder is, names what lies in it and around it, and reads and
 * writes its small state files. Resolving a home only fixes its path; methods that write call
 * ensure first to make the folder. The path's text also yields a mark, which goes into the names
 * of things kept outside the home. State files are read through read_state, which tells a missing
 * file from an unreadable one, and each caller decides what either means. Failures are carried as
 * a HomeError, whose kind decides which details it holds and how its message reads.
 */
#include "home/home.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "owner/unix.hpp"
#include "places/places.hpp"
#include "places/runtime_folder.hpp"
#include "text/text.hpp"

namespace corvane::home {
namespace {

// Each byte becomes two hex digits, so 12 bytes give a mark of 24 characters.
constexpr std::size_t mark_bytes = 12;

// The moments packaging asks the relay to hold back; other members are ignored.
struct Holds {
  std::vector<moment::Moment> moments;
  static json::Result<Holds> from_json(const json::Value& v) {
    CORVANE_TRY(fields, json::Fields::of(v, "struct Holds"));
    // The member is required, so a file holding just {} fails to read, and holds() then holds back
    // every moment instead of none.
    CORVANE_TRY(moments, fields.required<std::vector<moment::Moment>>("moments"));
    return Holds{std::move(moments)};
  }
};

} // namespace

// The three with_ helpers each fill one kind of detail besides the path. The kind passed in must
// be one whose message() case reads that detail, or the text comes out with a gap.
HomeError HomeError::with_io(Kind kind, std::optional<Path> path, owner::IoError source) {
  HomeError e(kind);
  e.path_ = std::move(path);
  e.io_ = std::move(source);
  return e;
}

HomeError HomeError::with_json(Kind kind, std::optional<Path> path, json::JsonError source) {
  HomeError e(kind);
  e.path_ = std::move(path);
  e.json_ = std::move(source);
  return e;
}

HomeError HomeError::with_text(Kind kind, std::optional<Path> path, std::string text) {
  HomeError e(kind);
  e.path_ = std::move(path);
  e.text_ = std::move(text);
  return e;
}

// The text slot carries the variable's name here, and the reason in unknown_store.
HomeError HomeError::no_user_home(std::string variable) {
  return with_text(Kind::NoUserHome, std::nullopt, std::move(variable));
}
HomeError HomeError::no_current_folder(owner::IoError source) {
  return with_io(Kind::NoCurrentFolder, std::nullopt, std::move(source));
}
HomeError HomeError::prepare(Path path, owner::IoError source) {
  return with_io(Kind::Prepare, std::move(path), std::move(source));
}
HomeError HomeError::write(Path path, owner::IoError source) {
  return with_io(Kind::Write, std::move(path), std::move(source));
}
HomeError HomeError::not_paired() {
  return HomeError(Kind::NotPaired);
}
HomeError HomeError::read(Path path, owner::IoError source) {
  return with_io(Kind::Read, std::move(path), std::move(source));
}
HomeError HomeError::corrupt(Path path, json::JsonError source) {
  return with_json(Kind::Corrupt, std::move(path), std::move(source));
}
// A keychain item has no file to name, so the path stays empty and message() speaks of the
// keychain instead.
HomeError HomeError::keychain_corrupt(json::JsonError error) {
  return with_json(Kind::KeychainCorrupt, std::nullopt, std::move(error));
}
HomeError HomeError::no_keychain(KeychainError error) {
  HomeError e(Kind::NoKeychain);
  e.keychain_ = std::move(error);
  return e;
}
HomeError HomeError::keychain(KeychainError error) {
  HomeError e(Kind::Keychain);
  e.keychain_ = std::move(error);
  return e;
}
HomeError HomeError::unknown_store(Path path, std::string reason) {
  return with_text(Kind::UnknownStore, std::move(path), std::move(reason));
}

std::string HomeError::message() const {
  // Each of these gives an empty string when its detail was not set, so building a message never
  // reads an empty optional.
  auto shown = [&] { return path_ ? path_->string() : std::string(); };
  auto io = [&] { return io_ ? io_->message() : std::string(); };
  auto json = [&] { return json_ ? json_->message() : std::string(); };
  auto keychain = [&] { return keychain_ ? keychain_->message() : std::string(); };
  // There is no default case, which lets a compiler that checks switches point out a new Kind
  // without a message.
  switch (kind_) {
  case Kind::NoUserHome:
    return fmt::format("this machine names no home folder for its user ({} is not set)", text_);
  case Kind::NoCurrentFolder:
    return fmt::format("cannot read the current folder to place a relative Corvane home: {}", io());
  case Kind::Prepare:
    return fmt::format("cannot prepare {}: {}", shown(), io());
  case Kind::Write:
    return fmt::format("cannot write {}: {}", shown(), io());
  case Kind::NotPaired:
    return "this machine is not paired: run `corvane pair` first";
  case Kind::Read:
    return fmt::format("cannot read {}: {}", shown(), io());
  case Kind::Corrupt:
    return fmt::format("{} is not readable as Corvane wrote it: {}", shown(), json());
  case Kind::NoKeychain:
    return fmt::format("{}; on a host without one, pair with `--credential-store file` to keep "
                       "the credential in a file only you can read",
                       keychain());
  case Kind::Keychain:
    return keychain();
  case Kind::KeychainCorrupt:
    return fmt::format("the keychain holds a Corvane credential the runner cannot read: {}",
                       json());
  case Kind::UnknownStore:
    return fmt::format("{}: {}; pair again", shown(), text_);
  }
  return {};
}

// The keychain is held by pointer and not owned, so copies of a Home share it.
Home::Home(Path path) : path_(std::move(path)), keychain_(&keychain::platform()) {}

// The first source that applies wins. An empty CORVANE_HOME counts as unset and falls through to
// the user's home folder, so $HOME is needed only when neither of the other two is given.
std::expected<Home, HomeError> Home::resolve(std::optional<Path> given) {
  Path taken;
  if (given) {
    taken = std::move(*given);
  } else if (const char* env = std::getenv("CORVANE_HOME"); env && *env) {
    taken = env;
  } else {
    auto places = places::Places::resolve();
    if (!places)
      return std::unexpected(HomeError::no_user_home(places.error().variable));
    taken = places->home / ".corvane";
  }
  // An absolute path is taken as it is, without asking for the current folder, so it still
  // resolves when that folder cannot be read.
  if (taken.native().starts_with('/'))
    return Home(std::move(taken));
  std::error_code ec;
  Path current = std::filesystem::current_path(ec);
  if (ec)
    return std::unexpected(HomeError::no_current_folder(owner::IoError::os(ec.value())));
  // Joined exactly as written: "./h" stays "<current>/./h", which has its own mark.
  return Home(current / taken);
}

// The text is hashed, not the folder it leads to: "/a/h" and "/a/./h" reach one folder but get two
// marks. The lock, the bridge entries and the keychain account all carry the mark, so a change to
// this calculation would cut a home off from the credential it has already stored in the keychain.
std::string Home::mark() const {
  auto digest = digest::sha256_bytes(text::lossy_utf8(path_.native()));
  return digest::hex(std::span<const std::uint8_t>(digest), mark_bytes);
}

std::expected<void, HomeError> Home::ensure() const {
  if (auto made = owner::unix::folder(path_); !made)
    return std::unexpected(HomeError::prepare(path_, made.error()));
  return {};
}

// Pairs every known entry of the home with what forgetting does to it. Working entries are removed
// in the order listed here, so moving a row among them changes that order.
std::array<LayoutEntry, layout_size> Home::layout() const {
  struct Named {
    std::string_view name;
    Fate fate;
  };
  // The row count must match layout_size. One row too many does not compile, but one too few
  // leaves a row with an empty name, whose path is the home itself and whose fate is Credentials.
  static constexpr Named named[layout_size] = {
      {"credential.json", Fate::Credentials},
      {"credential-store", Fate::Credentials},
      {"pending-credential.json", Fate::Credentials},
      {"pending-credential-store", Fate::Credentials},
      {"manifest.json", Fate::Packaging},
      {"packages", Fate::Packaging},
      {"command.json", Fate::CommandLink},
      {"grants.json", Fate::AccountState},
      {"narrowed.json", Fate::AccountState},
      {"tool-definitions.json", Fate::AccountState},
      {"presence", Fate::AccountState},
      {"harness.json", Fate::Working},
      {"remembered.json", Fate::Working},
      {"image-origin", Fate::Working},
      {"grant.sock", Fate::Working},
      {"memory-index.json", Fate::Working},
      {"memory-synced.json", Fate::Working},
      {"declines.json", Fate::Working},
      {"session-homes", Fate::Working},
      {"checkpoints", Fate::Working},
      {"boxes", Fate::Working},
      {"pushes", Fate::Working},
      {"sandbox-install", Fate::Working},
      {"bin", Fate::Working},
      {runner_key_name, Fate::Working},
      {earlier_log, Fate::Working},
      {"runner.log", Fate::Log},
  };
  std::array<LayoutEntry, layout_size> out;
  for (std::size_t i = 0; i < layout_size; ++i)
    out[i] = LayoutEntry{path_ / named[i].name, named[i].fate};
  return out;
}

Path Home::runner_lock() const {
  return places::runtime_folder::runtime_folder() / (mark() + ".lock");
}

std::string Home::bridges_named() const {
  return mark() + "-";
}

// The first folder lies inside the runtime folder. The second is made by adding to the text, which
// puts it beside the short runtime folder: "/x/run" gives "/x/run-box", not "/x/run/box".
std::array<Path, 2> Home::bridge_folders() {
  return {places::runtime_folder::runtime_folder() / "box",
          places::runtime_folder::short_runtime_folder().string() + "-box"};
}

Path Home::claude_plugin() const {
  return path_ / "packages" / "claude" / "corvane";
}

// A missing file, an unreadable one and a blank one all give nothing, so callers cannot tell them
// apart.
std::optional<std::string> Home::image_origin() const {
  auto text = read_state("image-origin");
  if (!text || !*text)
    return std::nullopt;
  auto origin = corvane::text::trimmed(**text);
  if (origin.empty())
    return std::nullopt;
  return std::string(origin);
}

// The comparison is with the trimmed text, so a stored "x\n" matches "x" and the file is not
// written again. An unreadable file looks like none and leads to a write, whose own failure is
// then reported.
std::expected<void, HomeError> Home::store_image_origin(std::string_view origin) const {
  if (auto stored = image_origin(); stored && *stored == origin)
    return {};
  if (auto ready = ensure(); !ready)
    return ready;
  return write_private(path_ / "image-origin", fmt::format("{}\n", origin));
}

std::vector<moment::Moment> Home::holds() const {
  // A damaged list holds back every moment: the owner asked packaging to hold some, and which
  // cannot be told.
  auto everything = [&](std::string why) {
    log(fmt::format("hook relay: {} cannot be read ({}), so every moment is held back while no "
                    "runner answers",
                    (path_ / "packages/holds.json").string(), why));
    return std::vector<moment::Moment>(moment::all_moments.begin(), moment::all_moments.end());
  };
  auto text = read_state("packages/holds.json");
  if (!text)
    return everything(text.error().message());
  // No file means that packaging asked for nothing to be held, unlike a damaged one.
  if (!*text)
    return {};
  auto value = json::parse(**text);
  if (!value)
    return everything(value.error().message());
  auto holds = json::read<Holds>(*value);
  if (!holds)
    return everything(holds.error().message());
  return std::move(holds->moments);
}

// The copy keeps the path, and with it the mark and the account names, and compares equal to the
// original. The given keychain must outlive the copy and whatever is copied from it.
Home Home::using_keychain(keychain::Keychain& keychain) const {
  Home other = *this;
  other.keychain_ = &keychain;
  return other;
}

// There are three outcomes: an error, an empty optional for a file that is not there, and the
// content. An empty file is the third, with an empty string. Callers therefore test the result
// first and the optional inside it second.
std::expected<std::optional<std::string>, owner::IoError>
Home::read_state(std::string_view name) const {
  auto file = owner::unix::opened_beneath(path_, Path(std::string(name)));
  if (!file) {
    // Only "not found" becomes an empty optional. Passing other errors off as a missing file would
    // make holds() hold nothing back and held_in() report an unreadable credential as not paired.
    if (file.error().is_not_found())
      return std::optional<std::string>{};
    return std::unexpected(file.error());
  }
  auto out = owner::read_whole(file->get(), owner::unbounded);
  if (!out)
    return std::unexpected(std::move(out.error()));
  return std::optional<std::string>(std::move(*out));
}

} // namespace corvane::home
