/*
 * Converts booleans, integers, floating-point numbers, strings and raw values between JSON text,
 * parsed values and C++ members. The specialisation is chosen at compile time from the member's
 * type. In the typed codecs, read looks at the next character before consuming a token, so a wrong
 * kind of value is reported as a type error, while an integer that does not fit is reported as an
 * invalid value. The codecs keep no state of their own: position and errors live in the Reader or
 * ValueDecoder passed in.
 */
#pragma once

// Codecs: one specialisation per supported member type, each with the same four operations.
//   static bool read(Reader&, T&)                          decode from text
//   static bool from_value(const Value&, T&, ValueDecoder&) decode from a parsed value
//   static void write(Writer&, const T&)                   encode as text
//   static Value to_value(const T&)                        encode as a value
// Decoders write into a default-constructed T and return false after recording the error.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/json/detail/messages.h"
#include "support/json/detail/number_text.h"
#include "support/json/detail/reader.h"
#include "support/json/detail/value_decoder.h"
#include "support/json/detail/writer.h"
#include "support/json/value.h"

namespace support::json::detail {

template <typename T>
struct Codec;  // left undefined: an unsupported member type fails to compile here

// JSON allows no leading "+" or ".", so these are the only characters a number can start with.
inline bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) {
    char c = r.peek();
    if (c == 't' || c == 'f') return r.read_bool(out);
    return r.fail_type(r.offset(), kExpectBool);
  }
  static bool from_value(const Value& v, bool& out, ValueDecoder& d) {
    if (auto b = v.as_bool()) {
      out = *b;
      return true;
    }
    return d.fail_type(v, kExpectBool);
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

// bool has its own codec; char has none, so a char member fails to compile instead of being
// written as a number.
template <typename I>
concept JsonInteger = std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>;

// "u8", "i64", ...: the expectation named in range errors.
template <JsonInteger I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  // Chosen by width, so two types of eight bytes, such as long long and a 64-bit long, share one
  // name.
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <JsonInteger I>
struct Codec<I> {
  static constexpr std::string_view name = integer_name<I>();

  static bool read(Reader& r, I& out) {
    char c = r.peek();
    std::size_t at = r.offset();
    if (!starts_number(c)) return r.fail_type(at, name);
    NumberToken number;
    if (!r.read_number(number)) return false;
    // A fraction or an exponent makes a real, even when its value is whole.
    if (!number.integer) return r.fail_type(at, name);
    // For a u8, 300 parses as u64 but exceeds 255, giving "invalid value: integer `300`, expected
    // u8".
    if (!from_literal(number, out)) {
      return r.fail(at, invalid_value(describe_integer(number.literal), name));
    }
    return true;
  }

  static bool from_value(const Value& v, I& out, ValueDecoder& d) {
    if (!v.is_integer()) return d.fail_type(v, name);
    // The signed form covers negatives; the unsigned one below is for values above
    // 9223372036854775807, which only a 64-bit unsigned type accepts.
    if (auto i = v.as_i64(); i && fits_signed(*i)) {
      out = static_cast<I>(*i);
      return true;
    }
    if (auto u = v.as_u64(); u && fits_unsigned(*u)) {
      out = static_cast<I>(*u);
      return true;
    }
    return d.fail(invalid_value(describe(v), name));
  }

  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static Value to_value(I v) { return Value(v); }

 private:
  static bool fits_signed(std::int64_t v) {
    if constexpr (std::is_signed_v<I>) {
      return v >= std::numeric_limits<I>::min() && v <= std::numeric_limits<I>::max();
    } else {
      // The sign test must come first: -1 cast to uint64_t is 18446744073709551615, which would
      // pass for a u64.
      return v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<I>::max();
    }
  }
  static bool fits_unsigned(std::uint64_t v) { return v <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()); }
  static bool from_literal(const NumberToken& number, I& out) {
    // The sign picks the parser, so both ends of the 64-bit ranges can be reached: i64 for
    // negatives, u64 for the rest. A -5 for a u8 parses, then fails fits_signed.
    if (number.negative) {
      std::int64_t v = 0;
      if (!parse_i64(number.literal, v) || !fits_signed(v)) return false;
      out = static_cast<I>(v);
      return true;
    }
    std::uint64_t v = 0;
    if (!parse_u64(number.literal, v) || !fits_unsigned(v)) return false;
    out = static_cast<I>(v);
    return true;
  }
};

template <std::floating_point F>
requires(std::same_as<F, float> || std::same_as<F, double>) struct Codec<F> {
  static constexpr std::string_view name = std::same_as<F, float> ? "f32" : "f64";

  static bool read(Reader& r, F& out) {
    char c = r.peek();
    std::size_t at = r.offset();
    if (!starts_number(c)) return r.fail_type(at, name);
    NumberToken number;
    if (!r.read_number(number)) return false;
    bool ok = false;
    if constexpr (std::same_as<F, float>) {
      // Parsing straight to float rounds once; going through double could round twice.
      ok = parse_float(number.literal, out);
    } else {
      ok = parse_double(number.literal, out);
    }
    if (ok) return true;
    // The second parse only picks the message: 1e39 fits a double but not a float and is named as
    // an invalid f32, while 1e400 fits neither.
    double wide = 0;
    if (!parse_double(number.literal, wide)) return r.fail(at, "number out of range");
    return r.fail(at, invalid_value(describe_real(wide), name));
  }

  static bool from_value(const Value& v, F& out, ValueDecoder& d) {
    auto wide = v.as_double();
    if (!wide) return d.fail_type(v, name);
    if constexpr (std::same_as<F, float>) {
      // Checked before the cast below, because converting a double beyond float's range is
      // undefined behaviour.
      if (std::fabs(*wide) > std::numeric_limits<float>::max()) {
        return d.fail(invalid_value(describe(v), name));
      }
    }
    out = static_cast<F>(*wide);
    return true;
  }

  static void write(Writer& w, F v) { w.number(v); }
  static Value to_value(F v) {
    if (!std::isfinite(v)) return Value();  // as written: null
    return Value(v);
  }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) {
    if (r.peek() == '"') return r.read_string(out);
    return r.fail_type(r.offset(), kExpectString);
  }
  static bool from_value(const Value& v, std::string& out, ValueDecoder& d) {
    if (const std::string* s = v.get_string()) {
      out = *s;
      return true;
    }
    return d.fail_type(v, kExpectString);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

// Arbitrary JSON held as it came.
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.parse_value(out); }
  // No kind of JSON is wrong here, so this cannot fail. As an alternative of an untagged variant
  // it therefore matches at once, and the ones after it are never tried.
  static bool from_value(const Value& v, Value& out, ValueDecoder&) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

}  // namespace support::json::detail
