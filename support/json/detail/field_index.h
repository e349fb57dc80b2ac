#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::json::detail {

// Finds a record's field by key. Documents usually list fields in declared order, so the field
// after the previous match is tried first; otherwise a binary search over names and aliases.
class FieldIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // names[i] is field i's key; aliases are extra keys for a field.
  void build(const std::vector<std::string_view>& names,
             const std::vector<std::pair<std::string_view, std::size_t>>& aliases);

  std::size_t find(std::string_view key, std::size_t hint) const {
    if (hint < names_.size() && names_[hint] == key) return hint;
    return search(key);
  }

 private:
  std::size_t search(std::string_view key) const;

  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::size_t>> sorted_;
};

// Which fields of one object have been seen; fixed storage for the common sizes.
class SeenSet {
 public:
  explicit SeenSet(std::size_t count) {
    if (count > kInlineBits) heap_.assign((count + 63) / 64, 0);
  }
  bool test(std::size_t i) const { return (words()[i / 64] >> (i % 64)) & 1u; }
  void set(std::size_t i) { words()[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  static constexpr std::size_t kInlineBits = 256;
  std::uint64_t* words() { return heap_.empty() ? inline_ : heap_.data(); }
  const std::uint64_t* words() const { return heap_.empty() ? inline_ : heap_.data(); }

  std::uint64_t inline_[kInlineBits / 64] = {};
  std::vector<std::uint64_t> heap_;
};

}  // namespace support::json::detail
