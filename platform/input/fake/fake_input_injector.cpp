/*
 * Numbers each injection by how many batches came before it, uses that number to look up the
 * scripted block or limit, and keeps script and record under one mutex so that a test can script
 * and inspect while another thread injects.
 */
#include "platform/input/fake/fake_input_injector.h"

#include <algorithm>
#include <utility>

namespace hesk::platform {

FakeInputInjector::FakeInputInjector(std::shared_ptr<support::Clock> clock) : clock_(std::move(clock)) {}

std::size_t FakeInputInjector::inject(std::span<const KeyEvent> events) {
  std::function<void(std::span<const KeyEvent>)> hook;
  std::size_t injected = 0;
  {
    std::lock_guard lock(mutex_);
    const std::size_t call = batches_.size();
    injected = events.size();
    if (call >= block_from_) injected = 0;
    // A limit can only lower the number: 5 events with a limit of 2 give 2, with a limit of 9
    // still 5, and a blocked call stays at 0.
    if (auto it = limits_.find(call); it != limits_.end()) injected = std::min(injected, it->second);
    batches_.push_back(Batch{clock_->now(), {events.begin(), events.end()}, injected});
    hook = hook_;
  }
  // Outside the lock: the hook may touch other fakes.
  if (hook) hook(events.first(injected));
  return injected;
}

void FakeInputInjector::limit_call(std::size_t call, std::size_t count) {
  std::lock_guard lock(mutex_);
  limits_[call] = count;
}

void FakeInputInjector::block_from_call(std::size_t call) {
  std::lock_guard lock(mutex_);
  block_from_ = call;
}

void FakeInputInjector::on_batch(std::function<void(std::span<const KeyEvent>)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<FakeInputInjector::Batch> FakeInputInjector::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<KeyEvent> FakeInputInjector::injected_events() const {
  std::lock_guard lock(mutex_);
  std::vector<KeyEvent> out;
  for (const auto& batch : batches_) {
    // The range stays inside the batch because inject() never records a count above events.size().
    out.insert(out.end(), batch.events.begin(), batch.events.begin() + static_cast<std::ptrdiff_t>(batch.injected));
  }
  return out;
}

}  // namespace hesk::platform
