#pragma once
// Frame sources and sinks over plain blocking file descriptors (the worker's standard input and
// output), each with an 8 KiB buffer so that a frame costs about one system call per refill.

#include <array>
#include <cstddef>
#include <string>

#include "gpu-worker/frames.h"

namespace gpu_worker {

class FdSource : public FrameSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, FrameError> read_some(std::string& out, std::size_t max_bytes) override;

 private:
  int fd_;
  std::array<char, 8192> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

class FdSink : public FrameSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::expected<void, FrameError> write(std::string_view bytes) override;
  std::expected<void, FrameError> flush() override;

 private:
  std::expected<void, FrameError> write_through(std::string_view bytes);

  int fd_;
  std::string buffer_;
};

}  // namespace gpu_worker
