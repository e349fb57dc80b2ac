// Host memory for tensor data (contexts that allocate, the CPU buffers). Inline, so the fake
// devices' buffers outside libggml take it too.
//
// A block of 2 MiB or more starts on a 2 MiB boundary and spans whole 2 MiB pages. Otherwise where a
// large block lands depends on what the process did before (the allocator serves it from a fresh
// mapping or from freed heap memory, at any 4 KiB offset), and so do the TLB misses and cache-set
// spread of the weights streamed through it, so a decoder's mat-vec over them can run at a speed
// that differs from one process to the next. It is not advised for transparent huge pages here:
// advised before its first touch, a fault may take a 2 MiB block that a virtual machine's host
// must back again, several times what small pages cost. Whoever fills a block may put it on huge
// pages itself: the engine's loader faults the weights in ahead of their read, on huge pages while
// they come cheap, and advises the rest once read, for the kernel to merge in the background.
#pragma once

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
  return std::aligned_alloc(alignment, rounded);
}

}  // namespace ggml_core
