/*
 * Builds the three kinds of task error and their display text.
 */
#include "support/runtime/task_error.h"

#include <utility>

namespace support {

TaskError TaskError::panicked(PanicInfo info) {
  // Copied out before info is moved into the error; message() stands in when the panic has no
  // payload.
  std::string text = info.payload ? *info.payload : info.message();
  return TaskError{Kind::Panicked, std::move(text), std::move(info)};
}

TaskError TaskError::cancelled(std::string why) { return TaskError{Kind::Cancelled, std::move(why), std::nullopt}; }

// No PanicInfo here, since the task itself has not failed.
TaskError TaskError::timed_out() { return TaskError{Kind::TimedOut, "timed out waiting for the task", std::nullopt}; }

std::string TaskError::display() const {
  switch (kind) {
    case Kind::Panicked: return "task panicked: " + message;
    case Kind::Cancelled: return "task cancelled: " + message;
    case Kind::TimedOut: return message;
  }
  return message;
}

}  // namespace support
