#pragma once
// The level filter: comma-separated directives, each one of
//   level                 the level for every target no other directive names
//   target                everything from that target
//   target=level
//   target[span{field=value,...}]=level   (also [span], [{field}] and no target)
// Levels are trace, debug, info, warn, error and off in any case (or 0 = off ... 5 = trace).
// A target directive covers the target itself and its "::" children; the longest matching
// target wins, and of two directives naming the same target the later one. Directives with a
// span part are accepted, but events here are never inside a span, so they enable nothing.
// Without any directive, ERROR events pass and nothing else; with directives but none matching
// the event's target and no plain level, the event is dropped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/env.h"
#include "support/base/result.h"
#include "support/log/level.h"

namespace support::log {

inline constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";
inline constexpr std::string_view kDefaultFilter = "info,hesk_hotkey=debug,hesk_paster=debug";

struct Directive {
  std::optional<std::string> target;  // none: applies to every target
  std::optional<std::string> span;    // the bracketed part as written, without the brackets
  LevelFilter level = LevelFilter::Trace;
  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  Filter() = default;  // no directives: ERROR only
  explicit Filter(std::vector<Directive> directives);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any event could pass with, for a quick rejection before matching.
  LevelFilter max_level() const { return max_level_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  LevelFilter max_level_ = LevelFilter::Error;
};

// Fails, naming the first bad directive, when any directive does not parse. Empty directives
// (",,") are skipped, and white space around a directive is ignored.
Result<Filter> parse_filter(std::string_view text);
// Keeps the directives that parse and drops the rest.
Filter parse_filter_lenient(std::string_view text);

// The filter from SPDLOG_LEVEL: used when set, valid Unicode and every directive parses (set but
// empty gives the no-directive filter); otherwise the default filter.
Filter filter_from_env(const Env& env);

}  // namespace support::log
