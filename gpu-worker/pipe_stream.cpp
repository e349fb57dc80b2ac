/*
 * Carries frames over a child's pipes, passing the stored deadline to each read and write. The end
 * of the stream becomes a 0-byte read, as frame sources require, and other pipe errors are
 * translated into frame errors.
 */
#include "gpu-worker/pipe_stream.h"

namespace gpu_worker {
namespace {

FrameError from_io(const support::process::IoError& error) {
  using support::process::IoErrorKind;
  switch (error.kind) {
    // Reached only from writes, since read_some deals with the end of the stream itself.
    case IoErrorKind::EndOfStream: return FrameError{FrameErrorKind::EndOfInput, "unexpected end of input"};
    case IoErrorKind::TimedOut: return FrameError{FrameErrorKind::TimedOut, "timed out"};
    default: return FrameError{FrameErrorKind::Io, error.display()};
  }
}

}  // namespace

std::expected<std::size_t, FrameError> PipeFrameSource::read_some(std::string& out, std::size_t max_bytes) {
  auto bytes = reader_.read_some(max_bytes, deadline_);
  if (!bytes) {
    // Not an error at this level: the frame reader turns 0 into EndOfInput.
    if (bytes.error().kind == support::process::IoErrorKind::EndOfStream) return 0;
    return std::unexpected(from_io(bytes.error()));
  }
  out.append(*bytes);
  return bytes->size();
}

std::expected<void, FrameError> PipeFrameSink::write(std::string_view bytes) {
  auto written = writer_.write_all(bytes, deadline_);
  if (!written) return std::unexpected(from_io(written.error()));
  return {};
}

}  // namespace gpu_worker
