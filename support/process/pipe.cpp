/*
 * Moves bytes through non-blocking pipe ends and turns an empty or full pipe into a poll bounded
 * by a deadline. The blocking-style reads share fill_until, which repeats fill until a predicate
 * over buffer_ and ended_ holds, while read_available drives fill directly and never waits. Bytes
 * that a read does not hand out stay in buffer_ for the next one. The writer keeps nothing between
 * calls: write_all loops over the remaining bytes and reports how far it got on failure.
 */
#include "support/process/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "support/base/result.h"
#include "support/process/detail/deadline_wait.h"

namespace support::process {
namespace {

// One read() asks for this much; a child's flood is taken in pipe-sized bites.
constexpr std::size_t kReadChunk = 64 * 1024;

void make_non_blocking(int fd) {
  if (fd < 0) return;
  // The flags are read first and O_NONBLOCK is added to them, because F_SETFL replaces the whole
  // set.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes with SIGPIPE blocked on this thread only, and swallows the SIGPIPE that a write to a
// closed pipe raises for this thread, so the EPIPE comes back as an error. Ignoring SIGPIPE for
// the whole process would also work but changes what every other library and child (through
// the inherited disposition) sees; this touches nothing outside the call.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to someone else. Standard signals do not queue, so
  // ours would merge with it, and consuming it below would lose theirs.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t written = ::write(fd, data, size);
  int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    timespec no_wait{};
    // With a zero timeout this takes the signal if it is there and otherwise returns at once. It
    // must run before the old mask comes back, or the signal would be delivered then.
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The calls since the write may have changed errno, and write_all decides by it.
  errno = saved;
  return written;
}

}  // namespace

PipeReader::PipeReader(detail::UniqueFd fd, std::shared_ptr<Clock> clock)
    : fd_(std::move(fd)), clock_(std::move(clock)) {
  make_non_blocking(fd_.get());
}

std::expected<void, IoError> PipeReader::fill(bool& would_block) {
  would_block = false;
  if (ended_) return {};
  if (!fd_.valid()) return std::unexpected(IoError::closed());
  std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadChunk);
  for (;;) {
    ssize_t got = ::read(fd_.get(), buffer_.data() + old_size, kReadChunk);
    // Saved before the resize, which may overwrite errno.
    int error_number = errno;
    // Trims the string to what really arrived before any return, so a failed or empty read leaves
    // the buffer as it was. With 10 bytes buffered and 5 read, the size goes from 10 to 65546 and
    // then to 15.
    buffer_.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) return {};
    if (got == 0) {
      ended_ = true;
      return {};
    }
    if (error_number == EINTR) {
      buffer_.resize(old_size + kReadChunk);
      continue;
    }
    if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
      would_block = true;
      return {};
    }
    return std::unexpected(IoError::os(error_number));
  }
}

std::expected<void, IoError> PipeReader::fill_until(SteadyTime deadline, const std::function<bool()>& satisfied) {
  std::optional<detail::DeadlineWait> wait;  // made on the first empty pipe only
  // The predicate is tested before anything else, so bytes already buffered satisfy a read even
  // when the stream has ended or the deadline has passed. The deadline is consulted only when the
  // pipe is empty.
  while (!satisfied()) {
    if (ended_) return std::unexpected(IoError::end_of_stream());
    bool would_block = false;
    TRY(fill(would_block));
    if (!would_block) continue;
    if (!wait) wait.emplace(*clock_, deadline);
    pollfd entry{fd_.get(), POLLIN, 0};
    auto outcome = wait->poll(std::span<pollfd>(&entry, 1));
    if (!outcome) return std::unexpected(IoError::os(outcome.error()));
    if (*outcome == detail::DeadlineWait::Outcome::DeadlineReached) {
      return std::unexpected(IoError::timed_out());
    }
    // Readable, hung up or in error: the next read() tells which.
  }
  return {};
}

std::expected<bool, IoError> PipeReader::read_available() {
  for (;;) {
    bool would_block = false;
    TRY(fill(would_block));
    if (ended_) return true;
    if (would_block) return false;
  }
}

std::expected<std::string, IoError> PipeReader::read_some(std::size_t max_bytes, SteadyTime deadline) {
  // A request for 0 bytes counts as 1, so an empty string is never a successful result.
  max_bytes = std::max<std::size_t>(max_bytes, 1);
  TRY(fill_until(deadline, [this] { return !buffer_.empty(); }));
  std::size_t take = std::min(max_bytes, buffer_.size());
  std::string out = buffer_.substr(0, take);
  buffer_.erase(0, take);
  return out;
}

std::expected<std::string, IoError> PipeReader::read_exact(std::size_t count, SteadyTime deadline) {
  // A count of 0 is satisfied at once and returns an empty string without touching the pipe.
  TRY(fill_until(deadline, [this, count] { return buffer_.size() >= count; }));
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

std::expected<std::string, IoError> PipeReader::read_to_end(SteadyTime deadline) {
  // ended_ stays set, so another call after success returns an empty string, not EndOfStream.
  TRY(fill_until(deadline, [this] { return ended_; }));
  return take_buffered();
}

PipeWriter::PipeWriter(detail::UniqueFd fd, std::shared_ptr<Clock> clock)
    : fd_(std::move(fd)), clock_(std::move(clock)) {
  make_non_blocking(fd_.get());
}

std::expected<void, IoError> PipeWriter::write_all(std::string_view bytes, SteadyTime deadline) {
  std::size_t done = 0;
  // Captures done by reference, so each error carries the count at the moment of failure.
  auto fail = [&done](IoError error) {
    error.transferred = done;
    return std::unexpected(error);
  };
  if (!fd_.valid()) return fail(IoError::closed());
  std::optional<detail::DeadlineWait> wait;  // made on the first full pipe only
  while (done < bytes.size()) {
    ssize_t written = write_without_sigpipe(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      // A pipe may accept only part: if 60 of 100 bytes go out, the next round offers the 40 from
      // offset 60.
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EPIPE) return fail(IoError{IoErrorKind::BrokenPipe});
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(IoError::os(errno));
    if (!wait) wait.emplace(*clock_, deadline);
    pollfd entry{fd_.get(), POLLOUT, 0};
    auto outcome = wait->poll(std::span<pollfd>(&entry, 1));
    if (!outcome) return fail(IoError::os(outcome.error()));
    if (*outcome == detail::DeadlineWait::Outcome::DeadlineReached) {
      return fail(IoError::timed_out());
    }
  }
  return {};
}

support::Result<std::pair<PipeReader, PipeWriter>> make_pipe(std::shared_ptr<Clock> clock) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(detail::os_error_text(errno));
  // Both ends get an owner before anything else can fail, so neither descriptor leaks.
  detail::UniqueFd read_end(ends[0]);
  detail::UniqueFd write_end(ends[1]);
  return std::pair<PipeReader, PipeWriter>(PipeReader(std::move(read_end), clock),
                                           PipeWriter(std::move(write_end), clock));
}

}  // namespace support::process
