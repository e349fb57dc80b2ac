#include "core/dictation_trace/text_redaction.h"

#include <array>
#include <optional>

#include "support/base/text.h"

namespace hesk::core {

namespace {

// Looked for in the ASCII-lower-cased line.
constexpr std::array<std::string_view, 6> kSecretLineKeywords = {
    "authorization: bearer ", "api_key=", "api key", "password=", "token=", "secret=",
};

constexpr std::string_view kBearerHeader = "Authorization: Bearer ";
constexpr std::string_view kBearerHeaderLower = "authorization: bearer ";

// Secret-key prefix of several language-model services, GitHub personal access tokens,
// Slack tokens, and the base64url opening of a JSON Web Token's header ("{\"").
constexpr std::array<std::string_view, 4> kCredentialPrefixes = {"sk-", "ghp_", "xox", "eyJ"};

// A prefixed token is recognised from this many bytes; an unprefixed opaque run from the other.
constexpr std::size_t kPrefixedTokenMinBytes = 20;
constexpr std::size_t kOpaqueTokenMinBytes = 32;

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool contains_secret_keyword(std::string_view line) {
  std::string lower = support::to_ascii_lower(line);
  for (std::string_view keyword : kSecretLineKeywords) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// The line cut just after the header or separator that introduces the secret.
std::string cut_secret_line(std::string_view line) {
  for (std::string_view header : {kBearerHeader, kBearerHeaderLower}) {
    std::size_t at = line.find(header);
    if (at != std::string_view::npos) {
      std::string out(line.substr(0, at + header.size()));
      out += kRedactedSecret;
      return out;
    }
  }
  for (char separator : {'=', ':'}) {
    std::size_t at = line.find(separator);
    if (at != std::string_view::npos) {
      std::string out(line.substr(0, at + 1));
      out += ' ';
      out += kRedactedSecret;
      return out;
    }
  }
  return std::string(kRedactedSecret);
}

}  // namespace

Redacted redact_secret_token(std::string_view word) {
  std::size_t first = 0;
  std::size_t last = word.size();
  while (first < last && !is_token_char(word[first])) ++first;
  while (last > first && !is_token_char(word[last - 1])) --last;
  std::string_view core = word.substr(first, last - first);

  if (core.size() >= kPrefixedTokenMinBytes) {
    for (std::string_view prefix : kCredentialPrefixes) {
      if (core.starts_with(prefix)) return {std::string(kRedactedSecret), true};
    }
  }
  if (core.size() >= kOpaqueTokenMinBytes) {
    bool opaque = true;
    for (char c : core) opaque = opaque && is_token_char(c);
    if (opaque) return {std::string(kRedactedSecret), true};
  }
  return {std::string(word), false};
}

Redacted redact_trace_line(std::string_view line) {
  if (contains_secret_keyword(line)) return {cut_secret_line(line), true};

  Redacted out;
  for (std::string_view word : support::split_words(line)) {
    Redacted token = redact_secret_token(word);
    if (!out.text.empty()) out.text += ' ';
    out.text += token.text;
    out.redacted = out.redacted || token.redacted;
  }
  return out;
}

}  // namespace hesk::core
