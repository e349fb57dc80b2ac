#pragma once
// An input injector for tests: records every batch with the clock time it arrived, can be told to
// let only part of a given call through, and can run a hook per batch (for example to make a
// pasted text appear in a fake field when Ctrl+V arrives).

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/input/input_injector.h"
#include "support/time/clock.h"

namespace hesk::platform {

class FakeInputInjector final : public InputInjector {
 public:
  struct Batch {
    support::SteadyTime at;
    std::vector<KeyEvent> events;
    std::size_t injected = 0;
  };

  explicit FakeInputInjector(std::shared_ptr<support::Clock> clock);

  std::size_t inject(std::span<const KeyEvent> events) override;

  // Call number `call` (0-based, counting every inject()) injects at most `count` events.
  void limit_call(std::size_t call, std::size_t count);
  // From call number `call` on, every call injects nothing (a target that blocks input).
  void block_from_call(std::size_t call);
  // Runs after each call with the events that were injected.
  void on_batch(std::function<void(std::span<const KeyEvent>)> hook);

  std::vector<Batch> batches() const;
  // Every injected event of every call, in order.
  std::vector<KeyEvent> injected_events() const;

 private:
  std::shared_ptr<support::Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<Batch> batches_;
  std::map<std::size_t, std::size_t> limits_;
  std::size_t block_from_ = static_cast<std::size_t>(-1);
  std::function<void(std::span<const KeyEvent>)> hook_;
};

}  // namespace hesk::platform
