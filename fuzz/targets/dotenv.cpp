// The .env reader. Every assignment it reads, written back as NAME="value" with the reader's own
// escapes, must read again to the same assignments.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/paths/detail/dotenv_parser.h"
#include "fuzz/fuzz_support.h"

namespace {

// Wraps the value in double quotes and turns five characters into two-character escapes; other
// bytes pass unchanged. The three characters a, tab, b become "a\tb" with a backslash and a t.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      // Without doubling, a value holding a backslash and then an n would look like an escaped
      // newline.
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

FUZZ_ENTRY(dotenv)(const std::uint8_t* data, std::size_t size) {
  const auto parsed = hesk::core::detail::parse_dotenv(tolvane_fuzz::as_text(data, size));
  std::string written;
  for (const auto& assignment : parsed.assignments) written += assignment.name + "=" + quoted(assignment.value) + "\n";
  const auto again = hesk::core::detail::parse_dotenv(written);
  // Only the rewritten text must be free of bad lines; the fuzzed input may have one.
  FUZZ_CHECK(!again.bad_line.has_value());
  // Must precede the loop, which indexes both lists by one count.
  FUZZ_CHECK(again.assignments.size() == parsed.assignments.size());
  for (std::size_t i = 0; i < again.assignments.size(); ++i) {
    FUZZ_CHECK(again.assignments[i].name == parsed.assignments[i].name);
    FUZZ_CHECK(again.assignments[i].value == parsed.assignments[i].value);
  }
  return 0;
}
