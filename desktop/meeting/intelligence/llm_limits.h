#pragma once
// The meeting knobs that bound the language-model calls: how long a streamed chat may take, how
// many tokens a reply may have, and whether minutes and digests get their verifying pass.

#include <cstdint>

namespace hesk::meeting {

// TOLVANE_MEETING_CHAT_TIMEOUT_SECS: seconds for a whole streamed chat call, 60 by default.
std::uint64_t meeting_chat_timeout_secs();

// TOLVANE_MEETING_AI_MAX_TOKENS: the "max_tokens" of minutes, digest and chat calls, 8192 by default.
std::uint64_t meeting_ai_max_tokens();

// TOLVANE_MEETING_AI_VERIFY: true unless the knob says off.
bool meeting_ai_verify_enabled();

}  // namespace hesk::meeting
