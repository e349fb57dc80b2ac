/*
 * Turns dotenv text into name and value pairs. parse_dotenv cuts the text into trimmed lines and
 * hands each one that is not blank or a comment to parse_assignment, which picks a value parser by
 * the first character after the equals sign. An empty optional from any of these means a malformed
 * line, and that ends the whole parse.
 */
#include "core/paths/detail/dotenv_parser.h"

#include "support/base/text.h"

namespace hesk::core::detail {

namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// After a closing quote only blanks and a comment may follow.
bool only_comment_left(std::string_view rest) {
  // A '#' directly after the closing quote also counts as a comment, unlike in a bare value.
  rest = support::trim_ascii(rest);
  return rest.empty() || rest.front() == '#';
}

// `body` starts after the opening quote. Escapes are decoded on the way, so an escaped quote does
// not end the value.
std::optional<std::string> parse_double_quoted(std::string_view body) {
  std::string value;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') {
      if (!only_comment_left(body.substr(i + 1))) return std::nullopt;
      return value;
    }
    // A backslash that is the last character has nothing to escape; it is added as it is, and the
    // line then fails for want of a closing quote.
    if (c == '\\' && i + 1 < body.size()) {
      char next = body[++i];
      switch (next) {
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        default:
          // Unknown escapes stay as written, so Windows-style paths survive.
          value += '\\';
          value += next;
      }
      continue;
    }
    value += c;
  }
  return std::nullopt;  // no closing quote on this line
}

// Without escapes, the first quote found is the closing one, so such a value cannot contain a
// single quote.
std::optional<std::string> parse_single_quoted(std::string_view body) {
  std::size_t close = body.find('\'');
  if (close == std::string_view::npos) return std::nullopt;
  if (!only_comment_left(body.substr(close + 1))) return std::nullopt;
  return std::string(body.substr(0, close));
}

std::string parse_bare(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A '#' inside a word belongs to the value: "a#b" stays whole, while "a #b" gives "a".
    if (raw[i] == '#' && (i == 0 || is_blank(raw[i - 1]))) {
      raw = raw.substr(0, i);
      break;
    }
  }
  return std::string(support::trim_ascii(raw));
}

// One non-blank, non-comment line; none when it is not an assignment.
std::optional<DotenvAssignment> parse_assignment(std::string_view line) {
  constexpr std::string_view kExport = "export";
  // The blank is required so that names such as "exporter", or "export" itself, can still be
  // assigned.
  if (line.starts_with(kExport) && line.size() > kExport.size() && is_blank(line[kExport.size()])) {
    line = support::trim_ascii(line.substr(kExport.size()));
  }
  if (line.empty() || !is_name_start(line.front())) return std::nullopt;
  std::size_t end = 1;
  while (end < line.size() && is_name_char(line[end])) ++end;
  DotenvAssignment assignment{std::string(line.substr(0, end)), {}};

  std::string_view rest = line.substr(end);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  // Blanks may stand on either side of the equals sign, but a name alone is not an assignment.
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest.remove_prefix(1);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);

  std::optional<std::string> value;
  if (!rest.empty() && rest.front() == '"') {
    value = parse_double_quoted(rest.substr(1));
  } else if (!rest.empty() && rest.front() == '\'') {
    value = parse_single_quoted(rest.substr(1));
  } else {
    // Nothing after the equals sign is valid and gives an empty value.
    value = parse_bare(rest);
  }
  if (!value) return std::nullopt;
  assignment.value = std::move(*value);
  return assignment;
}

}  // namespace

DotenvParse parse_dotenv(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  DotenvParse out;
  std::size_t line_number = 0;
  while (!text.empty()) {
    // Skipped lines count too, so bad_line matches the line number an editor shows.
    ++line_number;
    std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // A last line without a line feed is still parsed; the emptied text then ends the loop.
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);

    line = support::trim_ascii(line);  // also drops the '\r' of a CRLF file
    if (line.empty() || line.front() == '#') continue;
    auto assignment = parse_assignment(line);
    if (!assignment) {
      // Assignments from earlier lines stay in the result.
      out.bad_line = line_number;
      return out;
    }
    out.assignments.push_back(std::move(*assignment));
  }
  return out;
}

}  // namespace hesk::core::detail
