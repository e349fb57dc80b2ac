/*
 * Maps each failure kind to fixed text, except that Os leaves the switch so os_error_text() can
 * build the message from its errno.
 */
#include "support/process/io_error.h"

#include "support/process/detail/unique_fd.h"

namespace support::process {

std::string IoError::display() const {
  switch (kind) {
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::EndOfStream: return "end of stream";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::Closed: return "pipe closed";
    case IoErrorKind::Os: break;
  }
  return detail::os_error_text(os_error);
}

}  // namespace support::process
