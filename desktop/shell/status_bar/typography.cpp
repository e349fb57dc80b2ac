/*
 * Reduces text to a plain form for comparison by rejoining its words with single spaces and then
 * running each typographic replacement over the result; blank input gives an empty string.
 */
#include "desktop/shell/status_bar/typography.h"

#include <array>
#include <utility>

#include "support/base/text.h"

namespace hesk::shell {
namespace {

// In the order they are applied; no replacement produces a text another one looks for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPlainForms{{
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2018", "'"},
    {"\u2019", "'"},
    {"\u2014", "-"},
    {"\u2013", "-"},
    {"\u2026", "..."},
}};

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty, since it would match everywhere and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string normalize_typography(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view word : support::split_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  for (const auto& [from, to] : kPlainForms) replace_all(out, from, to);
  return out;
}

}  // namespace hesk::shell
