/*
 * Turns filter text into directives and decides from them whether an event passes. The text is
 * split at top-level commas, trimmed, and each part parsed on its own; the strict parser gives up
 * at a part that fails, the lenient one skips it. Filter works out its most verbose level once, in
 * the constructor, so that callers can reject events before any target is compared. Both that
 * bound and the decision itself pass over span directives, and they have to stay in step.
 */
#include "support/log/filter.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/base/text.h"

namespace support::log {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.';
}

bool is_name(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_name_char); }

// A match must end at a "::" boundary: "hesk_hotkey" covers "hesk_hotkey::hook" but not
// "hesk_hotkeys", where the rest is "s".
bool target_matches(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

// Splits on commas outside brackets and braces, so span fields may hold commas.
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '[' || c == '{') ++depth;
    // A stray closer leaves the depth at 0; below it, later commas would no longer split.
    if ((c == ']' || c == '}') && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

// "{a=1,b}" or "{a}" : field names, each optionally with a value.
Result<void> check_span_fields(std::string_view fields) {
  if (fields.size() < 2 || fields.back() != '}') return std::unexpected("unclosed field list");
  std::string_view inner = fields.substr(1, fields.size() - 2);
  if (inner.empty()) return std::unexpected("empty field list");
  std::size_t start = 0;
  // With <= a trailing comma still gets a pass: for "a," start becomes 2, the size, and the empty
  // name is refused.
  while (start <= inner.size()) {
    std::size_t comma = inner.find(',', start);
    std::string_view field =
        inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t eq = field.find('=');
    std::string_view name = field.substr(0, eq);
    if (!is_name(name)) return std::unexpected(fmt::format("bad field name {}", debug_quote(name)));
    if (eq != std::string_view::npos) {
      std::string_view value = field.substr(eq + 1);
      if (value.empty() || value.find_first_of("{}[]") != std::string_view::npos) {
        return std::unexpected(fmt::format("bad value for field {}", name));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

// The text between '[' and ']': an optional span name, then an optional field list.
Result<void> check_span(std::string_view span) {
  std::size_t brace = span.find('{');
  std::string_view name = span.substr(0, brace);
  if (!name.empty() && !is_name(name)) {
    return std::unexpected(fmt::format("bad span name {}", debug_quote(name)));
  }
  if (brace != std::string_view::npos) return check_span_fields(span.substr(brace));
  return {};
}

Result<Directive> parse_directive(std::string_view text) {
  auto fail = [&](std::string_view why) -> Result<Directive> {
    return std::unexpected(fmt::format("invalid filter directive {}: {}", debug_quote(text), why));
  };
  // Tried first, so a bare "info" or "4" is a level and never a target name.
  if (auto level = parse_level_filter(text)) return Directive{std::nullopt, std::nullopt, *level};

  // The level follows the last '=' outside the span part.
  std::size_t bracket_end = text.rfind(']');
  // Searching from the last ']' skips any '=' in the span fields: "a[s{x=1}]=info" has that ']' at
  // 8 and the level's '=' at 9. With no '=' found, the level stays Trace.
  std::size_t eq = text.find('=', bracket_end == std::string_view::npos ? 0 : bracket_end);
  std::string_view selector = text.substr(0, eq);
  Directive directive;
  if (eq != std::string_view::npos) {
    std::string_view level_text = text.substr(eq + 1);
    auto level = parse_level_filter(level_text);
    if (!level) return fail(fmt::format("unknown level {}", debug_quote(level_text)));
    directive.level = *level;
  }

  std::size_t bracket = selector.find('[');
  std::string_view target = selector.substr(0, bracket);
  if (bracket != std::string_view::npos) {
    if (selector.back() != ']') return fail("the span part must end with ']'");
    // The selector holds at least "[]" here, so the length cannot wrap; "a[]" gives 3 - 1 - 2 = 0
    // and an empty span.
    std::string_view span = selector.substr(bracket + 1, selector.size() - bracket - 2);
    if (auto checked = check_span(span); !checked) return fail(checked.error());
    directive.span = std::string(span);
  } else if (target.empty()) {
    return fail("no target");
  }
  if (!target.empty()) {
    if (!is_name(target)) return fail(fmt::format("bad target {}", debug_quote(target)));
    directive.target = std::string(target);
  }
  return directive;
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  if (directives_.empty()) return;  // ERROR only
  // Smaller values are more verbose, so min keeps the most verbose. With span directives only,
  // this stays Off, and enabled() likewise passes nothing.
  max_level_ = LevelFilter::Off;
  for (const auto& d : directives_) {
    if (d.span) continue;  // can never match
    max_level_ = std::min(max_level_, d.level);
  }
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (directives_.empty()) return allows(LevelFilter::Error, level);
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  // One pass finds the longest matching target. Two matching targets of equal length are the same
  // text, so >= lets the later one win; a later plain level likewise replaces an earlier one.
  for (const auto& d : directives_) {
    if (d.span) continue;
    if (!d.target) {
      fallback = &d;
    } else if (target_matches(*d.target, target) && (!best || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  if (!best) best = fallback;
  return best && allows(best->level, level);
}

Result<Filter> parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  for (std::string_view part : split_directives(text)) {
    part = trim_ascii(part);
    if (part.empty()) continue;
    TRY_ASSIGN(auto directive, parse_directive(part));
    directives.push_back(std::move(directive));
  }
  return Filter(std::move(directives));
}

// If every part is dropped, the filter has no directives and so passes ERROR, not nothing.
Filter parse_filter_lenient(std::string_view text) {
  std::vector<Directive> directives;
  for (std::string_view part : split_directives(text)) {
    part = trim_ascii(part);
    if (part.empty()) continue;
    if (auto directive = parse_directive(part)) directives.push_back(std::move(*directive));
  }
  return Filter(std::move(directives));
}

Filter filter_from_env(const Env& env) {
  EnvLookup found = env.lookup(kFilterVariable);
  if (found.state == EnvLookup::State::Value) {
    // One bad directive discards the variable as a whole; its good parts are not mixed with the
    // default.
    if (auto parsed = parse_filter(found.bytes)) return std::move(*parsed);
  }
  return parse_filter_lenient(kDefaultFilter);
}

}  // namespace support::log
