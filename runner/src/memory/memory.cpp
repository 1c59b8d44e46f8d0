/*
 * Answers a session's recall by asking the cloud under a time limit and, when no usable reply
 * comes, scoring the query against the stored index. A delivered reply also sets the session's
 * workspace, which a later local choice uses. Refreshing, placing and lifting run inside
 * `writes_.open`, whose empty result is told as the runner stopping. The index, the workspaces and
 * the record have a mutex each.
 */
#include "memory/memory.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "text/text.hpp"

namespace corvane::memory {

namespace asio = boost::asio;

namespace {

constexpr std::string_view stopping = "the runner is stopping";

// The call raced against the wait; the loser is cancelled, so a late reply is not read.
asio::awaitable<Called> timed_call(const cloud::Cloud& client, std::string credential,
                                   json::Value body) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, recall_wait);
  // The variant's index tells which side finished first: 0 the call, 1 the timer. `as_tuple` hands
  // the timer's error code back as a value, so a cancelled wait does not throw.
  auto first = co_await (client.call(cloud::Method::Post, std::string(recall_path),
                                     std::move(credential), std::move(body)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1)
    co_return Called{Expired{}};
  auto& reply = std::get<0>(first);
  if (!reply)
    co_return Called{std::move(reply.error())};
  co_return Called{std::move(*reply)};
}

} // namespace

void Known::remember(const std::string& session, std::optional<std::string> workspace) {
  auto [at, fresh] = workspaces_.insert_or_assign(session, std::move(workspace));
  // A known session gets its new workspace but keeps its place in `order_`; queued twice, its
  // first copy's eviction would erase a live entry. With 512 sessions held, a 513th pushes out the
  // one first remembered.
  if (!fresh)
    return;
  order_.push_back(session);
  while (order_.size() > known_limit) {
    workspaces_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> Known::workspace_of(const std::string& session) const {
  auto at = workspaces_.find(session);
  return at == workspaces_.end() ? std::nullopt : at->second;
}

// A timeout, a transport error, 429, 5xx and a 2xx whose body does not parse all lead to the local
// choice. Any other status, such as 401 or 404, counts as a refusal.
Heard answered(const Called& called) {
  const auto* reply = std::get_if<cloud::Reply>(&called);
  if (!reply)
    return {Heard::Kind::Unanswered, {}};
  if (reply->status >= 200 && reply->status <= 299) {
    auto delivered = Delivered::from_json(reply->body);
    if (!delivered)
      return {Heard::Kind::Unanswered, {}};
    return {Heard::Kind::Delivered, std::move(*delivered)};
  }
  if (reply->status == 429 || reply->status >= 500)
    return {Heard::Kind::Unanswered, {}};
  return {Heard::Kind::Refused, {}};
}

std::string cut_query(std::string_view query) {
  const std::string_view trimmed = text::trimmed_white_space(query);
  // `at` moves by whole decoded characters, so the cut does not split one: 2,001 characters of two
  // bytes each end at byte 4,000.
  std::size_t at = 0;
  for (std::size_t n = 0; n < query_limit && at < trimmed.size(); ++n)
    at += text::decode_at(trimmed, at).length;
  return std::string(trimmed.substr(0, at));
}

// `client_` is declared before `credentials_`, so it reads the pointer before the move empties it;
// the member order must stay.
Recall::Recall(const home::Home& home, std::shared_ptr<cloud::machine::Credentials> credentials,
               package::Writes& writes, Redacting redacting)
    : client_(credentials->current().cloud), credentials_(std::move(credentials)),
      index_file_(home.path() / "memory-index.json"),
      synced_file_(home.path() / "memory-synced.json"), writes_(writes),
      redacting_(std::move(redacting)) {
  index_ = Index::load(index_file_);
  synced_ = sync::Synced::load(synced_file_);
}

std::expected<void, std::string> Recall::keep(Index index) {
  if (auto stored = index.store(index_file_); !stored)
    return std::unexpected(stored.error().message());
  // Declared outside the locked scope, so the replaced index is destroyed after the lock is
  // released.
  std::optional<Index> old;
  {
    std::lock_guard hold(index_lock_);
    old = std::exchange(index_, std::move(index));
  }
  return {};
}

asio::awaitable<std::expected<void, std::string>> Recall::refresh() {
  const auto& client = client_.get();
  if (!client)
    co_return std::unexpected(std::string("the cloud address is not usable"));
  auto reply = co_await client->call(cloud::Method::Get, std::string(index_path), credential(),
                                      std::nullopt);
  if (!reply)
    co_return std::unexpected(reply.error().message());
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(cloud::CloudError::http_status(reply->status).message());
  auto index = Index::from_json(reply->body);
  if (!index)
    co_return std::unexpected(fmt::format("the index is unreadable: {}", index.error().message()));
  // An empty outer result means the runner is stopping; the inner one is what `keep` returned.
  // Opening only after the reply is parsed keeps the guard free during the network wait.
  auto kept = writes_.open([&] { return keep(std::move(*index)); });
  if (!kept)
    co_return std::unexpected(std::string(stopping));
  co_return std::move(*kept);
}

asio::awaitable<Delivered> Recall::recall(std::string session, engine::Engine engine,
                                          std::string query) {
  const std::string cut = cut_query(query);
  if (const auto& client = client_.get()) {
    // The query leaves scrubbed; the local choice below scores it as written.
    json::Value asked = cut;
    if (auto redactor = redacting_ ? redacting_() : nullptr)
      redactor->value(asked);
    json::Value body = json::Value::object();
    body["query"] = std::move(asked);
    body["sessionId"] = session;
    // Racing waits run on a strand of their own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The two sides of `||` share cancellation state that Asio does not lock, so they must not run
    // on two threads at once. The client goes in by reference, so this object must outlive the
    // call.
    const Called called = co_await asio::co_spawn(
        strand, timed_call(*client, credential(), std::move(body)), asio::use_awaitable);
    Heard heard = answered(called);
    switch (heard.kind) {
    case Heard::Kind::Delivered: {
      std::lock_guard hold(known_lock_);
      known_.remember(session, heard.delivered.workspace_id);
    }
      co_return std::move(heard.delivered);
    // A refusal does not fall back, so the stored index cannot supply memories the cloud has just
    // declined to give.
    case Heard::Kind::Refused:
      co_return Delivered::nothing();
    case Heard::Kind::Unanswered:
      break;
    }
  }
  co_return local(session, engine, cut);
}

Delivered Recall::local(const std::string& session, engine::Engine engine,
                        std::string_view query) const {
  std::optional<std::string> workspace;
  {
    std::lock_guard hold(known_lock_);
    workspace = known_.workspace_of(session);
  }
  // Taken after `known_lock_` is released; the two are not nested, so there is no lock order to
  // keep.
  std::lock_guard hold(index_lock_);
  if (!index_)
    return Delivered::nothing();
  return index_->recalled(engine, workspace, query);
}

// `change` stores the record while a write is under way but leaves the settled entry in memory
// only, so the comparison with `before` triggers the last store. Should that store fail after a
// write, the entry on disk still describes the file both before and after it.
template <class Change> std::expected<Kept, owner::IoError> Recall::changed(Change change) {
  auto ran = writes_.open([&]() -> std::expected<Kept, owner::IoError> {
    std::lock_guard hold(synced_lock_);
    const sync::Synced before = synced_;
    const sync::Synced::Store store = sync::stored_at(synced_file_);
    auto kept = change(synced_, store);
    if (!kept)
      return kept;
    if (synced_ != before)
      if (auto stored = store(synced_); !stored)
        return std::unexpected(stored.error());
    return kept;
  });
  if (!ran)
    return std::unexpected(owner::IoError::invalid_data(std::string(stopping)));
  return std::move(*ran);
}

std::expected<Kept, owner::IoError> Recall::place(const Path& file,
                                                  const std::vector<Remembered>& memories) {
  const std::string block = sync::block_of(index::context_of(memories));
  return changed([&](sync::Synced& record, const sync::Synced::Store& store) {
    return record.place(file, block, store);
  });
}

std::expected<Kept, owner::IoError> Recall::lift(const Path& file) {
  return changed([&](sync::Synced& record, const sync::Synced::Store& store) {
    return record.lift(file, store);
  });
}

std::optional<Index> Recall::index() const {
  std::lock_guard hold(index_lock_);
  return index_;
}

sync::Synced Recall::synced() const {
  std::lock_guard hold(synced_lock_);
  return synced_;
}

std::optional<std::string> Recall::workspace_of(const std::string& session) const {
  std::lock_guard hold(known_lock_);
  return known_.workspace_of(session);
}

} // namespace corvane::memory
