#pragma once
// Frames: a 4-byte little-endian payload length, then the payload. Both ends refuse a payload
// over kMaxFramePayload before writing it or reading it. A broken frame is never resynchronised:
// the side that meets one stops using the stream.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "gpu-worker/messages.h"

namespace gpu_worker {

enum class FrameErrorKind {
  EndOfInput,   // the stream ended, at a frame boundary or inside a frame
  TimedOut,     // the reader's deadline passed (desktop side only)
  InvalidData,  // a length over the limit, or a payload that does not decode
  Io,           // the stream itself failed
};

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::Io;
  std::string text;  // "frame too large", "decode: ...", or the stream's own description

  const std::string& display() const { return text; }
};

// Where frames are read from. read_some appends at most `max_bytes` bytes to `out` and returns how
// many it appended; 0 means the stream has ended.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::expected<std::size_t, FrameError> read_some(std::string& out, std::size_t max_bytes) = 0;
};

// Where frames are written; flush is called once after each frame.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual std::expected<void, FrameError> write(std::string_view bytes) = 0;
  virtual std::expected<void, FrameError> flush() = 0;
};

// The 4-byte length and the payload, or InvalidData "frame too large" for a payload over the limit.
std::expected<std::string, FrameError> frame_bytes(std::string payload);

// One payload. The length is checked before any of the payload is read, and the buffer grows with
// the bytes that actually arrive (at most 1 MiB reserved ahead), so a length that nothing backs
// costs no memory.
std::expected<std::string, FrameError> read_frame_payload(FrameSource& source);

// Worker side.
std::expected<ToWorker, FrameError> read_request_frame(FrameSource& source);
std::expected<void, FrameError> write_reply_frame(FrameSink& sink, const FromWorker& reply);

// Desktop side.
std::expected<FromWorker, FrameError> read_reply_frame(FrameSource& source);
std::expected<void, FrameError> write_request_frame(FrameSink& sink, const ToWorker& request);
// The whole frame of a request, for a writer that sends the bytes itself. An encoding failure
// reads "encode: ...".
std::expected<std::string, FrameError> request_frame_bytes(const ToWorker& request);

}  // namespace gpu_worker
