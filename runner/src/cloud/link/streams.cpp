/*
 * Keeps one channel subscription for each running session and passes what those channels send to a
 * handler. The agents channel is checked once, when the object is made. The caller then gives
 * reconcile the running sessions and sends the frames it returns; the subscription ids it records
 * are what answered later uses to find the session of an incoming frame. A session recorded
 * without an id takes a place but has no stream: its channel could not be formed, or the cloud
 * refused it.
 */
#include "cloud/link/streams.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cloud/cloud.hpp"
#include "cloud/protocol.hpp"
#include "ids/ids.hpp"

namespace corvane::cloud::link {

namespace {

// The id becomes one segment of a channel name, so an empty id or one with a slash must not get
// that far.
bool plain_id(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

} // namespace

std::expected<AgentStreams, LinkError> AgentStreams::at(const Downlink& downlink,
                                                        const home::Credential& record) {
  std::vector<std::string_view> segments;
  std::string_view rest = downlink.agents;
  for (;;) {
    auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos)
      break;
    rest.remove_prefix(slash + 1);
  }
  // Three segments exactly: "agents/x" gives two and fails, and a trailing slash adds an empty
  // fourth and fails too.
  if (segments.size() != 3 || segments[0] != "agents" || segments[1].empty() ||
      !epoch_of(segments[2]))
    return std::unexpected(LinkError(LinkError::UnreadableChannel{
        fmt::format("{} names no agents stream of an account epoch", downlink.agents)}));
  return AgentStreams(downlink, record);
}

std::vector<std::string> AgentStreams::reconcile(const std::vector<std::string>& sessions) {
  std::set<std::string> wanted;
  for (const auto& id : sessions)
    if (plain_id(id))
      wanted.insert(id);
  std::vector<std::string> frames;
  // Ended sessions go first, so the places they free count towards the limit below.
  for (auto at = streams_.begin(); at != streams_.end();) {
    if (wanted.contains(at->first)) {
      ++at;
      continue;
    }
    if (at->second)
      frames.push_back(unsubscribe_from(*at->second));
    at = streams_.erase(at);
  }
  for (const auto& id : wanted) {
    if (streams_.size() >= streams_limit)
      break;
    // An entry without an id counts as present, so a refused session is not asked for again until
    // it has left the list and come back.
    if (streams_.contains(id))
      continue;
    const std::string segments[] = {id, "messages"};
    auto channel = cloud::channel::under(downlink_.agents, segments);
    if (!channel) {
      streams_.emplace(id, std::nullopt);
      continue;
    }
    std::string subscription = ids::uuid_text();
    frames.push_back(subscribe(downlink_, *channel, record_, subscription));
    streams_.emplace(id, std::move(subscription));
  }
  return frames;
}

void AgentStreams::answered(const json::Value& frame, const AgentMessage& handler,
                            const home::Home& home) {
  if (!frame.is_object())
    return;
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string())
    return;
  std::string id;
  if (auto given = frame.find("id"); given != frame.end() && given->is_string())
    id = given->get<std::string>();
  auto stream = std::find_if(streams_.begin(), streams_.end(), [&](const auto& entry) {
    return entry.second && *entry.second == id;
  });
  if (stream == streams_.end())
    return;
  const auto& word = type->get_ref<const std::string&>();
  if (word == "subscribe_error") {
    stream->second.reset();
    home.log(fmt::format("link: the cloud refused the agents stream of {} ({})", stream->first,
                         errors_of(frame)));
    return;
  }
  if (word != "data")
    return;
  auto event = frame.find("event");
  if (event == frame.end())
    return;
  auto hand = [&](const json::Value& item) {
    if (item.is_null())
      return;
    if (item.is_string()) {
      // A text item is read as JSON. One that does not parse goes on as the plain string, and a
      // parsed null is dropped like a bare one.
      auto parsed = protocol::parse(item.get_ref<const std::string&>());
      if (parsed) {
        if (!parsed->is_null() && handler)
          handler(stream->first, std::move(*parsed));
        return;
      }
    }
    if (handler)
      handler(stream->first, item);
  };
  if (event->is_array())
    for (const auto& item : *event)
      hand(item);
  else
    hand(*event);
}

} // namespace corvane::cloud::link
