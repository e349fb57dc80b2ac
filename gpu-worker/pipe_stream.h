#pragma once
// Frame sources and sinks over a child's pipes (support::process), each read and write bounded by
// a deadline on the injectable clock; the desktop client's side of the worker's streams.

#include "gpu-worker/frames.h"
#include "support/process/pipe.h"

namespace gpu_worker {

class PipeFrameSource : public FrameSource {
 public:
  explicit PipeFrameSource(support::process::PipeReader& reader) : reader_(reader) {}
  // Every read until the next call ends at `deadline` (TimedOut).
  void set_deadline(support::SteadyTime deadline) { deadline_ = deadline; }
  std::expected<std::size_t, FrameError> read_some(std::string& out, std::size_t max_bytes) override;

 private:
  support::process::PipeReader& reader_;
  support::SteadyTime deadline_ = support::SteadyTime::max();
};

class PipeFrameSink : public FrameSink {
 public:
  explicit PipeFrameSink(support::process::PipeWriter& writer) : writer_(writer) {}
  void set_deadline(support::SteadyTime deadline) { deadline_ = deadline; }
  std::expected<void, FrameError> write(std::string_view bytes) override;
  // Writes go straight to the pipe, so there is nothing left to flush.
  std::expected<void, FrameError> flush() override { return {}; }

 private:
  support::process::PipeWriter& writer_;
  support::SteadyTime deadline_ = support::SteadyTime::max();
};

}  // namespace gpu_worker
