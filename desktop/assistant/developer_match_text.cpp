/*
 * Turns text into the lower-case letters and digits that project matching compares. Both public
 * forms run the text through one template, which decodes it, lower-cases it and hands on one
 * scalar at a time. They differ in what a run of other characters leaves behind: a single space or
 * nothing.
 */
#include "desktop/assistant/developer_match_text.h"

#include "support/base/text.h"
#include "support/base/unicode_props.h"
#include "support/base/utf8.h"

namespace hesk::assistant {
namespace {

// Calls `each` with every scalar of the text's lower-case form, and with nullopt for a byte
// sequence that is not UTF-8 (which counts as neither letter nor digit).
template <class F>
void for_each_lowered(std::string_view text, F&& each) {
  std::string lowered;
  for (std::size_t offset = 0; offset < text.size();) {
    const support::Utf8Step step = support::decode_utf8_at(text, offset);
    offset += step.length;
    if (!step.scalar) {
      each(std::optional<char32_t>());
      continue;
    }
    lowered.clear();
    support::append_lowercase(lowered, *step.scalar);
    for (std::size_t at = 0; at < lowered.size();) {
      const support::Utf8Step part = support::decode_utf8_at(lowered, at);
      at += part.length;
      each(part.scalar);
    }
  }
}

}  // namespace

bool is_match_char(char32_t c) { return support::is_alphanumeric(c); }

std::string normalize_match_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool last_was_gap = false;
  for_each_lowered(text, [&](std::optional<char32_t> c) {
    // A gap before the first kept character adds nothing, because the output is still empty. One
    // at the end leaves a space for the trim to remove: 'a--b!' grows to 'a b ' and returns 'a b'.
    if (c && is_match_char(*c)) {
      support::append_utf8(out, *c);
      last_was_gap = false;
    } else if (!out.empty() && !last_was_gap) {
      out.push_back(' ');
      last_was_gap = true;
    }
  });
  return std::string(support::trim(out));
}

std::string compact_match_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_lowered(text, [&](std::optional<char32_t> c) {
    if (c && is_match_char(*c)) support::append_utf8(out, *c);
  });
  return out;
}

}  // namespace hesk::assistant
