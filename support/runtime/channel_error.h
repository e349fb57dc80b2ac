#pragma once
// Why a send or a receive on a channel did not happen.

#include <string_view>
#include <utility>

namespace support {

enum class SendErrorKind {
  Full,     // only from try_send: a bounded channel has no room now
  Closed,   // every receiver is gone, or the channel was closed
  Timeout,  // only from send_until: no room came before the deadline
};

// The value that could not be sent comes back with the reason.
template <class T>
struct SendError {
  SendErrorKind kind;
  T value;
};

enum class RecvError {
  Empty,    // only from try_recv: nothing queued now, but senders remain
  Closed,   // nothing queued and nothing more can come
  Timeout,  // only from recv_until: nothing came before the deadline
};

constexpr std::string_view to_string(SendErrorKind kind) {
  switch (kind) {
    case SendErrorKind::Full: return "channel is full";
    case SendErrorKind::Closed: return "channel is closed";
    case SendErrorKind::Timeout: return "timed out sending on the channel";
  }
  return "channel error";
}

constexpr std::string_view to_string(RecvError error) {
  switch (error) {
    case RecvError::Empty: return "channel is empty";
    case RecvError::Closed: return "channel is closed";
    case RecvError::Timeout: return "timed out receiving from the channel";
  }
  return "channel error";
}

}  // namespace support
