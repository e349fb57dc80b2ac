#include "desktop/backend_client/key_redaction.h"

#include <algorithm>
#include <optional>

#include "support/base/text.h"
#include "support/json/value.h"

namespace hesk::backend_client {

namespace {

using support::json::Value;
constexpr std::size_t npos = std::string_view::npos;

bool is_service_key(std::string_view key) {
  return std::find(std::begin(kServiceKeyNames), std::end(kServiceKeyNames), key) != std::end(kServiceKeyNames);
}

void redact_value(Value& value) {
  if (auto* object = value.get_object()) {
    for (auto& member : *object) {
      if (is_service_key(member.key)) {
        if (!member.value.is_null()) member.value = Value(kRedacted);
      } else {
        redact_value(member.value);
      }
    }
  } else if (auto* array = value.get_array()) {
    for (Value& element : *array) redact_value(element);
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The end of `name` written at `at`: each character as itself in any ASCII case, or as a \u
// escape behind any number of backslashes (a name inside JSON inside a JSON string). npos when
// the name is not there.
std::size_t match_name(std::string_view text, std::size_t at, std::string_view name) {
  for (char expected : name) {
    if (at < text.size() && ascii_lower(text[at]) == expected) {
      ++at;
      continue;
    }
    std::size_t u = at;
    while (u < text.size() && text[u] == '\\') ++u;
    if (u == at || u + 5 > text.size() || text[u] != 'u') return npos;
    int code = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
      const int digit = hex_digit(text[u + k]);
      if (digit < 0) return npos;
      code = code * 16 + digit;
    }
    if (code > 0x7F || ascii_lower(static_cast<char>(code)) != expected) return npos;
    at = u + 5;
  }
  return at;
}

// A quotation mark as written at `at`: " or ' after `backslashes` backslashes (a quote inside a
// JSON string is \", one level deeper \\\").
struct Quote {
  std::size_t backslashes = 0;
  char mark = '"';
  std::size_t size() const { return backslashes + 1; }
};

std::optional<Quote> quote_at(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && text[i] == '\\') ++i;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) return Quote{i - at, text[i]};
  return std::nullopt;
}

// Where the quoted value whose content starts at `from` is closed by the same kind of quote: at
// a mark behind k backslashes where the value's own escaped marks have more (k = 0: an even
// number; k = 1: 1 but not 3; generally a count that is k modulo 2k + 2). npos when the text
// ends first.
std::size_t closing_quote(std::string_view text, std::size_t from, const Quote& quote) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] != quote.mark) continue;
    std::size_t backslashes = 0;
    while (i - backslashes > from && text[i - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % (2 * quote.backslashes + 2) == quote.backslashes) return i - quote.backslashes;
  }
  return npos;
}

// The end of a bare value: up to a delimiter of JSON, a form body or a line, outside any
// parentheses (a dump's Some("…") is one value).
std::size_t end_of_bare(std::string_view text, std::size_t at) {
  static constexpr std::string_view kDelimiters = ",}])&;<";
  std::size_t depth = 0;
  std::size_t i = at;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) break;
      --depth;
    } else if (depth == 0 && (is_space(c) || kDelimiters.find(c) != npos)) {
      break;
    }
  }
  return i;
}

struct Masked {
  std::size_t begin = 0;  // the value's first byte
  std::size_t end = 0;    // just past the value (and its closing quote)
  std::string replacement;
};

// The value written after a key name that ends at `at`, when there is one to mask.
std::optional<Masked> value_after_name(std::string_view text, std::size_t at) {
  if (auto closing = quote_at(text, at)) at += closing->size();
  while (at < text.size() && is_space(text[at])) ++at;
  if (at >= text.size() || (text[at] != ':' && text[at] != '=')) return std::nullopt;
  ++at;
  while (at < text.size() && is_space(text[at])) ++at;
  if (at >= text.size() || text.substr(at, 4) == "null") return std::nullopt;
  Masked masked;
  masked.begin = at;
  if (auto open = quote_at(text, at)) {
    const std::string_view form = text.substr(at, open->size());
    const std::size_t close = closing_quote(text, at + open->size(), *open);
    masked.end = close == npos ? text.size() : close + open->size();
    masked.replacement = std::string(form) + std::string(kRedacted) + std::string(form);
    return masked;
  }
  masked.end = end_of_bare(text, at);
  if (masked.end == at) return std::nullopt;
  masked.replacement = std::string(kRedacted);
  return masked;
}

// The end of a service key's name written at `at`, quoted or bare; npos when none is there.
std::size_t key_name_at(std::string_view text, std::size_t at) {
  if (auto open = quote_at(text, at)) at += open->size();
  for (std::string_view name : kServiceKeyNames) {
    if (const std::size_t end = match_name(text, at, name); end != npos) return end;
  }
  return npos;
}

// Masks every key written out by its form.
std::string redact_key_forms(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t name_end = npos;
    for (std::string_view name : kServiceKeyNames) {
      name_end = match_name(text, i, name);
      if (name_end != npos) break;
    }
    if (name_end == npos) {
      ++i;
      continue;
    }
    auto value = value_after_name(text, name_end);
    if (!value) {
      i = name_end;
      continue;
    }
    // A key with nothing after it but the next key ("groq_api_key=\n\"gateway_api_key\": …"): the
    // next one is no value, and its own value is the one to mask.
    if (const std::size_t next = key_name_at(text, value->begin); next != npos && value_after_name(text, next)) {
      i = value->begin;
      continue;
    }
    out.append(text.substr(copied, value->begin - copied));
    out.append(value->replacement);
    copied = i = value->end;
  }
  out.append(text.substr(copied));
  return out;
}

// The reader's quoted values: `string "…"` (its own JSON quoting, perhaps followed by "..." when
// cut), and the number forms `integer `…`` and `floating point `…``.
std::string redact_quoted_values(std::string_view text) {
  struct Form {
    std::string_view opening;
    Quote quote;
  };
  static constexpr Form kForms[] = {
      {"string \"", Quote{0, '"'}}, {"integer `", Quote{0, '`'}}, {"floating point `", Quote{0, '`'}}};
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Form* form = nullptr;
    for (const Form& candidate : kForms) {
      if (text.substr(i, candidate.opening.size()) == candidate.opening) form = &candidate;
    }
    if (form == nullptr) {
      ++i;
      continue;
    }
    const std::size_t content = i + form->opening.size();
    const std::size_t close = closing_quote(text, content, form->quote);
    out.append(text.substr(copied, content - copied));
    out.append(kRedacted);
    copied = i = close == npos ? text.size() : close;
    if (close != npos) {
      out += form->quote.mark;
      copied = i = close + 1;
      if (text.substr(i, 3) == "...") copied = i = i + 3;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_api_keys_json(std::string_view text) {
  auto value = Value::parse(text, support::json::Duplicates::keep_last);
  if (!value) return redact_key_forms(text);
  redact_value(*value);
  return redact_key_forms(value->dump(support::json::Style::compact, support::json::Order::sorted));
}

std::string redact_preferences_text(std::string_view text) {
  auto value = Value::parse(text, support::json::Duplicates::keep_last);
  if (value) {
    if (auto* array = value->get_array()) {
      for (Value& element : *array) {
        if (element.is_string()) element = Value(kRedacted);
      }
      return redact_api_keys_json(value->dump(support::json::Style::compact, support::json::Order::sorted));
    }
  }
  return redact_api_keys_json(text);
}

std::string redact_reader_description(std::string_view description) {
  return redact_key_forms(redact_quoted_values(description));
}

}  // namespace hesk::backend_client
