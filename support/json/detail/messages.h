#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support::json {
class Value;
}

namespace support::json::detail {

// Sentences of decode errors. Other components embed these texts, so their wording is fixed.
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string duplicate_key(std::string_view key);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string no_untagged_match(std::string_view enum_name);
// "struct Point with 3 elements"
std::string struct_with_elements(std::string_view record_name, std::size_t count);

// How a value shows up in "invalid type: ..." and "invalid value: ...".
std::string describe_string(std::string_view text);
std::string describe_integer(std::string_view literal);
std::string describe_real(double value);
std::string describe_bool(bool value);
std::string describe(const Value& value);
inline constexpr std::string_view kDescribeNull = "null";
inline constexpr std::string_view kDescribeSequence = "sequence";
inline constexpr std::string_view kDescribeMap = "map";

// Expectation texts shared by several decoders.
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";

}  // namespace support::json::detail
