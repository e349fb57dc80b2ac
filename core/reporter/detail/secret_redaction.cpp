#include "core/reporter/detail/secret_redaction.h"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "support/base/text.h"

namespace hesk::core::detail {

namespace json = support::json;

namespace {

// Key endings that announce a credential: "access_token", "client_secret", "db_password"...
constexpr std::array<std::string_view, 12> kCredentialKeyEndings = {
    "password", "passwd",        "secret",     "token",       "api_key",     "apikey",
    "api-key",  "authorization", "credential", "credentials", "private_key", "access_key"};

// Schemes whose credentials follow after a space.
constexpr std::array<std::string_view, 4> kAuthSchemes = {"bearer", "basic", "digest", "token"};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_key_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }
// The characters of an HTTP token68 credential.
bool is_credential_char(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}
// Where an unquoted value ends.
bool ends_value(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == '&' || c == ')' || c == ']' ||
         c == '}' || c == '"' || c == '\'';
}

bool ends_with_credential_word(std::string_view key) {
  std::string lower = support::to_ascii_lower(key);
  for (std::string_view ending : kCredentialKeyEndings) {
    if (lower.size() >= ending.size() && std::string_view(lower).substr(lower.size() - ending.size()) == ending) {
      return true;
    }
  }
  return false;
}

bool is_auth_scheme(std::string_view word) {
  for (std::string_view scheme : kAuthSchemes) {
    if (support::eq_ignore_ascii_case(word, scheme)) return true;
  }
  return false;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Applies non-overlapping replacements given in ascending order.
void replace_spans(std::string& text, const std::vector<Span>& spans) {
  if (spans.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (const Span& span : spans) {
    out.append(text, from, span.begin - from);
    out.append(kRedacted);
    from = span.end;
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

void redact_url_user_info(std::string& text) {
  std::vector<Span> spans;
  std::size_t at = text.find("://");
  while (at != std::string::npos) {
    std::size_t start = at + 3;
    std::size_t end = start;
    std::size_t last_at = std::string::npos;
    while (end < text.size()) {
      char c = text[end];
      if (c == '/' || c == '?' || c == '#' || ends_value(c)) break;
      if (c == '@') last_at = end;
      ++end;
    }
    if (last_at != std::string::npos && last_at > start && text.compare(start, last_at - start, kRedacted) != 0) {
      spans.push_back({start, last_at});
    }
    at = text.find("://", end);
  }
  replace_spans(text, spans);
}

// The value after the separator at `separator`, when the key before it is a credential key.
std::optional<Span> credential_value_after(const std::string& text, std::size_t separator) {
  // Back over spaces and one closing quote to the key.
  std::size_t key_end = separator;
  while (key_end > 0 && is_space(text[key_end - 1])) --key_end;
  if (key_end > 0 && (text[key_end - 1] == '"' || text[key_end - 1] == '\'')) --key_end;
  std::size_t key_begin = key_end;
  while (key_begin > 0 && is_key_char(text[key_begin - 1])) --key_begin;
  if (key_begin == key_end) return std::nullopt;
  if (!ends_with_credential_word(std::string_view(text).substr(key_begin, key_end - key_begin))) {
    return std::nullopt;
  }

  std::size_t begin = separator + 1;
  while (begin < text.size() && is_space(text[begin])) ++begin;
  if (begin >= text.size()) return std::nullopt;
  // Already replaced by an earlier pass.
  if (text.compare(begin + (text[begin] == '"' || text[begin] == '\'' ? 1 : 0), kRedacted.size(), kRedacted) == 0) {
    return std::nullopt;
  }
  std::size_t end = begin;
  if (text[begin] == '"' || text[begin] == '\'') {
    char quote = text[begin];
    ++begin;
    end = begin;
    while (end < text.size() && text[end] != quote) {
      // A JSON escape inside the quoted value does not end it.
      end += (text[end] == '\\' && end + 1 < text.size()) ? 2 : 1;
    }
    if (end > text.size()) end = text.size();
  } else {
    while (end < text.size() && !ends_value(text[end])) ++end;
    // "Bearer abc": the scheme word alone is no secret; its credentials are.
    std::size_t next = end;
    while (next < text.size() && is_space(text[next])) ++next;
    if (is_auth_scheme(std::string_view(text).substr(begin, end - begin)) && next > end) {
      std::size_t credential_end = next;
      while (credential_end < text.size() && is_credential_char(text[credential_end])) {
        ++credential_end;
      }
      if (credential_end > next) end = credential_end;
    }
  }
  if (end == begin) return std::nullopt;
  return Span{begin, end};
}

void redact_credential_values(std::string& text) {
  std::vector<Span> spans;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t separator = text.find_first_of("=:", pos);
    if (separator == std::string::npos) break;
    if (auto span = credential_value_after(text, separator)) {
      spans.push_back(*span);
      pos = span->end;
    } else {
      pos = separator + 1;
    }
  }
  replace_spans(text, spans);
}

// Shorter runs after a free-standing "bearer" are ordinary words ("the bearer of news"); real
// bearer credentials are far longer.
constexpr std::size_t kMinBearerCredential = 8;

void redact_bearer_credentials(std::string& text) {
  constexpr std::string_view kBearer = "bearer";
  std::vector<Span> spans;
  std::string lower = support::to_ascii_lower(text);
  std::size_t at = lower.find(kBearer);
  while (at != std::string::npos) {
    std::size_t after = at + kBearer.size();
    bool word_start = at == 0 || !is_alnum(text[at - 1]);
    std::size_t begin = after;
    while (begin < text.size() && is_space(text[begin])) ++begin;
    std::size_t end = begin;
    while (end < text.size() && is_credential_char(text[end])) ++end;
    if (word_start && begin > after && end - begin >= kMinBearerCredential) {
      spans.push_back({begin, end});
      after = end;
    }
    at = lower.find(kBearer, after);
  }
  replace_spans(text, spans);
}

}  // namespace

void redact_secrets(std::string& text) {
  redact_url_user_info(text);
  redact_credential_values(text);
  redact_bearer_credentials(text);
}

void redact_secrets_in_value(json::Value& value) {
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value* current = pending.back();
    pending.pop_back();
    if (std::string* text = current->get_string()) {
      redact_secrets(*text);
    } else if (json::Array* array = current->get_array()) {
      for (json::Value& element : *array) pending.push_back(&element);
    } else if (json::Object* object = current->get_object()) {
      for (json::Member& member : *object) pending.push_back(&member.value);
    }
  }
}

}  // namespace hesk::core::detail
