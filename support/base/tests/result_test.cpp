/*
 * Tests the early-return macros and the helper functions for results, using small parsing and
 * checking functions as the steps that can fail. The macros leave the enclosing function with the
 * first error, and a step counter shows where that happened. The helpers take a result and a
 * callable, and run the callable only on the side it is meant for, value or error. Other error
 * types and named results are covered as well.
 */
#include "support/base/result.h"

#include <charconv>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

Result<int> parse_int(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that does not fit, so the end must be compared too: "12x"
  // would otherwise count as 12. Empty text and numbers too large for an int fail through the
  // error code.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("not a number: " + std::string(text));
  }
  return value;
}

Result<void> check_positive(int value) {
  if (value <= 0) return std::unexpected("not positive: " + std::to_string(value));
  return ok();
}

// Uses both macros; `steps` shows how far it got before returning.
Result<int> parse_positive_sum(std::string_view a, std::string_view b, int& steps) {
  // Here the macro declares a new variable that stays visible below; further down it assigns to
  // one that already exists. Both forms have to work.
  TRY_ASSIGN(int x, parse_int(a));
  ++steps;
  TRY(check_positive(x));
  ++steps;
  int y = 0;
  TRY_ASSIGN(y, parse_int(b));
  ++steps;
  return x + y;
}

TEST(Try, PropagatesTheFirstErrorAndStopsThere) {
  struct Case {
    const char* a;
    const char* b;
    Result<int> expected;
    int steps;
  };
  // The step count tells which call failed: "-2" parses and then fails the check, leaving 1, while
  // "y" fails only after both steps for the first number, leaving 2.
  const std::vector<Case> cases = {
      {"2", "3", 5, 3},
      {"x", "3", std::unexpected("not a number: x"), 0},
      {"-2", "3", std::unexpected("not positive: -2"), 1},
      {"2", "y", std::unexpected("not a number: y"), 2},
  };
  for (const auto& c : cases) {
    int steps = 0;
    EXPECT_EQ(parse_positive_sum(c.a, c.b, steps), c.expected) << c.a << "+" << c.b;
    EXPECT_EQ(steps, c.steps) << c.a << "+" << c.b;
  }
}

// A plain struct that is not text, so the macro has to pass the error object on as it is.
struct CodeError {
  int code;
};

std::expected<int, CodeError> coded(bool fail) {
  if (fail) return std::unexpected(CodeError{7});
  return 1;
}

std::expected<int, CodeError> passes_coded_error(bool fail) {
  TRY_ASSIGN(auto value, coded(fail));
  return value + 1;
}

TEST(Try, WorksWithOtherErrorTypes) {
  EXPECT_EQ(passes_coded_error(false).value(), 2);
  EXPECT_EQ(passes_coded_error(true).error().code, 7);
}

// A named result handed to the macros is read, not emptied: the caller may still use it.
Result<std::string> passes_named(const std::string& text, Result<std::string>& named) {
  // Stores into the caller's object, so the test can look at it after both macros have read it.
  named = text.empty() ? Result<std::string>(std::unexpected(std::string("empty text"))) : Result<std::string>(text);
  TRY(named);
  TRY_ASSIGN(std::string copied, named);
  return copied + "!";
}

TEST(Try, LeavesANamedResultIntact) {
  Result<std::string> named;
  EXPECT_EQ(passes_named("a long enough text to live on the heap", named),
            Result<std::string>("a long enough text to live on the heap!"));
  // Had a macro moved the string out, the caller's object would no longer be sure to hold this
  // text.
  EXPECT_EQ(named, Result<std::string>("a long enough text to live on the heap"));
  EXPECT_EQ(passes_named("", named).error(), "empty text");
  EXPECT_EQ(named.error(), "empty text");
}

TEST(ResultHelpers, AndThenChainsOnlyOnSuccess) {
  auto doubled_if_positive = [](int v) -> Result<int> {
    if (v < 0) return std::unexpected(std::string("negative"));
    return v * 2;
  };
  // "4" parses and doubles to 8. "-4" parses too, so its error comes from the callable, whereas
  // "q" fails earlier and keeps the parser's error.
  EXPECT_EQ(and_then(parse_int("4"), doubled_if_positive), Result<int>(8));
  EXPECT_EQ(and_then(parse_int("-4"), doubled_if_positive).error(), "negative");
  EXPECT_EQ(and_then(parse_int("q"), doubled_if_positive).error(), "not a number: q");
  const Result<int> kept = 3;
  // A const named result must be accepted as well, not just a temporary.
  EXPECT_EQ(and_then(kept, doubled_if_positive), Result<int>(6));
}

TEST(ResultHelpers, TransformMapsTheValue) {
  EXPECT_EQ(transform(parse_int("12"), [](int v) { return std::to_string(v) + "!"; }), Result<std::string>("12!"));
  EXPECT_EQ(transform(parse_int("z"), [](int v) { return v + 1; }).error(), "not a number: z");
  int seen = 0;
  // A callable that returns nothing yields a result without a value, which still tells success
  // from failure.
  Result<void> done = transform(parse_int("9"), [&](int v) { seen = v; });
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(seen, 9);
}

TEST(ResultHelpers, TransformErrorMapsTheError) {
  auto with_context = [](std::string e) { return "config: " + e; };
  EXPECT_EQ(transform_error(parse_int("bad"), with_context).error(), "config: not a number: bad");
  EXPECT_EQ(transform_error(parse_int("5"), with_context), Result<int>(5));
  // The callable may change the error's type: here the text becomes its length, 15.
  EXPECT_EQ(transform_error(check_positive(0), [](std::string e) { return e.size(); }).error(),
            std::string("not positive: 0").size());
  EXPECT_TRUE(transform_error(check_positive(1), with_context).has_value());
}

}  // namespace
}  // namespace support
