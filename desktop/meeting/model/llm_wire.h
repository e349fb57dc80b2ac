#pragma once
// What the program reads of a chat-completions reply: the whole reply of a blocking call, one
// event of a streamed call, and the token usage report both may carry. Everything else the
// provider sends (ids, roles, finish reasons, tool calls) is skipped. These records are only read.
//
// Reading is strict: a member of the wrong type, an integer outside the signed 64-bit range, a
// count with a fraction or an exponent, a member given twice or trailing text fails the read as a
// whole. Every member may be missing (it then takes its default), and each record also reads from
// the array of its member values in declared order, a missing tail taking its defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

struct DeepSeekCompletionTokenDetails {
  std::optional<std::int64_t> reasoning_tokens;  // none when missing or null

  bool operator==(const DeepSeekCompletionTokenDetails&) const = default;

  static support::json::RecordDescriptor<DeepSeekCompletionTokenDetails> describe();
};

// Counts are read as sent, negative ones included; turning them into usage-row counts clamps them.
struct DeepSeekUsageResponse {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t prompt_cache_hit_tokens = 0;
  // None when the provider did not report it: the miss count is then derived from the others.
  std::optional<std::int64_t> prompt_cache_miss_tokens;
  std::optional<DeepSeekCompletionTokenDetails> completion_tokens_details;

  bool operator==(const DeepSeekUsageResponse&) const = default;

  static support::json::RecordDescriptor<DeepSeekUsageResponse> describe();
};

struct CleanupChatMessage {
  std::string content;  // a null content fails the read; a missing one reads as ""

  bool operator==(const CleanupChatMessage&) const = default;

  static support::json::RecordDescriptor<CleanupChatMessage> describe();
};

struct CleanupChatChoice {
  CleanupChatMessage message;

  bool operator==(const CleanupChatChoice&) const = default;

  static support::json::RecordDescriptor<CleanupChatChoice> describe();
};

// The whole reply of a blocking call; only the first choice is used.
struct CleanupChatResponse {
  std::vector<CleanupChatChoice> choices;
  std::optional<DeepSeekUsageResponse> usage;

  bool operator==(const CleanupChatResponse&) const = default;

  static support::json::RecordDescriptor<CleanupChatResponse> describe();
};

struct ChatStreamDelta {
  std::optional<std::string> content;  // none when missing or null

  bool operator==(const ChatStreamDelta&) const = default;

  static support::json::RecordDescriptor<ChatStreamDelta> describe();
};

struct ChatStreamChoice {
  ChatStreamDelta delta;

  bool operator==(const ChatStreamChoice&) const = default;

  static support::json::RecordDescriptor<ChatStreamChoice> describe();
};

// One event of a streamed reply. The provider sends the usage of the whole call on a late event.
struct ChatStreamChunk {
  std::vector<ChatStreamChoice> choices;
  std::optional<DeepSeekUsageResponse> usage;

  bool operator==(const ChatStreamChunk&) const = default;

  static support::json::RecordDescriptor<ChatStreamChunk> describe();
};

// The body of a successful blocking call; the error is the JSON reader's text.
support::Result<CleanupChatResponse> read_cleanup_chat_response(std::string_view body);

// One streamed event: what follows "data:" on its line, trimmed (never the end marker).
support::Result<ChatStreamChunk> read_chat_stream_chunk(std::string_view payload);

}  // namespace hesk::meeting
