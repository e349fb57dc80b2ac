#pragma once
// Text an outside service sent back (an error body) may quote the credentials it was sent: "Incorrect
// API key provided: sk-…". Such text is masked before it is logged, shown or stored.

#include <span>
#include <string>
#include <string_view>

namespace hesk::core {

// `text` with, each replaced by "[redacted]":
//  - every occurrence of one of `secrets` (the credentials the request carried; blank ones and
//    any shorter than four bytes are ignored);
//  - every key-shaped token: a run of ASCII letters, digits, '-', '_' and '*' (a key the service
//    masked in part still is one) that starts with a key prefix ("sk-", "sk_", "gsk_", "xai-",
//    "pk-", "rk-", "dk-", "ghp_", "hf_", "AIza") and holds eight characters or more after it,
//    or that is 32 characters or more long and holds both letters and digits;
//  - what the reporter's secret redaction takes (credential words with their values, bearer
//    credentials, user information of URLs).
std::string redact_upstream_text(std::string_view text, std::span<const std::string_view> secrets = {});

}  // namespace hesk::core
