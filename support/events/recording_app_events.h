#pragma once
// An AppEvents that keeps every event, for tests and for the time before the shell exists.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/events/app_events.h"

namespace support {

struct RecordedEvent {
  std::string name;
  json::Value payload;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

class RecordingAppEvents final : public AppEvents {
 public:
  void emit(std::string_view name, json::Value payload) override;

  // Everything emitted so far, in order.
  std::vector<RecordedEvent> events() const;
  // Payloads of the events called `name`, in order.
  std::vector<json::Value> payloads(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void clear();

  // Waits in real time, at most `real_bound`, until the `occurrence`-th (from 1) event called
  // `name` has been emitted, and returns its payload; empty when it did not come in time.
  std::optional<json::Value> wait_for(std::string_view name, std::chrono::steady_clock::duration real_bound,
                                      std::size_t occurrence = 1) const;

 private:
  const json::Value* nth_locked(std::string_view name, std::size_t occurrence) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable emitted_;
  std::vector<RecordedEvent> events_;
};

}  // namespace support
