#pragma once
// Removes credentials that callers let slip into free text (an error message, a string in an
// event's context) before the text leaves the machine. Keys of a context are filtered elsewhere;
// this looks inside the texts themselves, and keeps everything around the secret.

#include <string>
#include <string_view>

#include "support/json/value.h"

namespace hesk::core::detail {

inline constexpr std::string_view kRedacted = "[redacted]";

// Replaces by "[redacted]":
//  - the user information of a URL ("https://user:pass@host" gives "https://[redacted]@host");
//  - the value after a key that ends in a credential word, joined by '=' or ':' with optional
//    quotes and spaces ("api_key=abc", "password: abc", "\"token\":\"abc\""); an authorization
//    scheme there takes its credentials with it ("Authorization: Bearer abc");
//  - the credentials after the word "Bearer" (eight characters or more).
// Words are matched without regard to ASCII case.
void redact_secrets(std::string& text);

// redact_secrets on every string inside `value`; keys and other values stay.
void redact_secrets_in_value(support::json::Value& value);

}  // namespace hesk::core::detail
