/*
 * Each function asks the meeting knobs when called and passes its own default along, so no limit
 * is kept here between calls.
 */
#include "desktop/meeting/intelligence/llm_limits.h"

#include "desktop/meeting/model/meeting_setting_readers.h"

namespace hesk::meeting {

std::uint64_t meeting_chat_timeout_secs() { return meeting_setting_u64("TOLVANE_MEETING_CHAT_TIMEOUT_SECS", 60); }

std::uint64_t meeting_ai_max_tokens() { return meeting_setting_u64("TOLVANE_MEETING_AI_MAX_TOKENS", 8192); }

bool meeting_ai_verify_enabled() { return meeting_setting_bool("TOLVANE_MEETING_AI_VERIFY", true); }

}  // namespace hesk::meeting
