/*
 * Stateless string helpers that read views and return new strings, except for the line appender,
 * which grows its caller's string. The two shortening functions measure differently, one in bytes
 * and one in characters, and both add their marker after the cut, so a shortened result is longer
 * than the limit.
 */
#include "desktop/meeting/model/meeting_text.h"

#include <fmt/format.h>

#include "support/base/text.h"

namespace hesk::meeting {

namespace {

constexpr std::size_t kErrorBodyBytes = 800;
constexpr std::string_view kFence = "```";

}  // namespace

std::string format_mm_ss(std::uint64_t ms) {
  // Part seconds are dropped, not rounded: 65999 ms still gives "01:05".
  std::uint64_t seconds = ms / 1000;
  return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
}

std::string truncate_error_body(std::string_view body) {
  if (body.size() <= kErrorBodyBytes) return std::string(body);
  return support::cut_to_bytes(body, kErrorBodyBytes) + "...";
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  std::string_view trimmed = support::trim(text);
  // Surrounding blanks do not count towards the limit. With a limit of 5, "abcdefg" becomes "abcde
  // …".
  if (support::count_scalars(trimmed) <= max_chars) return std::string(trimmed);
  return support::cut_to_chars(trimmed, max_chars) + " \u2026";
}

std::string digest_ref_label(std::string_view title, std::string_view date) {
  std::string_view trimmed_title = support::trim(title);
  std::string label = trimmed_title.empty() ? std::string("Untitled meeting") : std::string(trimmed_title);
  std::string_view trimmed_date = support::trim(date);
  if (!trimmed_date.empty()) {
    label += " \u00b7 ";
    label += trimmed_date;
  }
  return label;
}

std::string strip_code_fences(std::string_view text) {
  std::string_view rest = support::trim(text);
  if (!rest.starts_with(kFence)) return std::string(rest);
  rest.remove_prefix(kFence.size());
  // Without a line feed only the fence marks go, so "```{}```" still ends up as "{}".
  if (std::size_t line_end = rest.find('\n'); line_end != std::string_view::npos) {
    rest.remove_prefix(line_end + 1);
  }
  rest = support::trim(rest);
  // The closing fence is optional, so a reply cut off before it keeps its content.
  if (rest.ends_with(kFence)) {
    rest.remove_suffix(kFence.size());
    rest = support::trim(rest);
  }
  return std::string(rest);
}

void append_line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

}  // namespace hesk::meeting
