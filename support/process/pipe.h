#pragma once
// The parent's ends of a child's standard-stream pipes, with reads and writes bounded by a
// deadline on the injectable clock. Bytes travel in std::string, which may hold any byte.
//
// Each end is used by one thread at a time; a reader and a writer may be used on two threads.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/base/result.h"
#include "support/process/detail/unique_fd.h"
#include "support/process/io_error.h"
#include "support/time/clock.h"

namespace support::process {

class PipeReader {
 public:
  // Takes ownership of `fd` and makes it non-blocking.
  PipeReader(detail::UniqueFd fd, std::shared_ptr<Clock> clock);
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) noexcept = default;

  // Up to `max_bytes` (at least one) as soon as any are there. EndOfStream once the writer has
  // closed and nothing is buffered.
  std::expected<std::string, IoError> read_some(std::size_t max_bytes, SteadyTime deadline);

  // Exactly `count` bytes, for length-prefixed frames. On TimedOut or EndOfStream the bytes that
  // did arrive stay buffered (see buffered()) and a later read starts with them, so a time-out
  // loses nothing.
  std::expected<std::string, IoError> read_exact(std::size_t count, SteadyTime deadline);

  // Everything up to the end of the stream. On TimedOut the bytes so far stay buffered.
  std::expected<std::string, IoError> read_to_end(SteadyTime deadline);

  // Reads whatever the pipe holds now into the buffer without waiting. Returns true when the
  // stream has ended. For callers that poll several pipes themselves (fd()).
  std::expected<bool, IoError> read_available();
  // Hands over the buffered bytes, leaving the buffer empty.
  std::string take_buffered() { return std::exchange(buffer_, {}); }
  std::size_t buffered() const { return buffer_.size(); }
  bool at_end() const { return ended_ && buffer_.empty(); }

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  void close() { fd_.reset(); }

 private:
  // Reads once into the buffer; fills `would_block` when the pipe is empty.
  std::expected<void, IoError> fill(bool& would_block);
  // Fills the buffer until `satisfied()`; EndOfStream when the stream ends first.
  std::expected<void, IoError> fill_until(SteadyTime deadline, const std::function<bool()>& satisfied);

  detail::UniqueFd fd_;
  std::shared_ptr<Clock> clock_;
  std::string buffer_;
  bool ended_ = false;
};

class PipeWriter {
 public:
  // Takes ownership of `fd` and makes it non-blocking.
  PipeWriter(detail::UniqueFd fd, std::shared_ptr<Clock> clock);
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&&) noexcept = default;

  // All of `bytes`, or the error with `transferred` saying how many went out. A reader that has
  // closed its end gives BrokenPipe; our process is never killed by SIGPIPE for it.
  std::expected<void, IoError> write_all(std::string_view bytes, SteadyTime deadline);

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  // Closing is how the reader learns of the end of the stream.
  void close() { fd_.reset(); }

 private:
  detail::UniqueFd fd_;
  std::shared_ptr<Clock> clock_;
};

// A fresh pipe (both ends close-on-exec), for talking to a thread or a fake child in tests.
support::Result<std::pair<PipeReader, PipeWriter>> make_pipe(std::shared_ptr<Clock> clock);

}  // namespace support::process
