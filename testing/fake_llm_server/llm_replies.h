#pragma once
// What a fake chat-completions provider answers: whole reply bodies, streamed replies in wire
// form cut into chunks anywhere (inside a character too), and error statuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http_server/reply.h"

namespace test_llm {

// A usage report as the provider sends it; counts are written as given, negative ones too.
struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t prompt_cache_hit_tokens = 0;
  std::optional<std::int64_t> prompt_cache_miss_tokens;
  std::optional<std::int64_t> reasoning_tokens;
};

std::string usage_json(const Usage& usage);

// {"id", "object", "model", "choices": [{"index", "message": {"role", "content"}, "finish_reason"}],
// "usage"?}: a whole reply with the members a provider adds.
std::string completion_json(std::string_view content, const std::optional<Usage>& usage = std::nullopt);
test_http::Reply completion(std::string_view content, const std::optional<Usage>& usage = std::nullopt);

// An error status with a body as given and, when set, a Retry-After header (seconds or a date).
test_http::Reply status_reply(int status, std::string body, std::optional<std::string> retry_after = std::nullopt);

// One event's JSON with a text increment.
std::string delta_json(std::string_view content);
// One event's JSON carrying only a usage block, with empty choices.
std::string usage_chunk_json(const Usage& usage);

// A streamed reply in wire form: a "data: " line and a blank line per event.
struct StreamScript {
  std::vector<std::string> pieces;  // text increments, in order
  std::optional<Usage> usage;       // sent on an event of its own after the pieces
  bool done = true;                 // ends with "data: [DONE]"
};
std::string stream_wire(const StreamScript& script);

// `wire` sent as a server-sent-event stream cut at the given byte offsets (ascending), each part
// a chunk of its own.
test_http::Reply stream_cut_at(std::string_view wire, const std::vector<std::size_t>& cuts);
// `wire` in chunks of `bytes` bytes each (the last may be shorter).
test_http::Reply stream_in_pieces_of(std::string_view wire, std::size_t bytes);

}  // namespace test_llm
