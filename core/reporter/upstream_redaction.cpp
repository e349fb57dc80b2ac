/*
 * Masks credentials in text in three passes over one working copy: the caller's literal secrets,
 * then tokens that look like keys, then the shared secret redaction. The literal pass has to see
 * the text first, while the secrets are still whole.
 */
#include "core/reporter/upstream_redaction.h"

#include <array>

#include "core/reporter/detail/secret_redaction.h"

namespace hesk::core {

namespace {

constexpr std::size_t kShortestSecret = 4;
constexpr std::size_t kLongestPlainToken = 31;
constexpr std::size_t kShortestKeyTail = 8;
constexpr std::array<std::string_view, 10> kKeyPrefixes = {"sk-", "sk_", "gsk_", "xai-", "pk-",
                                                           "rk-", "dk-", "ghp_", "hf_",  "AIza"};

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*';
}

// A prefix counts only at the start of the run, so "task-12345678" is not taken for an "sk-" key.
bool is_key_shaped(std::string_view token) {
  for (std::string_view prefix : kKeyPrefixes) {
    // starts_with is tested first, so the unsigned subtraction can't wrap.
    if (token.starts_with(prefix) && token.size() - prefix.size() >= kShortestKeyTail) return true;
  }
  if (token.size() <= kLongestPlainToken) return false;
  bool letter = false;
  bool digit = false;
  for (char c : token) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

// `secret` must not be empty: an empty one matches at every position and the loop would never end.
// The caller's length check rules that out.
void replace_all(std::string& text, std::string_view secret) {
  // The search resumes behind the inserted marker, otherwise a secret such as "redacted" would be
  // found inside it again and again.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + detail::kRedacted.size())) {
    text.replace(at, secret.size(), detail::kRedacted);
  }
}

std::string without_key_shaped_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_token_char(text[at])) {
      out += text[at++];
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_token_char(text[end])) ++end;
    const std::string_view token = text.substr(at, end - at);
    out += is_key_shaped(token) ? detail::kRedacted : token;
    at = end;
  }
  return out;
}

}  // namespace

std::string redact_upstream_text(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.size() >= kShortestSecret) replace_all(out, secret);
  }
  // A secret may hold characters that end a token. Run earlier, this pass would turn
  // "a/sk-12345678" into "a/[redacted]", and the literal search would no longer find the secret.
  out = without_key_shaped_tokens(out);
  detail::redact_secrets(out);
  return out;
}

}  // namespace hesk::core
