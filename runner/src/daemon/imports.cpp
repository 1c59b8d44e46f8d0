/*
 * Answers a cloud import order: the folder is read on the blocking pool, and the offer or a
 * refusal is built into one outgoing message and sent over the daemon's link.
 */
#include "daemon/imports.hpp"

#include <fmt/format.h>

#include "daemon/state.hpp"
#include "process/pool.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;
namespace wire = corvane::cloud::protocol;

wire::Outgoing answer_of(std::string import_id, import::Offer offer) {
  wire::Outgoing::ImportFound found{std::move(import_id), {}, offer.left};
  found.found.reserve(offer.found.size());
  for (const auto& item : offer.found)
    found.found.push_back(item.to_json());
  return wire::Outgoing{std::move(found)};
}

wire::Outgoing refusal_of(std::string import_id) {
  return wire::Outgoing{wire::Outgoing::ImportRefused{std::move(import_id)}};
}

asio::awaitable<void> offer_import(std::shared_ptr<Daemon> daemon, wire::ImportOrder order) {
  // The job holds its own share of the daemon and its own copy of the folder, so both outlive the
  // wait on the pool thread while `order` keeps the import id for the answer.
  auto job = [daemon, folder = order.folder] {
    return import::offer(daemon->places(), daemon->home(), folder);
  };
  auto offered = co_await process::on_pool(daemon->blocking(), std::move(job));
  if (!offered) {
    daemon->home().log(
        fmt::format("import {}: the read stopped: {}", order.import_id, offered.error().message()));
    co_return;
  }
  // Any result other than an `Offer` becomes a refusal that carries the import id alone.
  if (auto* offer = std::get_if<import::Offer>(&*offered))
    daemon->link().send(answer_of(std::move(order.import_id), std::move(*offer)));
  else
    daemon->link().send(refusal_of(std::move(order.import_id)));
}

} // namespace corvane::daemon
