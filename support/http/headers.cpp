/*
 * Keeps header fields in one vector and answers each lookup by scanning it from the front, so
 * insertion order decides which of several equal names get() returns.
 */
#include "support/http/headers.h"

#include <algorithm>

#include "support/base/text.h"

namespace support::http {

Headers::Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Removal comes first because it still needs the name that add() then moves from. The new field
  // lands at the end, not in the old one's place.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return eq_ignore_ascii_case(e.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (eq_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : entries_) {
    if (eq_ignore_ascii_case(key, name)) values.push_back(value);
  }
  return values;
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

}  // namespace support::http
