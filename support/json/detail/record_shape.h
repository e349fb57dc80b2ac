#pragma once

// What a record descriptor holds beyond its type: the fields in declared order, the key index and
// the read options. Kept apart from the typed descriptor so the reader and writer of records
// (record_codec.cpp) are compiled once rather than for every record type.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/detail/field.h"
#include "support/json/detail/field_index.h"

namespace support::json::detail {

class RecordShape {
 public:
  RecordShape(RecordShape&&) noexcept = default;
  RecordShape& operator=(RecordShape&&) noexcept = default;

  const std::string& name() const { return name_; }
  std::size_t size() const { return fields_.size(); }
  const FieldBase& field(std::size_t i) const { return *fields_[i]; }
  std::size_t find(std::string_view key, std::size_t hint) const { return index_.find(key, hint); }
  bool denies_unknown_keys() const { return deny_unknown_keys_; }
  bool accepts_positional() const { return positional_; }
  bool allows_tail_defaults() const { return tail_defaults_; }
  const std::vector<std::size_t>& sorted_order() const { return sorted_order_; }
  const std::vector<std::string_view>& field_names() const { return field_names_; }
  // "struct Point" and "struct Point with 3 elements".
  const std::string& expectation() const { return expectation_; }
  const std::string& length_expectation() const { return length_expectation_; }

 protected:
  explicit RecordShape(std::string name) : name_(std::move(name)) {}

  void reserve(std::size_t count) { fields_.reserve(count); }
  // Appends a field; each alias is another key that reads into it.
  void add(std::unique_ptr<FieldBase> field, std::vector<std::string> aliases);
  // Builds the key index and the texts of errors, once every field is in.
  void finish();

  bool deny_unknown_keys_ = false;
  bool positional_ = true;
  bool tail_defaults_ = true;

 private:
  std::string name_;
  // Fields live on the heap, so the views into their names stay valid when the descriptor moves.
  std::vector<std::unique_ptr<FieldBase>> fields_;
  std::vector<std::pair<std::string, std::size_t>> aliases_;
  std::vector<std::string_view> field_names_;
  std::vector<std::size_t> sorted_order_;
  FieldIndex index_;
  std::string expectation_;
  std::string length_expectation_;
};

}  // namespace support::json::detail
