/*
 * Builds the second form in one pass over the text.
 */
#include "paster/line_endings.h"

namespace hesk::paster {

std::vector<std::string> text_line_ending_variants(std::string_view text) {
  std::vector<std::string> out{std::string(text)};
  std::string expanded;
  expanded.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') expanded.push_back('\r');
    expanded.push_back(c);
  }
  // Without a line feed both forms are equal and one is returned; "a\nb" also yields "a\r\nb".
  if (expanded != out.front()) out.push_back(std::move(expanded));
  return out;
}

}  // namespace hesk::paster
