/*
 * Finds architecture records by linear search in a table the caller passes in, and holds one
 * process-wide override that can replace that table. Lookups do not consult the override
 * themselves: the caller resolves it first through architectures_in_force and passes the result
 * on.
 */
#include "speech-engine/core/loader/registry.h"

#include <atomic>
#include <cstring>

namespace transcribe {

namespace {

struct TableOverride {
  std::atomic<const ArchitectureEntry*> data{nullptr};
  std::atomic<std::size_t> size{0};
};

// A function-local static is built on first use, so callers need not care about initialization
// order.
TableOverride& table_override() {
  static TableOverride instance;
  return instance;
}

}  // namespace

const ArchitectureEntry* transcribe_find_architecture(std::span<const ArchitectureEntry> table, const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (const ArchitectureEntry& record : table) {
    if (record.name != nullptr && std::strcmp(record.name, name) == 0) {
      return &record;
    }
  }
  return nullptr;
}

const ArchitectureEntry* find_legacy_loader(std::span<const ArchitectureEntry> table) {
  for (const ArchitectureEntry& record : table) {
    if (record.load_legacy != nullptr) {
      return &record;
    }
  }
  return nullptr;
}

namespace detail {

std::span<const ArchitectureEntry> set_architectures(std::span<const ArchitectureEntry> records) noexcept {
  TableOverride& current = table_override();
  std::span<const ArchitectureEntry> previous;
  if (const ArchitectureEntry* data = current.data.load(); data != nullptr) {
    previous = {data, current.size.load()};
  }
  // The size goes in before the pointer, so a reader that sees a first override's pointer also
  // finds its size. The records are not copied and must outlive the override.
  current.size.store(records.size());
  current.data.store(records.empty() ? nullptr : records.data());
  return previous;
}

std::span<const ArchitectureEntry> architectures_in_force(std::span<const ArchitectureEntry> built_in) noexcept {
  const TableOverride& current = table_override();
  if (const ArchitectureEntry* data = current.data.load(); data != nullptr) {
    return {data, current.size.load()};
  }
  return built_in;
}

}  // namespace detail

}  // namespace transcribe
