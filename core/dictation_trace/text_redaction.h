#pragma once
// Redaction of dictated text before it enters a dictation trace: lines that name a credential
// are cut after the name, and words that look like keys or tokens become a marker.

#include <string>
#include <string_view>

namespace hesk::core {

inline constexpr std::string_view kRedactedSecret = "[REDACTED_SECRET]";

// A redacted piece of text and whether any rule fired on it.
struct Redacted {
  std::string text;
  bool redacted = false;
};

// One line (no line feed inside). A line naming a credential ("password=", "api key", an
// authorization header, ...) keeps only what comes before the secret; any other line has its
// words passed through redact_secret_token and joined by single spaces.
Redacted redact_trace_line(std::string_view line);

// One word (no white space inside). Becomes kRedactedSecret as a whole, punctuation included,
// when its core looks like an API key, an access token or a long opaque identifier.
Redacted redact_secret_token(std::string_view word);

}  // namespace hesk::core
