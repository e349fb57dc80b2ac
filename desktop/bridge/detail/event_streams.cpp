/*
 * Keeps a list of held connections, each under a label, and passes events to them as server-sent
 * messages. A caller opens a stream, registers listeners with the id it got, and from then on a
 * send reaches the streams whose listeners name that event. One mutex guards the list and both id
 * counters. A closed connection stays in the list until a later call sweeps it out.
 */
#include "desktop/bridge/detail/event_streams.h"

#include <algorithm>

#include <fmt/format.h>

namespace hesk::bridge::detail {

using support::json::Object;
using support::json::Value;

std::string sse_message(const Value& data) {
  // Compact JSON escapes every line break, so the message is one data line.
  return "data: " + data.dump() + "\n\n";
}

// The caller must hold mutex_; this does not take it.
void EventStreams::drop_closed_locked() {
  std::erase_if(streams_, [](const Stream& s) { return s.out->closed(); });
}

support::Result<std::uint64_t> EventStreams::open(std::string_view label, std::shared_ptr<config::LaterAnswer> out) {
  std::lock_guard lock(mutex_);
  // Swept first so that closed connections do not use up the limit: with a limit of 2, one live
  // and one closed stream leave room for another.
  drop_closed_locked();
  auto open = std::count_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.label == label; });
  if (static_cast<std::size_t>(open) >= max_per_label_) {
    return std::unexpected(fmt::format("this window already holds {} event streams", max_per_label_));
  }
  Stream s;
  s.id = next_stream_++;
  s.label = std::string(label);
  s.out = std::move(out);
  streams_.push_back(std::move(s));
  return streams_.back().id;
}

support::Result<std::uint64_t> EventStreams::listen(std::string_view label, std::uint64_t stream,
                                                    std::string_view event) {
  std::lock_guard lock(mutex_);
  drop_closed_locked();
  for (Stream& s : streams_) {
    // The id alone is not enough: a stream held under another label is reported as not open.
    if (s.id != stream || s.label != label) continue;
    std::uint64_t id = next_listener_++;
    s.listeners.emplace(id, std::string(event));
    return id;
  }
  return std::unexpected(fmt::format("this window has no open event stream {}", stream));
}

void EventStreams::unlisten(std::string_view label, std::uint64_t listener) {
  std::lock_guard lock(mutex_);
  for (Stream& s : streams_) {
    // Listener ids are unique across streams, so this removes at most one entry.
    if (s.label == label) s.listeners.erase(listener);
  }
}

void EventStreams::send(std::optional<std::string_view> label, std::string_view event, const Value& payload) {
  std::string message;
  std::lock_guard lock(mutex_);
  bool dropped = false;
  for (Stream& s : streams_) {
    if (label && s.label != *label) continue;
    // A stream with several listeners of the event still gets the message once.
    bool listens =
        std::any_of(s.listeners.begin(), s.listeners.end(), [&](const auto& l) { return l.second == event; });
    if (!listens) continue;
    // Serialized at the first match and reused for the rest, so an event without listeners costs
    // no JSON.
    if (message.empty()) message = sse_message(Value(Object{{"event", Value(event)}, {"payload", payload}}));
    if (!s.out->send(message)) dropped = true;
  }
  // Swept after the loop, as erasing inside it would invalidate the iteration.
  if (dropped) drop_closed_locked();
}

std::size_t EventStreams::open_count(std::string_view label) {
  std::lock_guard lock(mutex_);
  drop_closed_locked();
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.label == label; }));
}

void EventStreams::close_all() {
  std::vector<Stream> streams;
  {
    std::lock_guard lock(mutex_);
    // The streams are taken out under the lock and closed after it is released, so close() never
    // runs with mutex_ held.
    streams.swap(streams_);
  }
  for (Stream& s : streams) s.out->close();
}

}  // namespace hesk::bridge::detail
