/*
 * Checks the filter from its text to its decisions. Most tests run a table of rows and print the
 * row's input on failure, so that it can be found. The first ones look at the parsed directives
 * and error texts, the later ones at enabled(), max_level() and the choice between variable and
 * default.
 */
#include "support/log/filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace support::log {
namespace {

Directive global(LevelFilter level) { return Directive{std::nullopt, std::nullopt, level}; }
Directive for_target(std::string target, LevelFilter level) {
  return Directive{std::move(target), std::nullopt, level};
}

TEST(LogFilter, ParsesEveryDirectiveForm) {
  struct Case {
    const char* text;
    std::vector<Directive> expected;
  };
  // The row " error , ,a=trace," splits into four parts, two of them empty after trimming, and so
  // gives two directives. "a[]=warn" must keep an empty span, not a missing one, since without a
  // span it would be an ordinary target directive.
  const std::vector<Case> cases = {
      {"info", {global(LevelFilter::Info)}},
      {"WARN", {global(LevelFilter::Warn)}},
      {"off", {global(LevelFilter::Off)}},
      {"4", {global(LevelFilter::Debug)}},
      {"hesk_hotkey", {for_target("hesk_hotkey", LevelFilter::Trace)}},
      {"asr_core::audio=Debug", {for_target("asr_core::audio", LevelFilter::Debug)}},
      {"info,hesk_hotkey=debug,hesk_paster=debug",
       {global(LevelFilter::Info), for_target("hesk_hotkey", LevelFilter::Debug),
        for_target("hesk_paster", LevelFilter::Debug)}},
      {" error , ,a=trace,", {global(LevelFilter::Error), for_target("a", LevelFilter::Trace)}},
      {"", {}},
      {"a[span{id=1,kind=x}]=debug", {Directive{"a", "span{id=1,kind=x}", LevelFilter::Debug}}},
      {"[request]=info", {Directive{std::nullopt, "request", LevelFilter::Info}}},
      {"a[{user}]", {Directive{"a", "{user}", LevelFilter::Trace}}},
      {"a[]=warn", {Directive{"a", "", LevelFilter::Warn}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_filter(c.text);
    // Stops the test before parsed is dereferenced; the error text is evaluated only on failure,
    // when there is one.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->directives(), c.expected) << c.text;
  }
}

TEST(LogFilter, AnyBadDirectiveFailsTheWholeFilter) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The level is checked before the span and target, so a row meant for those needs a valid level.
  // "a=debug=trace" splits at the first '=' and leaves "debug=trace" as the level; "a[s{x]=info"
  // passes the bracket check, but its field list "{x" lacks the closing brace.
  const Case cases[] = {
      {"info,hesk=loud", "invalid filter directive \"hesk=loud\": unknown level \"loud\""},
      {"=info", "invalid filter directive \"=info\": no target"},
      {"a=", "invalid filter directive \"a=\": unknown level \"\""},
      {"a=debug=trace", "invalid filter directive \"a=debug=trace\": unknown level \"debug=trace\""},
      {"my target=info", "invalid filter directive \"my target=info\": bad target \"my target\""},
      {"a[span=info", "invalid filter directive \"a[span=info\": the span part must end with ']'"},
      {"a[span]x=info", "invalid filter directive \"a[span]x=info\": the span part must end with ']'"},
      {"a[sp an]=info", "invalid filter directive \"a[sp an]=info\": bad span name \"sp an\""},
      {"a[s{}]=info", "invalid filter directive \"a[s{}]=info\": empty field list"},
      {"a[s{x=}]=info", "invalid filter directive \"a[s{x=}]=info\": bad value for field x"},
      {"a[s{x]=info", "invalid filter directive \"a[s{x]=info\": unclosed field list"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_filter(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(LogFilter, LenientParseKeepsTheGoodDirectives) {
  // "hesk=loud" falls out for its level and "=warn" for its missing target; the other two keep
  // their order.
  EXPECT_EQ(parse_filter_lenient("info,hesk=loud,x=debug,=warn").directives(),
            (std::vector<Directive>{global(LevelFilter::Info), for_target("x", LevelFilter::Debug)}));
}

TEST(LogFilter, DecidesByLongestMatchingTarget) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool expected;
  };
  // In "a::b=trace,a=warn" the longer target wins although it comes first; order counts only
  // between equal targets, as in "a=debug,a=error", and between plain levels, as in "debug,info".
  // "a=debug" drops even an ERROR from "b", while the empty filter lets an ERROR through.
  const Case cases[] = {
      {"info,hesk_hotkey=debug", Level::Info, "asr_core", true},
      {"info,hesk_hotkey=debug", Level::Debug, "asr_core", false},
      {"info,hesk_hotkey=debug", Level::Debug, "hesk_hotkey", true},
      {"info,hesk_hotkey=debug", Level::Debug, "hesk_hotkey::hook", true},
      {"info,hesk_hotkey=debug", Level::Trace, "hesk_hotkey::hook", false},
      {"info,hesk_hotkey=debug", Level::Debug, "hesk_hotkeys", false},
      {"a=warn,a::b=trace,a::b::c=off", Level::Info, "a::x", false},
      {"a=warn,a::b=trace,a::b::c=off", Level::Trace, "a::b::d", true},
      {"a=warn,a::b=trace,a::b::c=off", Level::Error, "a::b::c::e", false},
      {"a::b=trace,a=warn", Level::Trace, "a::b", true},
      {"a=debug,a=error", Level::Warn, "a", false},
      {"a=error,a=debug", Level::Warn, "a", true},
      {"debug,info", Level::Debug, "x", false},
      {"hesk", Level::Trace, "hesk::deep", true},
      {"off", Level::Error, "x", false},
      {"a=debug", Level::Error, "b", false},
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
      {"a[span]=trace", Level::Error, "a", false},
      {"warn,a[span]=trace", Level::Debug, "a", false},
  };
  for (const auto& c : cases) {
    auto filter = parse_filter(c.filter);
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.expected)
        << "filter \"" << c.filter << "\" level " << level_name(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  struct Case {
    const char* filter;
    LevelFilter expected;
  };
  // Span directives do not count, so "warn,a[span]=trace" gives Warn; "x" names no level and gives
  // Trace. Each filter here must parse, as the result is read unchecked.
  const Case cases[] = {
      {"info,hesk_hotkey=debug", LevelFilter::Debug}, {"", LevelFilter::Error},  {"off", LevelFilter::Off},
      {"warn,a[span]=trace", LevelFilter::Warn},      {"x", LevelFilter::Trace},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_filter(c.filter)->max_level(), c.expected) << c.filter;
  }
}

TEST(LogFilter, ReadsTheVariableOrFallsBackToTheDefault) {
  const auto default_directives = parse_filter_lenient(kDefaultFilter).directives();
  // The lenient parser drops bad directives silently; the count shows that all three in the
  // default text parse.
  ASSERT_EQ(default_directives.size(), 3u);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::vector<Directive> expected;
  };
  // A value that fails gives the default as a whole: "debug,x=loud" does not keep "debug". Set but
  // empty does parse, to no directives, and must not be taken for unset.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, default_directives},
      {"not valid unicode", std::string("debug,\xFF=info"), default_directives},
      {"one bad directive", std::string("debug,x=loud"), default_directives},
      {"set but empty", std::string(""), {}},
      {"valid", std::string("warn,x=trace"), {global(LevelFilter::Warn), for_target("x", LevelFilter::Trace)}},
  };
  for (const auto& c : cases) {
    Env env = Env::hermetic();
    if (c.value) env.set(std::string(kFilterVariable), *c.value);
    EXPECT_EQ(filter_from_env(env).directives(), c.expected) << c.name;
  }
}

TEST(LogFilter, DefaultFilterEnablesInfoAndDebugForHookAndPaster) {
  // No directive names hesk_desktop, so the plain info level decides for it, while the other two
  // have their own debug level.
  Filter filter = filter_from_env(Env::hermetic());
  EXPECT_TRUE(filter.enabled(Level::Info, "hesk_desktop"));
  EXPECT_TRUE(filter.enabled(Level::Debug, "hesk_hotkey"));
  EXPECT_TRUE(filter.enabled(Level::Debug, "hesk_paster"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "hesk_desktop"));
}

}  // namespace
}  // namespace support::log
