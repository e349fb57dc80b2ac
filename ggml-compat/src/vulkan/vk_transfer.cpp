// The device context's transfers: host data through the staging buffer in pieces, fills and
// device-side copies, each waited for.
#include "ggml-compat/src/vulkan/vk_context.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ggml_compat::vulkan {
namespace {

// Transfers larger than this go through the staging buffer in pieces.
constexpr size_t kStagingChunk = size_t{16} << 20;

}  // namespace

// The lock is held over the whole loop because the pieces share one staging buffer and one command
// buffer. 40 MiB goes as 16, 16 and 8. On failure, earlier pieces are already in dst; size 0
// succeeds without recording anything.
bool Context::write(VkBuffer dst, size_t offset, const void* data, size_t size) {
  if (!ready()) {
    return false;
  }
  std::lock_guard lock(mutex_);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(size - done, kStagingChunk);
    if (!ensure_staging_locked(piece) || !begin_locked()) {
      return false;
    }
    std::memcpy(staging_.mapped, bytes + done, piece);
    const VkBufferCopy region{0, offset + done, piece};
    api_.vkCmdCopyBuffer(command_buffer_, staging_.buffer, dst, 1, &region);
    if (!finish_locked(true)) {
      return false;
    }
    done += piece;
  }
  return true;
}

bool Context::read(VkBuffer src, size_t offset, void* data, size_t size) {
  if (!ready()) {
    return false;
  }
  std::lock_guard lock(mutex_);
  auto* bytes = static_cast<uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(size - done, kStagingChunk);
    if (!ensure_staging_locked(piece) || !begin_locked()) {
      return false;
    }
    const VkBufferCopy region{offset + done, 0, piece};
    api_.vkCmdCopyBuffer(command_buffer_, src, staging_.buffer, 1, &region);
    if (!finish_locked(true)) {
      return false;
    }
    // Only after the wait does the staging buffer hold this piece, and the next round overwrites
    // it.
    std::memcpy(bytes + done, staging_.mapped, piece);
    done += piece;
  }
  return true;
}

bool Context::fill(VkBuffer dst, size_t offset, size_t size, uint8_t value) {
  if (!ready()) {
    return false;
  }
  // vkCmdFillBuffer takes whole words; other ranges go through the staging buffer.
  if (offset % 4 == 0 && size % 4 == 0) {
    // Repeats the byte four times: 0xAB becomes 0xABABABAB.
    const uint32_t word = 0x01010101u * value;
    return run([&](VkCommandBuffer cb) {
      api_.vkCmdFillBuffer(cb, dst, offset, size, word);
      return true;
    });
  }
  // One block of at most 16 MiB serves each piece. No lock is taken here since write() locks
  // mutex_ itself, so another transfer may come between two pieces.
  std::vector<uint8_t> bytes(std::min(size, kStagingChunk), value);
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(size - done, bytes.size());
    if (!write(dst, offset + done, bytes.data(), piece)) {
      return false;
    }
    done += piece;
  }
  return true;
}

// The data stays on the device, in one command without staging. Vulkan forbids the two ranges to
// overlap when src and dst are the same buffer.
bool Context::copy(VkBuffer src, size_t src_offset, VkBuffer dst, size_t dst_offset, size_t size) {
  if (!ready()) {
    return false;
  }
  return run([&](VkCommandBuffer cb) {
    const VkBufferCopy region{src_offset, dst_offset, size};
    api_.vkCmdCopyBuffer(cb, src, dst, 1, &region);
    return true;
  });
}

}  // namespace ggml_compat::vulkan
