#pragma once
// The failure of a pipe read or write, or of a wait on a child: time-out, end of stream and
// operating-system errors are told apart.

#include <cstddef>
#include <string>

namespace support::process {

enum class IoErrorKind {
  TimedOut,     // the deadline passed first
  EndOfStream,  // the other end closed before the bytes asked for arrived
  BrokenPipe,   // writing to a pipe whose reader has closed it
  Closed,       // this end was closed (or never opened)
  Os,           // any other failure of the operating system; see os_error
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Os;
  int os_error = 0;             // errno, for kind Os
  std::size_t transferred = 0;  // bytes written before a failed write_all

  // "timed out", "end of stream", "broken pipe", "pipe closed", or the OS description
  // "<text> (os error N)".
  std::string display() const;

  static IoError timed_out() { return IoError{IoErrorKind::TimedOut}; }
  static IoError end_of_stream() { return IoError{IoErrorKind::EndOfStream}; }
  static IoError closed() { return IoError{IoErrorKind::Closed}; }
  static IoError os(int error_number) { return IoError{IoErrorKind::Os, error_number}; }
};

}  // namespace support::process
