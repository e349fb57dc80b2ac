#pragma once
// A cell written at most once and read without a lock: the keyboard hook reads its callbacks on
// every keystroke of the desktop, so a read is one atomic load with no reference counting.

#include <atomic>
#include <memory>
#include <utility>

namespace hesk::hotkey::detail {

template <class T>
class SetOnceCell {
 public:
  SetOnceCell() = default;
  SetOnceCell(const SetOnceCell&) = delete;
  SetOnceCell& operator=(const SetOnceCell&) = delete;
  ~SetOnceCell() { delete slot_.load(std::memory_order_acquire); }

  // Stores `value` when the cell is still empty; true when it did.
  bool set(std::shared_ptr<T> value) {
    auto* fresh = new std::shared_ptr<T>(std::move(value));
    std::shared_ptr<T>* expected = nullptr;
    if (slot_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
  }

  // The stored value, or null. Valid for the life of the cell.
  T* get() const {
    std::shared_ptr<T>* slot = slot_.load(std::memory_order_acquire);
    return slot ? slot->get() : nullptr;
  }

 private:
  std::atomic<std::shared_ptr<T>*> slot_{nullptr};
};

}  // namespace hesk::hotkey::detail
