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

  static support::json::RecordDescriptor<DeepSeekCompletionTokenDetails> describe() {
    namespace json = support::json;
    using D = DeepSeekCompletionTokenDetails;
    return json::record("DeepSeekCompletionTokenDetails", json::defaulted("reasoning_tokens", &D::reasoning_tokens));
  }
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

  static support::json::RecordDescriptor<DeepSeekUsageResponse> describe() {
    namespace json = support::json;
    using U = DeepSeekUsageResponse;
    return json::record("DeepSeekUsageResponse", json::defaulted("prompt_tokens", &U::prompt_tokens),
                        json::defaulted("completion_tokens", &U::completion_tokens),
                        json::defaulted("prompt_cache_hit_tokens", &U::prompt_cache_hit_tokens),
                        json::defaulted("prompt_cache_miss_tokens", &U::prompt_cache_miss_tokens),
                        json::defaulted("completion_tokens_details", &U::completion_tokens_details));
  }
};

struct CleanupChatMessage {
  std::string content;  // a null content fails the read; a missing one reads as ""

  bool operator==(const CleanupChatMessage&) const = default;

  static support::json::RecordDescriptor<CleanupChatMessage> describe() {
    namespace json = support::json;
    return json::record("CleanupChatMessage", json::defaulted("content", &CleanupChatMessage::content));
  }
};

struct CleanupChatChoice {
  CleanupChatMessage message;

  bool operator==(const CleanupChatChoice&) const = default;

  static support::json::RecordDescriptor<CleanupChatChoice> describe() {
    namespace json = support::json;
    return json::record("CleanupChatChoice", json::defaulted("message", &CleanupChatChoice::message));
  }
};

// The whole reply of a blocking call; only the first choice is used.
struct CleanupChatResponse {
  std::vector<CleanupChatChoice> choices;
  std::optional<DeepSeekUsageResponse> usage;

  bool operator==(const CleanupChatResponse&) const = default;

  static support::json::RecordDescriptor<CleanupChatResponse> describe() {
    namespace json = support::json;
    using R = CleanupChatResponse;
    return json::record("CleanupChatResponse", json::defaulted("choices", &R::choices),
                        json::defaulted("usage", &R::usage));
  }
};

struct ChatStreamDelta {
  std::optional<std::string> content;  // none when missing or null

  bool operator==(const ChatStreamDelta&) const = default;

  static support::json::RecordDescriptor<ChatStreamDelta> describe() {
    namespace json = support::json;
    return json::record("ChatStreamDelta", json::defaulted("content", &ChatStreamDelta::content));
  }
};

struct ChatStreamChoice {
  ChatStreamDelta delta;

  bool operator==(const ChatStreamChoice&) const = default;

  static support::json::RecordDescriptor<ChatStreamChoice> describe() {
    namespace json = support::json;
    return json::record("ChatStreamChoice", json::defaulted("delta", &ChatStreamChoice::delta));
  }
};

// One event of a streamed reply. The provider sends the usage of the whole call on a late event.
struct ChatStreamChunk {
  std::vector<ChatStreamChoice> choices;
  std::optional<DeepSeekUsageResponse> usage;

  bool operator==(const ChatStreamChunk&) const = default;

  static support::json::RecordDescriptor<ChatStreamChunk> describe() {
    namespace json = support::json;
    using C = ChatStreamChunk;
    return json::record("ChatStreamChunk", json::defaulted("choices", &C::choices),
                        json::defaulted("usage", &C::usage));
  }
};

// The body of a successful blocking call; the error is the JSON reader's text.
support::Result<CleanupChatResponse> read_cleanup_chat_response(std::string_view body);

// One streamed event: what follows "data:" on its line, trimmed (never the end marker).
support::Result<ChatStreamChunk> read_chat_stream_chunk(std::string_view payload);

}  // namespace hesk::meeting
