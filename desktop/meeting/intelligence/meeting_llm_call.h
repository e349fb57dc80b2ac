#pragma once
// The two ways the meeting features ask the language model: a blocking call that returns the
// whole reply, and a streamed one whose text pieces reach the pages while they arrive. Both
// block their thread for the whole exchange, retry pauses included: run them on the blocking
// pool or a worker thread. Each makes its own HTTP client, with the call's time-out covering
// connecting, sending and the whole body (a stream too), and records the call's token usage for
// the meeting when the telemetry rules allow it. Error texts are meant for the user as they are.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/meeting/intelligence/llm_config.h"
#include "desktop/meeting/intelligence/meeting_chat_delta.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::meeting {

struct MeetingLlmReply {
  std::string text;  // trimmed, never empty
  std::string provider;
  std::string model;
  std::uint64_t latency_ms = 0;  // from before the first attempt to the complete reply
};

// What the calls reach outside: the clock for deadlines, pauses and latency, and the environment
// for the HTTP client's proxy settings.
struct MeetingLlmServices {
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<const support::Env> env;
};

// What both calls are asked.
struct MeetingLlmRequest {
  std::string_view system_prompt;
  std::string_view user_message;
  std::uint64_t timeout_secs = 0;
  std::uint64_t max_tokens = 0;
  std::string_view feature_stage;                       // the usage row's label, such as "meeting_intelligence"
  std::optional<std::filesystem::path> meeting_folder;  // where usage is recorded; none: nowhere
};

support::Result<MeetingLlmReply> run_meeting_llm(const MeetingLlmServices& services, const MeetingLlmRequest& request,
                                                 MeetingLlmConfig config);

// Each non-empty text piece is emitted as a "meeting-chat-delta" of `request_id` once its line is
// read; pieces already emitted stay shown when the call then fails.
support::Result<MeetingLlmReply> stream_meeting_llm(const MeetingLlmServices& services,
                                                    const MeetingLlmRequest& request, MeetingLlmConfig config,
                                                    std::string_view request_id, const MeetingChatEvents& app);

}  // namespace hesk::meeting
