#pragma once
// The event streams the pages hold open, and the listeners registered on each. Sending only
// queues bytes on a held connection, so it never waits on a page. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/config/asset_http.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::bridge::detail {

// One server-sent event: a "data:" line holding compact JSON, then an empty line.
std::string sse_message(const support::json::Value& data);

class EventStreams {
 public:
  explicit EventStreams(std::size_t max_per_label) : max_per_label_(max_per_label) {}

  // Registers a stream of `label` and gives its id; refused when the label has its fill.
  support::Result<std::uint64_t> open(std::string_view label, std::shared_ptr<config::LaterAnswer> out);
  // Registers a listener of `event` on the stream `stream` of `label`; gives the listener's id.
  support::Result<std::uint64_t> listen(std::string_view label, std::uint64_t stream, std::string_view event);
  // Removes a listener of `label`; an unknown id is already gone.
  void unlisten(std::string_view label, std::uint64_t listener);
  // To every stream (of `label` only, when given) with a listener of `event`. Streams whose
  // connection is gone are dropped.
  void send(std::optional<std::string_view> label, std::string_view event, const support::json::Value& payload);
  // Open streams of `label` (after dropping the closed ones).
  std::size_t open_count(std::string_view label);
  void close_all();

 private:
  struct Stream {
    std::uint64_t id = 0;
    std::string label;
    std::shared_ptr<config::LaterAnswer> out;
    std::map<std::uint64_t, std::string> listeners;  // id to event
  };

  void drop_closed_locked();

  const std::size_t max_per_label_;
  std::mutex mutex_;
  std::vector<Stream> streams_;
  std::uint64_t next_stream_ = 1;
  std::uint64_t next_listener_ = 1;
};

}  // namespace hesk::bridge::detail
