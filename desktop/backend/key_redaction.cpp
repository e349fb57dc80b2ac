#include "desktop/backend/key_redaction.h"

#include <algorithm>

#include "support/json/value.h"

namespace hesk::backend {

namespace {

using support::json::Value;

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

// The end of a quoted value starting at `at` (the opening quote): just past the closing quote, or
// the end of the text when it was cut off.
std::size_t end_of_quoted(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of a bare value: up to a delimiter of JSON, a form body or a line.
std::size_t end_of_bare(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
         text[i] != '&' && text[i] != ';' && text[i] != '<') {
    ++i;
  }
  return i;
}

// Masks by form, for text that did not parse.
std::string redact_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    // The earliest key name from `search` on.
    std::size_t found = std::string_view::npos;
    std::size_t name_size = 0;
    for (std::string_view name : kServiceKeyNames) {
      std::size_t at = text.find(name, search);
      if (at < found) {
        found = at;
        name_size = name.size();
      }
    }
    if (found == std::string_view::npos) break;
    std::size_t i = found + name_size;
    if (i < text.size() && text[i] == '"') ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) {
      search = found + name_size;
      continue;
    }
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (text.substr(i, 4) == "null" || i >= text.size()) {
      search = i;
      continue;
    }
    const bool quoted = text[i] == '"';
    const std::size_t end = quoted ? end_of_quoted(text, i) : end_of_bare(text, i);
    out.append(text.substr(copied, i - copied));
    if (quoted) out += '"';
    out.append(kRedacted);
    if (quoted) out += '"';
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_api_keys_json(std::string_view text) {
  auto value = Value::parse(text, support::json::Duplicates::keep_last);
  if (!value) return redact_text(text);
  redact_value(*value);
  return value->dump(support::json::Style::compact, support::json::Order::sorted);
}

}  // namespace hesk::backend
