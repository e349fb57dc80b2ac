#pragma once
// The dotenv dialect this program reads: one NAME=value per line; blank lines and lines
// starting with '#' are skipped; an optional leading "export"; values bare (trimmed, a " #"
// starts a comment), in single quotes (taken literally) or in double quotes (with the escapes
// of a newline, carriage return, tab, quote and backslash). No variable substitution: a file
// cannot pull other variables into a value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hesk::core::detail {

struct DotenvAssignment {
  std::string name;
  std::string value;
};

struct DotenvParse {
  std::vector<DotenvAssignment> assignments;  // in file order, up to the first bad line
  std::optional<std::size_t> bad_line;        // 1-based line where reading stopped
};

// `text` is the whole file; a leading byte-order mark is skipped.
DotenvParse parse_dotenv(std::string_view text);

}  // namespace hesk::core::detail
