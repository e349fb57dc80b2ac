#pragma once
// Why a task gave no value.

#include <optional>
#include <string>

#include "support/base/panic.h"

namespace support {

struct TaskError {
  enum class Kind {
    Panicked,   // the task panicked or threw; it was reported through the panic hook chain
    Cancelled,  // cancelled before it started, or its pool was shut down before it was accepted
    TimedOut,   // only from join_until(): the deadline passed first; the task goes on
  };

  Kind kind = Kind::Panicked;
  std::string message;             // the panic's text, or what was cancelled and why
  std::optional<PanicInfo> panic;  // set for Panicked

  static TaskError panicked(PanicInfo info);
  static TaskError cancelled(std::string why);
  static TaskError timed_out();

  // "task panicked: <message>", "task cancelled: <why>", "timed out waiting for the task".
  std::string display() const;
};

}  // namespace support
