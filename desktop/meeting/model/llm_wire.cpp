/*
 * Maps the JSON of a chat-completions reply onto structs. Each describe() pairs JSON keys with the
 * members they fill, and decoding follows these descriptors down the nesting, from reply to choice
 * to message or delta, with one usage record shared by both reply kinds. The two read functions
 * start at the outermost record and give back the filled struct or the decoder's error as text.
 */
#include "desktop/meeting/model/llm_wire.h"

namespace hesk::meeting {

support::json::RecordDescriptor<DeepSeekCompletionTokenDetails> DeepSeekCompletionTokenDetails::describe() {
  namespace json = support::json;
  using D = DeepSeekCompletionTokenDetails;
  // A misspelt key here would not fail the read: the sent member would be skipped as unknown and
  // this one left at none.
  return json::record("DeepSeekCompletionTokenDetails", json::defaulted("reasoning_tokens", &D::reasoning_tokens));
}

support::json::RecordDescriptor<DeepSeekUsageResponse> DeepSeekUsageResponse::describe() {
  namespace json = support::json;
  using U = DeepSeekUsageResponse;
  // The order matters, since a record may also arrive as an array of its values: [120, 30] reads
  // as 120 prompt tokens and 30 completion tokens, the rest taking their defaults.
  return json::record("DeepSeekUsageResponse", json::defaulted("prompt_tokens", &U::prompt_tokens),
                      json::defaulted("completion_tokens", &U::completion_tokens),
                      json::defaulted("prompt_cache_hit_tokens", &U::prompt_cache_hit_tokens),
                      json::defaulted("prompt_cache_miss_tokens", &U::prompt_cache_miss_tokens),
                      json::defaulted("completion_tokens_details", &U::completion_tokens_details));
}

support::json::RecordDescriptor<CleanupChatMessage> CleanupChatMessage::describe() {
  namespace json = support::json;
  return json::record("CleanupChatMessage", json::defaulted("content", &CleanupChatMessage::content));
}

support::json::RecordDescriptor<CleanupChatChoice> CleanupChatChoice::describe() {
  namespace json = support::json;
  return json::record("CleanupChatChoice", json::defaulted("message", &CleanupChatChoice::message));
}

support::json::RecordDescriptor<CleanupChatResponse> CleanupChatResponse::describe() {
  namespace json = support::json;
  using R = CleanupChatResponse;
  // A body of {} decodes with no choices and no usage, so callers must check for an empty list
  // before taking the first choice.
  return json::record("CleanupChatResponse", json::defaulted("choices", &R::choices),
                      json::defaulted("usage", &R::usage));
}

support::json::RecordDescriptor<ChatStreamDelta> ChatStreamDelta::describe() {
  namespace json = support::json;
  return json::record("ChatStreamDelta", json::defaulted("content", &ChatStreamDelta::content));
}

support::json::RecordDescriptor<ChatStreamChoice> ChatStreamChoice::describe() {
  namespace json = support::json;
  return json::record("ChatStreamChoice", json::defaulted("delta", &ChatStreamChoice::delta));
}

support::json::RecordDescriptor<ChatStreamChunk> ChatStreamChunk::describe() {
  namespace json = support::json;
  using C = ChatStreamChunk;
  return json::record("ChatStreamChunk", json::defaulted("choices", &C::choices), json::defaulted("usage", &C::usage));
}

support::Result<CleanupChatResponse> read_cleanup_chat_response(std::string_view body) {
  auto reply = support::json::decode<CleanupChatResponse>(body);
  if (!reply) return std::unexpected(reply.error().text());
  return std::move(*reply);
}

support::Result<ChatStreamChunk> read_chat_stream_chunk(std::string_view payload) {
  auto chunk = support::json::decode<ChatStreamChunk>(payload);
  if (!chunk) return std::unexpected(chunk.error().text());
  // Moved out, so the choices and their text are not copied into the new result.
  return std::move(*chunk);
}

}  // namespace hesk::meeting
