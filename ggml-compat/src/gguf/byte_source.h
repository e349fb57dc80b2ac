// Sequential bytes of a GGUF file with a known end, so that every length read from the file can
// be checked against what is left before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ggml_compat::gguf {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // All n bytes or false (the position is then unspecified).
  virtual bool read(void* destination, size_t n) = 0;
  virtual bool skip(uint64_t n) = 0;
  uint64_t position() const { return position_; }
  uint64_t remaining() const { return size_ - position_; }

 protected:
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const void* data, size_t size);
  bool read(void* destination, size_t n) override;
  bool skip(uint64_t n) override;

 private:
  const uint8_t* data_;
};

// Reads from the stream's current position, which counts as position 0. The stream must be
// seekable so that its size is known.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* file);
  bool is_open() const { return open_; }
  bool read(void* destination, size_t n) override;
  bool skip(uint64_t n) override;

 private:
  std::FILE* file_;
  bool open_ = false;
};

}  // namespace ggml_compat::gguf
