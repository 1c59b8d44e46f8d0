#pragma once

// The daemon's file hosts: one `node` process per session and folder, spoken to in JSON lines,
// each call matched to its answer by id.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "cloud/protocol.hpp"
#include "files/error.hpp"
#include "files/files.hpp"
#include "places/places.hpp"
#include "process/owned.hpp"

namespace corvane::sandbox {
class Srt;
}

namespace corvane::files {

// How long an aborted call may go on before its host is closed, and how long a closing host is
// given to exit before it is killed.
inline constexpr std::chrono::seconds abort_grace{10};
inline constexpr std::chrono::seconds close_grace{10};
// How long a started host may take to say it is ready.
inline constexpr std::chrono::seconds ready_limit{60};
// The longest answer line read from a host: a whole read of the largest slice, in base64, fits.
inline constexpr std::size_t answer_line_max = 64U << 20;

using Answer = std::expected<json::Value, FilesError>;

// The cloud's abort of one file call: fired at most once, from any thread. A call in flight is
// woken by it; a call that begins after it sees it at once.
class Abort {
public:
  void fire();
  // Runs `woken` now when already fired, else once when fired; one hook at a time.
  void on_fire(std::function<void()> woken);
  void clear();

private:
  std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> woken_;
};

class FileHost : public std::enable_shared_from_this<FileHost> {
public:
  // What a call's waiter is woken by: the answer, the abort, or the abort's grace running out.
  struct Woken {
    enum class Kind { Answered, Aborted, Late } kind = Kind::Answered;
    Answer answer;
  };
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Woken)>;

  // Spawns `node` on the script with `home` as HOME and the scratch folder as working folder.
  using Log = std::function<void(const std::string&)>;

  [[nodiscard]] static std::expected<std::shared_ptr<FileHost>, FilesError>
  spawned(const boost::asio::any_io_executor& executor, const Path& node, const Path& script,
          const Path& user_home, Scratch scratch, Log log);
  ~FileHost();

  FileHost(const FileHost&) = delete;
  FileHost& operator=(const FileHost&) = delete;

  // Sends the open message and waits for the ready line, at most `ready_limit`; a host that
  // refuses or stays silent is closed.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, FilesError>>
  opened(json::Value open);

  // One call, its answer or its failure. After an abort the host is told to stop the call and
  // its answer still awaited, for `abort_grace` at most: a host that does not answer by then is
  // closed and the call fails with `Ended`.
  // Taken by value: the call lives in the coroutine's frame, whatever its caller handed in.
  [[nodiscard]] boost::asio::awaitable<Answer> call(cloud::protocol::FileCall call,
                                                    std::shared_ptr<Abort> abort);
  // Writes one request line whole; `Ended` once the host is closed or its input broke.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, FilesError>>
  send(json::Value value);
  // Ends the host: its input closed, its exit awaited `close_grace`, then killed.
  [[nodiscard]] boost::asio::awaitable<void> close();
  // Closes the host's input only, so that it reads the end and winds down.
  void shut();

  [[nodiscard]] bool ended() const noexcept;
  // Whether the host serves a call or runs a task now: such a host is not closed to make room.
  [[nodiscard]] bool busy() const;
  // When the host was last asked: the host asked longest ago is closed first to make room.
  [[nodiscard]] std::int64_t used() const noexcept { return used_.load(); }
  [[nodiscard]] const Path& scratch() const noexcept { return scratch_.path(); }
  [[nodiscard]] std::optional<pid_t> pid() const { return pid_; }

private:
  struct Shared;
  struct Line {
    std::string bytes;
    std::shared_ptr<Channel> done;
  };

  FileHost(boost::asio::strand<boost::asio::any_io_executor> strand, process::Owned child,
           Scratch scratch);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> closing();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // Declared before the child so that it goes after it: the host is killed before its scratch
  // folder is removed, and cannot write into it again.
  Scratch scratch_;
  process::Owned child_;
  std::optional<pid_t> pid_;
  std::optional<process::AsyncChild::Stream> in_;
  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::int64_t> used_{0};
  std::atomic<std::uint32_t> calls_{0};

  std::mutex mutex_;
  std::deque<Line> outbox_;
  bool writing_ = false;
  bool closed_ = false;
  bool waited_ = false;
};

// The daemon's hosts, by session and folder, 64 at most.
class FileHosts : public std::enable_shared_from_this<FileHosts> {
public:
  [[nodiscard]] static std::shared_ptr<FileHosts>
  made(boost::asio::any_io_executor executor, Path home, places::Places places,
       std::shared_ptr<const sandbox::Srt> srt, FileBox box, std::size_t limit = hosts_limit);

  // Runs the order's call in the host of its session and the admitted folder, starting it when
  // none runs.
  [[nodiscard]] boost::asio::awaitable<Answer>
  answer(cloud::protocol::FileOrder order, Path folder, std::shared_ptr<Abort> abort);
  // The running host of the key, started if needed.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<FileHost>, FilesError>>
  host(const std::string& session, const Path& folder);
  // Closes every host of the session.
  [[nodiscard]] boost::asio::awaitable<void> forget(const std::string& session);
  // Closes every host, each given its grace.
  [[nodiscard]] boost::asio::awaitable<void> closed();

  [[nodiscard]] std::size_t size() const;

private:
  using Key = std::pair<std::string, Path>;
  using Channel = FileHost::Channel;
  // One key's host: empty while it starts; one caller at a time starts it, the others wait.
  struct Cell {
    std::mutex mutex;
    std::shared_ptr<FileHost> host;
    bool starting = false;
    std::vector<std::shared_ptr<Channel>> waiting;
  };

  FileHosts(boost::asio::any_io_executor executor, Path home, places::Places places,
            std::shared_ptr<const sandbox::Srt> srt, FileBox box, std::size_t limit);
  [[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<FileHost>, FilesError>>
  started(const Path& folder);
  // Under the lock: the cell of the key, or `Busy`; `evicted` gets a host closed for room.
  [[nodiscard]] std::expected<std::shared_ptr<Cell>, FilesError>
  cell(const Key& key, std::shared_ptr<FileHost>& evicted);

  boost::asio::any_io_executor executor_;
  Path home_;
  places::Places places_;
  std::shared_ptr<const sandbox::Srt> srt_;
  FileBox box_;
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<Cell>> hosts_;
};

} // namespace corvane::files
