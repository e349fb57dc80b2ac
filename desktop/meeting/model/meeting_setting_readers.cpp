/*
 * Reads meeting settings as typed values. Each reader fetches the raw text through
 * meeting_setting, converts it and falls back to the caller's default when there is no text or it
 * does not convert, so a bad setting never surfaces as an error. The two integer readers share one
 * strict parser and differ in the signs they allow and the range they accept.
 */
#include "desktop/meeting/model/meeting_setting_readers.h"

#include <charconv>
#include <system_error>

#include "desktop/meeting/model/meeting_settings.h"
#include "support/base/env.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace {

// Digits only after at most one sign from `signs`; the parser itself would also take none.
template <typename Integer>
std::optional<Integer> parse_decimal(std::string_view text, std::string_view signs) {
  bool negative = false;
  // At most one sign is taken off, so in "+-5" the "-" is left for the digit check to refuse. A
  // sign missing from `signs` is refused the same way, as with "-5" for the unsigned reader.
  if (!text.empty() && signs.find(text.front()) != std::string_view::npos) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // A "-" is put back in front of the digits so the most negative value still fits.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  Integer value{};
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow ends here too: 2147483648 does not fit a signed 32-bit integer, while -2147483648
  // does.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

bool meeting_setting_bool(std::string_view key, bool default_value) {
  std::optional<std::string> raw = meeting_setting(key);
  if (!raw) return default_value;
  return support::parse_bool_switch(*raw).value_or(default_value);
}

std::int32_t meeting_setting_i32(std::string_view key, std::int32_t default_value, std::int32_t minimum) {
  std::optional<std::string> raw = meeting_setting(key);
  if (!raw) return default_value;
  std::optional<std::int32_t> value = parse_decimal<std::int32_t>(support::trim(*raw), "+-");
  // A value that is too low is not raised to the minimum: with minimum 1 and default 4, "0" gives
  // 4. The default itself is not checked against the minimum.
  if (!value || *value < minimum) return default_value;
  return *value;
}

std::uint64_t meeting_setting_u64(std::string_view key, std::uint64_t default_value) {
  std::optional<std::string> raw = meeting_setting(key);
  if (!raw) return default_value;
  std::optional<std::uint64_t> value = parse_decimal<std::uint64_t>(support::trim(*raw), "+");
  if (!value || *value == 0) return default_value;
  return *value;
}

std::optional<std::string> meeting_setting_string(std::string_view key) {
  std::optional<std::string> raw = meeting_setting(key);
  if (!raw) return std::nullopt;
  // The view points into `raw`, so the text is copied on return.
  std::string_view trimmed = support::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace hesk::meeting
