#include "daemon/reporting.hpp"

#include <utility>

namespace corvane::daemon::reports {

Reporting::Reporting(asio::any_io_executor executor)
    : executor_(executor), dropped_(std::make_shared<Notice>(executor, 1)),
      flight_(std::move(executor), 1) {}

Reporting::Turn Reporting::reported(std::vector<std::string> roots) {
  std::shared_ptr<Notice> older;
  Turn turn;
  {
    std::lock_guard hold(lock_);
    roots_ = std::move(roots);
    older = std::exchange(dropped_, std::make_shared<Notice>(executor_, 1));
    turn = {++generation_, dropped_};
  }
  (void)older->try_send(boost::system::error_code());
  return turn;
}

bool Reporting::moved(std::vector<std::string> roots) {
  std::lock_guard hold(lock_);
  if (!roots_ || *roots_ == roots)
    return false;
  roots_ = std::move(roots);
  return true;
}

bool Reporting::newest(std::uint64_t generation) const {
  std::lock_guard hold(lock_);
  return generation == generation_;
}

} // namespace corvane::daemon::reports
