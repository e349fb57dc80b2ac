#pragma once
// The worker protocol's payload encoding: positional little-endian fields, length-prefixed UTF-8
// strings, one-byte tags for booleans and optionals, and a uint32 index before each variant.
// Encoders size their buffer exactly before writing; decoders never reserve memory on the
// strength of a count they have not checked against the bytes actually present.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gpu-worker/messages.h"
#include "support/base/result.h"

namespace gpu_worker {

// The largest payload either end writes or reads (256 MiB); one byte more is refused.
inline constexpr std::uint64_t kMaxFramePayload = std::uint64_t{1} << 28;

// Exact payload sizes, as the encoders below produce them.
std::size_t encoded_size(const DictationLocalAsrConfig& config);
std::size_t encoded_size(const ToWorker& message);
std::size_t encoded_size(const FromWorker& message);

// Payload bytes. A request fails only for a path that has no UTF-8 form ("... is not valid
// UTF-8"); replies carry only strings, which are the caller's to keep valid.
support::Result<std::string> encode_to_worker(const ToWorker& message);
std::string encode_from_worker(const FromWorker& message);

// One message from the front of `payload`; bytes after it are ignored. The error describes the
// fault for the log ("unexpected end of payload", "invalid bool byte 2", ...).
support::Result<ToWorker> decode_to_worker(std::string_view payload);
support::Result<FromWorker> decode_from_worker(std::string_view payload);

}  // namespace gpu_worker
