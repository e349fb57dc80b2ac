/*
 * Turns messages into length-prefixed frames and back, over whatever source or sink it is given.
 * Reading takes the 4-byte length, checks it, collects the payload and hands it to the decoder;
 * writing encodes first and sends only a complete frame, then flushes. Stream errors pass through
 * unchanged, while size, encoding and decoding failures become InvalidData.
 */
#include "gpu-worker/frames.h"

#include <algorithm>

#include "gpu-worker/protocol.h"
#include "support/base/result.h"

namespace gpu_worker {
namespace {

// How much a payload buffer may grow ahead of the bytes that fill it.
constexpr std::size_t kReadAhead = std::size_t{1} << 20;

FrameError invalid(std::string text) { return FrameError{FrameErrorKind::InvalidData, std::move(text)}; }

// Appends exactly `count` bytes, however few each read brings. Each request is capped at 1 MiB,
// because a source may enlarge `out` by the whole request before its bytes arrive: 2.5 MiB from a
// source that fills each request takes reads of 1, 1 and 0.5 MiB.
std::expected<void, FrameError> read_exactly(FrameSource& source, std::string& out, std::size_t count) {
  std::size_t target = out.size() + count;
  while (out.size() < target) {
    std::size_t want = std::min(target - out.size(), kReadAhead);
    TRY_ASSIGN(std::size_t got, source.read_some(out, want));
    // `want` is at least 1 here, so 0 can only mean the end of the stream. Bytes read so far stay
    // in `out`.
    if (got == 0) return std::unexpected(FrameError{FrameErrorKind::EndOfInput, "unexpected end of input"});
  }
  return {};
}

std::expected<void, FrameError> write_frame(FrameSink& sink, std::string payload) {
  TRY_ASSIGN(std::string frame, frame_bytes(std::move(payload)));
  TRY(sink.write(frame));
  return sink.flush();
}

}  // namespace

std::expected<std::string, FrameError> frame_bytes(std::string payload) {
  if (payload.size() > kMaxFramePayload) return std::unexpected(invalid("frame too large"));
  // The limit check above must come first, since this cast would silently cut a size that needs
  // more than 32 bits.
  auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  // Lowest byte first: a payload of 300 bytes (0x12C) starts with 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  frame.append(payload);
  return frame;
}

std::expected<std::string, FrameError> read_frame_payload(FrameSource& source) {
  std::string header;
  TRY(read_exactly(source, header, 4));
  std::uint32_t length = 0;
  // Going through unsigned char keeps a byte such as 0x80 from being sign-extended and setting the
  // higher bits of the length.
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  if (length > kMaxFramePayload) return std::unexpected(invalid("frame too large"));
  std::string payload;
  payload.reserve(std::min<std::size_t>(length, kReadAhead));
  TRY(read_exactly(source, payload, length));
  return payload;
}

std::expected<ToWorker, FrameError> read_request_frame(FrameSource& source) {
  TRY_ASSIGN(std::string payload, read_frame_payload(source));
  auto message = decode_to_worker(payload);
  if (!message) return std::unexpected(invalid("decode: " + message.error()));
  return std::move(*message);
}

std::expected<FromWorker, FrameError> read_reply_frame(FrameSource& source) {
  TRY_ASSIGN(std::string payload, read_frame_payload(source));
  auto message = decode_from_worker(payload);
  if (!message) return std::unexpected(invalid("decode: " + message.error()));
  return std::move(*message);
}

std::expected<void, FrameError> write_reply_frame(FrameSink& sink, const FromWorker& reply) {
  return write_frame(sink, encode_from_worker(reply));
}

// Encoding runs before anything reaches a sink, so a request that cannot be encoded leaves the
// stream untouched and usable.
std::expected<std::string, FrameError> request_frame_bytes(const ToWorker& request) {
  auto payload = encode_to_worker(request);
  if (!payload) return std::unexpected(invalid("encode: " + payload.error()));
  return frame_bytes(std::move(*payload));
}

std::expected<void, FrameError> write_request_frame(FrameSink& sink, const ToWorker& request) {
  TRY_ASSIGN(std::string frame, request_frame_bytes(request));
  TRY(sink.write(frame));
  return sink.flush();
}

}  // namespace gpu_worker
