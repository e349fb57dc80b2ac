/*
 * Ties each member of the chat-completions structs to its JSON key, so a request is encoded from
 * descriptors and no JSON text is put together by hand. The request's descriptor names the members
 * that hold the other three types, and each of those brings its own descriptor. A key changed here
 * changes what goes over the wire.
 */
#include "desktop/meeting/intelligence/detail/llm_request_body.h"

namespace hesk::meeting::detail {

support::json::RecordDescriptor<ChatCompletionMessage> ChatCompletionMessage::describe() {
  namespace json = support::json;
  using M = ChatCompletionMessage;
  return json::record("ChatCompletionMessage", json::field("role", &M::role), json::field("content", &M::content));
}

support::json::RecordDescriptor<ChatCompletionThinking> ChatCompletionThinking::describe() {
  namespace json = support::json;
  return json::record("ChatCompletionThinking", json::field("type", &ChatCompletionThinking::type));
}

support::json::RecordDescriptor<ChatCompletionStreamOptions> ChatCompletionStreamOptions::describe() {
  namespace json = support::json;
  return json::record("ChatCompletionStreamOptions",
                      json::field("include_usage", &ChatCompletionStreamOptions::include_usage));
}

support::json::RecordDescriptor<ChatCompletionRequest> ChatCompletionRequest::describe() {
  namespace json = support::json;
  using R = ChatCompletionRequest;
  // The two optional members lose their keys altogether when they hold no value, so a provider
  // that was not given them gets a body without them.
  return json::record("ChatCompletionRequest", json::field("model", &R::model), json::field("stream", &R::stream),
                      json::field("temperature", &R::temperature), json::field("max_tokens", &R::max_tokens),
                      json::field("messages", &R::messages), json::optional("thinking", &R::thinking).omit_when_empty(),
                      json::optional("stream_options", &R::stream_options).omit_when_empty());
}

}  // namespace hesk::meeting::detail
