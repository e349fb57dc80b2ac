#include "desktop/meeting/model/llm_wire.h"

namespace hesk::meeting {

support::Result<CleanupChatResponse> read_cleanup_chat_response(std::string_view body) {
  auto reply = support::json::decode<CleanupChatResponse>(body);
  if (!reply) return std::unexpected(reply.error().text());
  return std::move(*reply);
}

support::Result<ChatStreamChunk> read_chat_stream_chunk(std::string_view payload) {
  auto chunk = support::json::decode<ChatStreamChunk>(payload);
  if (!chunk) return std::unexpected(chunk.error().text());
  return std::move(*chunk);
}

}  // namespace hesk::meeting
