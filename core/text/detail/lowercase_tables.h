#pragma once
// The generated lower-casing data (lowercase_tables.cpp); every table is sorted by code point.

#include <cstdint>
#include <span>

namespace hesk::core::text::detail {

struct SimpleLowercase {
  char32_t from;
  char32_t to;
};

// A lower-case form longer than one code point; `length` of `to` are used.
struct SpecialLowercase {
  char32_t from;
  std::uint8_t length;
  char32_t to[3];
};

// Code points begin <= c < end.
struct CodepointSpan {
  char32_t begin;
  char32_t end;
};

std::span<const SimpleLowercase> simple_lowercase();
std::span<const SpecialLowercase> special_lowercase();
std::span<const CodepointSpan> cased_spans();
std::span<const CodepointSpan> case_ignorable_spans();

}  // namespace hesk::core::text::detail
