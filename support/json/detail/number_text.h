#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support::json::detail {

// Room for the longest shortest-form double ("-2.2250738585072014e-308") and then some.
inline constexpr std::size_t kNumberBufferSize = 40;

// Shortest decimal text that reads back to the same value of its own width, in JSON form. Values
// from 1e-5 up to (not including) 1e16 are written in fixed notation, a whole value with one
// fraction digit ("2.0", "0.00001"); others in exponent form without a plus sign or leading
// zeros ("1e-7", "3.4028235e38").
// A value that is not finite gives "null". Returns the number of bytes written.
std::size_t format_double(double value, char* buffer);
std::size_t format_float(float value, char* buffer);
std::string double_text(double value);

// The double whose shortest text equals the float's, so 0.1f widens to 0.1.
double widen_float(float value);

// Reads a JSON number literal that has already been checked against the JSON grammar. Values too
// small for the type read as zero of the right sign; false means too large.
bool parse_double(std::string_view literal, double& out);
bool parse_float(std::string_view literal, float& out);

// Digits of a JSON integer literal (optional '-' then digits). False when it does not fit.
bool parse_u64(std::string_view literal, std::uint64_t& out);
bool parse_i64(std::string_view literal, std::int64_t& out);

}  // namespace support::json::detail
