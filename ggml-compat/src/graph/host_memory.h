// Host memory for tensor data (contexts that allocate, the CPU buffers). Inline, so the fake
// devices' buffers outside libggml take it too.
//
// A block of 2 MiB or more starts on a 2 MiB boundary, spans whole 2 MiB pages and is advised for
// transparent huge pages. Otherwise where a large block lands depends on what the process did
// before (the allocator serves it from a fresh mapping or from freed heap memory, at any 4 KiB
// offset), and so do the TLB misses and cache-set spread of the weights streamed through it, so a
// decoder's mat-vec over them can run at a speed that differs from one process to the next.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

namespace ggml_core {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// `bytes` (rounded up) aligned to `alignment` (a power of two) or, for a large block, to a huge
// page; NULL when out of memory. Released with std::free.
inline void* host_memory_alloc(size_t bytes, size_t alignment) {
  if (bytes >= kHugePageBytes) {
    alignment = kHugePageBytes;
  }
  const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  if (rounded < bytes) {
    return nullptr;
  }
  void* memory = std::aligned_alloc(alignment, rounded);
  if (memory != nullptr && alignment == kHugePageBytes) {
    // Only advice: where huge pages are off, or the kernel has none, the block keeps small pages.
    (void)::madvise(memory, rounded, MADV_HUGEPAGE);
  }
  return memory;
}

}  // namespace ggml_core
