/*
 * Collects a record's fields one by one, then derives from them the key index, the sorted order
 * and the error texts.
 */
#include "support/json/detail/record_shape.h"

#include <algorithm>

#include "support/json/detail/messages.h"

namespace support::json::detail {

void RecordShape::add(std::unique_ptr<FieldBase> field, std::vector<std::string> aliases) {
  // The field is not appended yet, so size() is the index it is about to get.
  for (std::string& alias : aliases) aliases_.emplace_back(std::move(alias), fields_.size());
  fields_.push_back(std::move(field));
}

// Must run once, after the last add(): it appends to field_names_ without clearing it, and the
// alias views point into aliases_, whose growth would move the strings.
void RecordShape::finish() {
  for (const auto& f : fields_) field_names_.push_back(f->name());
  std::vector<std::pair<std::string_view, std::size_t>> alias_views;
  for (const auto& [alias, i] : aliases_) alias_views.emplace_back(alias, i);
  index_.build(field_names_, alias_views);
  sorted_order_.resize(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) sorted_order_[i] = i;
  std::sort(sorted_order_.begin(), sorted_order_.end(),
            [this](std::size_t a, std::size_t b) { return field_names_[a] < field_names_[b]; });
  expectation_ = "struct " + name_;
  length_expectation_ = struct_with_elements(name_, fields_.size());
}

}  // namespace support::json::detail
