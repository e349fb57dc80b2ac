/*
 * Keeps emitted events in one list under one mutex and hands out copies, so a later emit() or
 * clear() does not change what a caller holds. Each emit() wakes the waiters. wait_for() then
 * searches the whole list again, so events recorded before the wait count too.
 */
#include "support/events/recording_app_events.h"

#include <utility>

namespace support {

void RecordingAppEvents::emit(std::string_view name, json::Value payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(RecordedEvent{std::string(name), std::move(payload)});
  emitted_.notify_all();
}

std::vector<RecordedEvent> RecordingAppEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<json::Value> RecordingAppEvents::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<json::Value> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

std::size_t RecordingAppEvents::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.name == name ? 1 : 0;
  return n;
}

void RecordingAppEvents::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::optional<json::Value> RecordingAppEvents::wait_for(std::string_view name,
                                                        std::chrono::steady_clock::duration real_bound,
                                                        std::size_t occurrence) const {
  std::unique_lock lock(mutex_);
  const json::Value* found = nullptr;
  emitted_.wait_for(lock, real_bound, [&] { return (found = nth_locked(name, occurrence)) != nullptr; });
  if (!found) return std::nullopt;
  return *found;
}

// The caller must hold mutex_ for as long as it uses the pointer, since emit() may move the
// elements. Only matches count down: for events a, b, a and occurrence 2 of a, the third event is
// returned. Zero is read as 1, which also keeps the decrement from wrapping.
const json::Value* RecordingAppEvents::nth_locked(std::string_view name, std::size_t occurrence) const {
  if (occurrence == 0) occurrence = 1;
  for (const auto& e : events_) {
    if (e.name == name && --occurrence == 0) return &e.payload;
  }
  return nullptr;
}

}  // namespace support
