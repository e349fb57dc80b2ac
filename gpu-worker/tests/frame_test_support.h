#pragma once
// In-memory frame streams for the worker's tests.

#include <algorithm>
#include <string>

#include "gpu-worker/frames.h"

namespace gpu_worker::testing {

// Serves `bytes`, then the end of input. `consumed` tells how far a reader got.
class StringSource : public FrameSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, FrameError> read_some(std::string& out, std::size_t max_bytes) override {
    std::size_t take = std::min(max_bytes, bytes_.size() - at_);
    out.append(bytes_, at_, take);
    at_ += take;
    return take;
  }
  std::size_t consumed() const { return at_; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

class StringSink : public FrameSink {
 public:
  std::expected<void, FrameError> write(std::string_view bytes) override {
    if (fail_writes) return std::unexpected(FrameError{FrameErrorKind::Io, "broken pipe"});
    pending_.append(bytes);
    return {};
  }
  std::expected<void, FrameError> flush() override {
    bytes.append(pending_);
    pending_.clear();
    ++flushes;
    return {};
  }
  std::string bytes;  // what was flushed
  int flushes = 0;
  bool fail_writes = false;

 private:
  std::string pending_;
};

}  // namespace gpu_worker::testing
