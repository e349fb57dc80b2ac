#include "support/json/detail/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace support::json::detail {

namespace {

// Fixed notation for scientific exponents in [kFixedMinExponent, kFixedMaxExponent); beyond 16
// digits a fixed form would show zeros the value does not have, and far below 1 it is mostly zeros.
constexpr int kFixedMinExponent = -5;
constexpr int kFixedMaxExponent = 16;

// Lays out the shortest scientific text std::to_chars gave ("-1.2345e+08") in the JSON form the
// header describes. Returns the new length.
std::size_t layout_shortest(char* buffer, std::size_t length) {
  const char* end = buffer + length;
  const char* p = buffer;
  bool negative = *p == '-';
  if (negative) ++p;
  char digits[kNumberBufferSize];
  std::size_t count = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);

  char out[kNumberBufferSize * 2];
  std::size_t n = 0;
  if (negative) out[n++] = '-';
  if (exponent >= kFixedMinExponent && exponent < kFixedMaxExponent) {
    if (exponent >= 0) {
      auto whole = static_cast<std::size_t>(exponent) + 1;
      for (std::size_t i = 0; i < whole; ++i) out[n++] = i < count ? digits[i] : '0';
      out[n++] = '.';
      if (count > whole) {
        for (std::size_t i = whole; i < count; ++i) out[n++] = digits[i];
      } else {
        out[n++] = '0';
      }
    } else {
      out[n++] = '0';
      out[n++] = '.';
      for (int i = -1; i > exponent; --i) out[n++] = '0';
      for (std::size_t i = 0; i < count; ++i) out[n++] = digits[i];
    }
  } else {
    out[n++] = digits[0];
    if (count > 1) {
      out[n++] = '.';
      for (std::size_t i = 1; i < count; ++i) out[n++] = digits[i];
    }
    out[n++] = 'e';
    auto result = std::to_chars(out + n, out + sizeof out, exponent);
    n = static_cast<std::size_t>(result.ptr - out);
  }
  std::memcpy(buffer, out, n);
  return n;
}

constexpr long long kExponentCap = 1'000'000'000'000'000;

// True when a literal that failed with a range error was too small rather than too large: the
// position of its first significant digit plus its exponent is below zero.
bool underflows(std::string_view literal) {
  std::size_t i = 0;
  if (i < literal.size() && literal[i] == '-') ++i;
  bool seen_digit = false;
  bool after_point = false;
  long long leading_fraction_zeros = 0;
  long long integer_digits = 0;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    char c = literal[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!seen_digit && c == '0') {
      if (after_point) ++leading_fraction_zeros;
      continue;
    }
    seen_digit = true;
    if (!after_point) ++integer_digits;
  }
  if (!seen_digit) return true;  // all zeros: zero whatever the exponent
  // Decimal exponent of the first significant digit, before the literal's own exponent.
  long long magnitude = integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
  long long exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      negative = literal[i] == '-';
      ++i;
    }
    for (; i < literal.size(); ++i) {
      // Saturate far beyond any digit count a text can hold; the sign of the sum is all we need.
      if (exponent < kExponentCap) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent < 0;
}

template <typename F>
bool parse_real(std::string_view literal, F& out) {
  F value{};
  auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (result.ec == std::errc()) {
    out = value;
    return true;
  }
  if (result.ec == std::errc::result_out_of_range && underflows(literal)) {
    out = literal.front() == '-' ? -F(0) : F(0);
    return true;
  }
  return false;
}

// JSON has no form for infinities and NaN; they are written as null.
std::size_t write_null(char* buffer) {
  std::memcpy(buffer, "null", 4);
  return 4;
}

}  // namespace

std::size_t format_double(double value, char* buffer) {
  if (!std::isfinite(value)) return write_null(buffer);
  auto result = std::to_chars(buffer, buffer + kNumberBufferSize, value, std::chars_format::scientific);
  return layout_shortest(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

std::size_t format_float(float value, char* buffer) {
  if (!std::isfinite(value)) return write_null(buffer);
  auto result = std::to_chars(buffer, buffer + kNumberBufferSize, value, std::chars_format::scientific);
  return layout_shortest(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

std::string double_text(double value) {
  char buffer[kNumberBufferSize];
  return std::string(buffer, format_double(value, buffer));
}

double widen_float(float value) {
  char buffer[kNumberBufferSize];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  double wide = value;
  std::from_chars(buffer, result.ptr, wide);
  return wide;
}

bool parse_double(std::string_view literal, double& out) { return parse_real(literal, out); }

bool parse_float(std::string_view literal, float& out) { return parse_real(literal, out); }

bool parse_u64(std::string_view literal, std::uint64_t& out) {
  if (literal.empty() || literal.front() == '-') return false;
  auto result = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  return result.ec == std::errc() && result.ptr == literal.data() + literal.size();
}

bool parse_i64(std::string_view literal, std::int64_t& out) {
  auto result = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  return result.ec == std::errc() && result.ptr == literal.data() + literal.size();
}

}  // namespace support::json::detail
