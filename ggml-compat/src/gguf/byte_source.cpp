/*
 * Serves bytes in order from a memory block or a stdio stream. The constructors fix the size, and
 * each read or skip first compares its length with remaining(), then moves the data and advances
 * position_ last. For FileSource, position_ and the stream's own position must advance together,
 * so nothing else may move the stream meanwhile.
 */
#include "ggml-compat/src/gguf/byte_source.h"

#include <sys/types.h>

#include <cstring>
#include <limits>

namespace ggml_compat::gguf {

MemorySource::MemorySource(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)) {
  size_ = data == nullptr ? 0 : size;
}

bool MemorySource::read(void* destination, size_t n) {
  if (n > remaining()) {
    return false;
  }
  if (n > 0) {
    std::memcpy(destination, data_ + position_, n);
  }
  position_ += n;
  return true;
}

bool MemorySource::skip(uint64_t n) {
  if (n > remaining()) {
    return false;
  }
  position_ += n;
  return true;
}

FileSource::FileSource(std::FILE* file) : file_(file) {
  if (file == nullptr) {
    return;
  }
  const off_t start = ftello(file);
  if (start < 0 || fseeko(file, 0, SEEK_END) != 0) {
    return;
  }
  const off_t end = ftello(file);
  // Measuring moved the stream to its end, so it must return to start before the first read.
  if (end < start || fseeko(file, start, SEEK_SET) != 0) {
    return;
  }
  size_ = static_cast<uint64_t>(end - start);
  open_ = true;
}

bool FileSource::read(void* destination, size_t n) {
  if (!open_ || n > remaining()) {
    return false;
  }
  if (n > 0 && std::fread(destination, 1, n, file_) != n) {
    return false;
  }
  position_ += n;
  return true;
}

bool FileSource::skip(uint64_t n) {
  // off_t is signed; a larger n would turn negative in the cast.
  if (!open_ || n > remaining() || n > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return false;
  }
  if (fseeko(file_, static_cast<off_t>(n), SEEK_CUR) != 0) {
    return false;
  }
  position_ += n;
  return true;
}

}  // namespace ggml_compat::gguf
