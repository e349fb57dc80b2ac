#pragma once
// Streamed responses: the head first, then the body piece by piece as it arrives from the
// network (the pieces follow what the server flushed, not any line or event structure).

#include <cstdint>
#include <functional>
#include <string_view>

#include "support/http/response.h"

namespace support::http {

// What a stream callback wants next. Stop ends the transfer at once; that is not an error.
enum class Flow { Continue, Stop };

struct StreamHandler {
  // Called once with the final response's head, before any body piece (for an empty body,
  // at the end). May be left empty.
  std::function<Flow(const ResponseHead&)> on_head;
  // Called for each piece of the body. May be left empty (the body is then dropped).
  std::function<Flow(std::string_view piece)> on_chunk;
};

struct StreamEnd {
  ResponseHead head;
  bool stopped = false;          // a callback asked to stop before the body ended
  std::uint64_t body_bytes = 0;  // bytes handed to on_chunk
};

}  // namespace support::http
