/*
 * Sorts a record's field names and aliases into one table of key and field index, which search()
 * looks through by binary search; build() replaces both tables with its own copies, so the views
 * passed in need not outlive it.
 */
#include "support/json/detail/field_index.h"

#include <algorithm>

namespace support::json::detail {

void FieldIndex::build(const std::vector<std::string_view>& names,
                       const std::vector<std::pair<std::string_view, std::size_t>>& aliases) {
  names_.assign(names.begin(), names.end());
  sorted_.clear();
  for (std::size_t i = 0; i < names.size(); ++i) sorted_.emplace_back(names[i], i);
  for (const auto& [alias, index] : aliases) sorted_.emplace_back(alias, index);
  // Pairs sort by key, then index, so of equal keys search() finds the lowest index.
  std::sort(sorted_.begin(), sorted_.end());
}

std::size_t FieldIndex::search(std::string_view key) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (it != sorted_.end() && it->first == key) return it->second;
  return npos;
}

}  // namespace support::json::detail
