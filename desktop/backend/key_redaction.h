#pragma once
// Masking of the user's service keys in texts bound for the log or an error message.

#include <string>
#include <string_view>

namespace hesk::backend {

// The four keys whose values are the user's secrets.
inline constexpr std::string_view kServiceKeyNames[] = {"gateway_api_key", "gemini_api_key", "groq_api_key",
                                                        "deepinfra_api_key"};
inline constexpr std::string_view kRedacted = "<redacted>";

// `text` with every service key's value replaced by "<redacted>" (null stays null).
//
// JSON text is re-written compactly with the keys of every object in byte order, and the keys are
// masked in objects at any depth, inside arrays too: a body that nests the preferences (or echoes
// a request) must not carry a key past the mask. Text that is not JSON (an error page, a body cut
// short) is masked by its form: each key name followed by ":" or "=" has the value after it
// replaced, so that a truncated or malformed body cannot leak a key into a log line either.
// Never fails.
std::string redact_api_keys_json(std::string_view text);

}  // namespace hesk::backend
