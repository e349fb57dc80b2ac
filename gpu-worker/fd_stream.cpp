/*
 * Moves bytes through a file descriptor, retrying calls that a signal interrupts and turning other
 * failures into Io errors. Small reads are served from the window between start_ and end_, which
 * is refilled once it is empty. Small writes collect in a buffer that goes out on flush, or when
 * the next write would not fit.
 */
#include "gpu-worker/fd_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gpu_worker {
namespace {

constexpr std::size_t kBufferSize = 8192;

FrameError os_error(int error_number) {
  return FrameError{FrameErrorKind::Io,
                    std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")"};
}

}  // namespace

// A 4-byte read may pull in a full 8192 bytes; a large read that follows first gets the remaining
// 8188 from the buffer, and only the call after that goes to the descriptor.
std::expected<std::size_t, FrameError> FdSource::read_some(std::string& out, std::size_t max_bytes) {
  if (start_ == end_) {
    // Large reads skip the buffer: sample data should not be copied twice.
    if (max_bytes >= kBufferSize) {
      std::size_t at = out.size();
      out.resize(at + max_bytes);
      for (;;) {
        ssize_t got = ::read(fd_, out.data() + at, max_bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          int error_number = errno;
          out.resize(at);
          return std::unexpected(os_error(error_number));
        }
        out.resize(at + static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
      }
    }
    for (;;) {
      ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(os_error(errno));
      // The window stays empty at the end of the stream, so a later call asks the descriptor
      // again.
      if (got == 0) return 0;
      start_ = 0;
      end_ = static_cast<std::size_t>(got);
      break;
    }
  }
  std::size_t take = std::min(max_bytes, end_ - start_);
  out.append(buffer_.data() + start_, take);
  start_ += take;
  return take;
}

std::expected<void, FrameError> FdSink::write_through(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(os_error(errno));
    // A pipe may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, FrameError> FdSink::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return {};
  }
  // Buffered bytes go out first, or a large write would overtake them.
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= kBufferSize) return write_through(bytes);
  buffer_.append(bytes);
  return {};
}

std::expected<void, FrameError> FdSink::flush() {
  auto written = write_through(buffer_);
  // Emptied even after a failed write, so no later flush repeats bytes that may have partly gone
  // out.
  buffer_.clear();
  return written;
}

}  // namespace gpu_worker
