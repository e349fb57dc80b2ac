#pragma once
// Masking of the user's service keys in texts bound for the log or an error message.

#include <string>
#include <string_view>

namespace hesk::backend_client {

// The four keys whose values are the user's secrets.
inline constexpr std::string_view kServiceKeyNames[] = {"gateway_api_key", "gemini_api_key", "groq_api_key",
                                                        "deepinfra_api_key"};
inline constexpr std::string_view kRedacted = "<redacted>";

// `text` with every service key's value replaced by "<redacted>" (null stays null).
//
// JSON text is re-written compactly with the keys of every object in byte order, and the keys are
// masked in objects at any depth, inside arrays too: a body that nests the preferences (or echoes
// a request) must not carry a key past the mask. Then, and for text that is not JSON (an error
// page, a body cut short, a form body, a quoted dump), every key is masked by its form: a key name
// in any ASCII case, bare or quoted with " or ' (also as \" inside a JSON string, at any depth of
// quoting), its characters written as themselves or as \u escapes, followed by ":" or "=", has the
// value after it replaced. So neither a malformed body nor a JSON string that carries JSON can
// take a key past the mask. Never fails.
std::string redact_api_keys_json(std::string_view text);

// A preferences reply for the log or an error: redact_api_keys_json, and in the array form,
// whose values have no names to tell a key by (and sit elsewhere when the backend leaves some
// out), every string of the array is masked too.
std::string redact_preferences_text(std::string_view text);

// The JSON reader's description of why a reply that may carry keys is not the record. The reader
// quotes values from the reply ("invalid type: string \"…\"", integer `…`, floating point `…`)
// without knowing whether one is a key (a key in the wrong place of an array is just a string of
// the wrong type), so every quoted value is masked; names of fields stay, and so does the position.
std::string redact_reader_description(std::string_view description);

}  // namespace hesk::backend_client
