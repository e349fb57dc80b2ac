/*
 * Builds the JSON body of one chat request from a system prompt and a user message.
 * chat_completion_body fills a ChatCompletionRequest, lets the provider name and the stream flag
 * decide the optional parts, and encodes it through the describe() descriptors.
 */
#pragma once
// The chat-completions request both meeting calls send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/record.h"

namespace hesk::meeting::detail {

struct ChatCompletionMessage {
  std::string role;
  std::string content;

  static support::json::RecordDescriptor<ChatCompletionMessage> describe();
};

struct ChatCompletionThinking {
  // The default is the value sent: chat_completion_body sets no other.
  std::string type = "disabled";

  static support::json::RecordDescriptor<ChatCompletionThinking> describe();
};

struct ChatCompletionStreamOptions {
  bool include_usage = true;

  static support::json::RecordDescriptor<ChatCompletionStreamOptions> describe();
};

struct ChatCompletionRequest {
  std::string model;
  bool stream = false;
  // Left alone by chat_completion_body, so its bodies carry 0.0.
  double temperature = 0.0;
  std::uint64_t max_tokens = 0;
  std::vector<ChatCompletionMessage> messages;
  // Only the provider "deepseek" takes these; it is the only one the meeting features speak to.
  std::optional<ChatCompletionThinking> thinking;
  std::optional<ChatCompletionStreamOptions> stream_options;  // streamed calls only

  static support::json::RecordDescriptor<ChatCompletionRequest> describe();
};

inline std::string chat_completion_body(std::string_view provider, std::string_view model, bool stream,
                                        std::uint64_t max_tokens, std::string_view system_prompt,
                                        std::string_view user_message) {
  ChatCompletionRequest request;
  request.model = std::string(model);
  request.stream = stream;
  request.max_tokens = max_tokens;
  request.messages = {{"system", std::string(system_prompt)}, {"user", std::string(user_message)}};
  if (provider == "deepseek") {
    request.thinking = ChatCompletionThinking{};
    // "deepseek" without streaming gets thinking but no stream_options; another provider gets
    // neither, even when streaming.
    if (stream) request.stream_options = ChatCompletionStreamOptions{};
  }
  return support::json::encode(request);
}

}  // namespace hesk::meeting::detail
