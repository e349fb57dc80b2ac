#pragma once
// What of a caller's context may be queued: nothing oversized, nothing under a privacy-sensitive
// key. A context that fails is replaced whole, never cut or partly kept.

#include <array>
#include <cstddef>
#include <string_view>

#include "support/json/options.h"
#include "support/json/value.h"

namespace hesk::core {

// Longest context, as compact JSON, that is queued.
inline constexpr std::size_t kContextByteLimit = 8192;

// Deepest nesting of a context: the event object wraps it once more, and the flusher's reader
// refuses anything deeper than support::json::kMaxDepth, so a deeper context could never be sent.
inline constexpr std::size_t kContextDepthLimit = support::json::kMaxDepth - 1;

// Matched as substrings of ASCII-lower-cased object keys.
inline constexpr std::array<std::string_view, 13> kSensitiveKeyWords = {
    "transcript", "polished", "raw_transcript", "enriched_transcript", "audio",     "api_key",  "secret",
    "password",   "token",    "authorization",  "user_text",           "user_kept", "ai_output"};

// True when any object key anywhere in `value` holds a sensitive word. String contents are not
// looked at here (the secret redaction does that).
bool context_has_sensitive_key(const support::json::Value& value);

// {"scrubbed":"unsafe_context_dropped"}.
support::json::Value replacement_context();

// The context itself, or the replacement when it nests deeper than kContextDepthLimit, renders
// longer than kContextByteLimit, or holds a sensitive key.
support::json::Value filter_context(support::json::Value context);

}  // namespace hesk::core
