#include "desktop/meeting/engine/models/groq_key_slot.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "support/base/text.h"
#include "support/sync/rw_lock.h"

namespace hesk::meeting {

namespace {

using KeySlot = support::RwLock<std::optional<std::string>>;

// The slot sits behind a pointer only so the tests can start from a fresh one.
struct ProcessKeySlot {
  std::mutex mutex;
  std::shared_ptr<KeySlot> slot = std::make_shared<KeySlot>();
};

ProcessKeySlot& process_key_slot() {
  // Never destroyed: a thread may still read the key while the process ends.
  static ProcessKeySlot* slot = new ProcessKeySlot();
  return *slot;
}

std::shared_ptr<KeySlot> current_slot() {
  ProcessKeySlot& process = process_key_slot();
  std::lock_guard lock(process.mutex);
  return process.slot;
}

}  // namespace

void set_meeting_groq_key(std::optional<std::string_view> key) {
  std::optional<std::string> value;
  if (key) {
    std::string_view trimmed = support::trim(*key);
    if (!trimmed.empty()) value = std::string(trimmed);
  }
  std::shared_ptr<KeySlot> slot = current_slot();
  auto guard = slot->write();
  if (guard.poisoned()) return;
  *guard = std::move(value);
}

std::optional<std::string> meeting_groq_key() {
  std::shared_ptr<KeySlot> slot = current_slot();
  return *slot->read();
}

void reset_meeting_groq_key_for_tests() {
  ProcessKeySlot& process = process_key_slot();
  std::lock_guard lock(process.mutex);
  process.slot = std::make_shared<KeySlot>();
}

void poison_meeting_groq_key_for_tests() {
  std::shared_ptr<KeySlot> slot = current_slot();
  try {
    auto guard = slot->write();
    throw std::runtime_error("poisoned for a test");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace hesk::meeting
