#include "desktop/vocabulary/edit_matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <vector>

#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace hesk::vocabulary {
namespace {

TEST(FindOutputSpan, LocatesWhatThePasteChanged) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string field;
    std::string output;
    std::optional<OwnedSpan> expected;
  };
  const Case cases[] = {
      {"insert in the middle", "Hello world", "Hello brave new world", "brave new",
       OwnedSpan{"brave new ", "Hello ", "world", 6, 10}},
      {"field unchanged", "same text", "same text", "same", std::nullopt},
      {"empty before text", "", "all of it", "x", OwnedSpan{"all of it", "", "", 0, 9}},
      {"suffix taken from the remainders", "ab", "abab", "ab", OwnedSpan{"ab", "ab", "", 2, 2}},
      {"empty field", "before", "", "before", std::nullopt},
      {"counts characters, not bytes", "na\xC3\xAFve ", "na\xC3\xAFve caf\xC3\xA9", "caf\xC3\xA9",
       OwnedSpan{"caf\xC3\xA9", "na\xC3\xAFve ", "", 6, 4}},
      {"differing characters sharing a lead byte", "x\xC3\xA9", "x\xC3\xA8", "", OwnedSpan{"\xC3\xA8", "x", "", 1, 1}},
      {"no before text, ambiguous", std::nullopt, "ok then ok", "  ok ", std::nullopt},
      {"no before text, single", std::nullopt, "say ok", "  ok ", OwnedSpan{"ok", "say ", "", 4, 2}},
      {"no before text, white-space output", std::nullopt, "say ok", " \t ", std::nullopt},
      {"no before text, missing", std::nullopt, "say ok", "Ok", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto span = find_output_span(c.before, c.field, c.output);
    EXPECT_EQ(span, c.expected) << c.name;
    if (span) {
      EXPECT_EQ(span->prefix + span->text + span->suffix, c.field) << c.name;
    }
  }
}

EditWatchBaseline anchored(std::string prefix, std::string suffix) {
  EditWatchBaseline baseline;
  baseline.owned_span = OwnedSpan{"new", std::move(prefix), std::move(suffix), 2, 3};
  return baseline;
}

TEST(CheckSpanAnchor, GivesTheTrimmedSpanOrWhyItIsLost) {
  struct Case {
    const char* name;
    EditWatchBaseline baseline;
    std::string field;
    support::Result<std::string> expected;
  };
  const Case cases[] = {
      {"inside the anchors", anchored("A ", " Z"), "A  new text  Z", "new text"},
      {"prefix changed", anchored("A ", " Z"), "B new Z", std::unexpected(std::string(kPrefixMismatch))},
      {"suffix changed", anchored("A ", " Z"), "A new text Y", std::unexpected(std::string(kSuffixMismatch))},
      {"span emptied", anchored("A ", " Z"), "A  Z", ""},
      {"no span", EditWatchBaseline{}, "anything", std::unexpected(std::string(kAnchorMissing))},
  };
  for (const auto& c : cases) EXPECT_EQ(check_span_anchor(c.baseline, c.field), c.expected) << c.name;
}

TEST(MatchOwnedSpan, RecordsOnlyNewAnchoredStates) {
  const EditWatchBaseline baseline = anchored("A ", " Z");
  ObservationLog log;
  EXPECT_EQ(match_owned_span(log, baseline, "A new Z", "", 10), false);
  EXPECT_EQ(match_owned_span(log, baseline, "A new Z", "A new Z", 20), false);
  EXPECT_EQ(match_owned_span(log, baseline, "A new Z", "A newer Z", 30), true);
  // The same field and span as the newest entry adds nothing.
  EXPECT_EQ(match_owned_span(log, baseline, "A new Z", "A newer Z", 40), false);
  EXPECT_EQ(match_owned_span(log, baseline, "A new Z", "B newer Z", 50),
            support::Result<bool>(std::unexpected(std::string(kPrefixMismatch))));
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries.back(), (EditObservation{"A newer Z", "newer", 30}));
  EXPECT_EQ(log.total, 1u);
}

TEST(MatchOwnedSpan, TheRingKeepsTheNewest32AndCountsAll) {
  const EditWatchBaseline baseline = anchored("A ", " Z");
  ObservationLog log;
  for (std::uint64_t i = 0; i < 32; ++i) {
    ASSERT_EQ(match_owned_span(log, baseline, "A new Z", "A v" + std::to_string(i) + " Z", i * 100), true);
  }
  EXPECT_EQ(log.dropped(), 0u);
  EXPECT_EQ(match_owned_span(log, baseline, "A new Z", "A last Z", 5000), true);
  EXPECT_EQ(log.entries.size(), 32u);
  EXPECT_EQ(log.total, 33u);
  EXPECT_EQ(log.dropped(), 1u);
  EXPECT_EQ(log.entries.front().span_text, "v1");
  EXPECT_EQ(log.entries.back().span_text, "last");
  EXPECT_EQ(log.span_ms(), 5000u - 100u);
}

TEST(JargonToken, TellsTermsFromPlainWords) {
  const std::map<std::string, bool> cases = {
      {"API", true},          {"(GPT-4),", true},
      {"Hello", true},        {"hello", false},
      {"hello,", false},      {"A", false},
      {"ABCDEFGHI", false},   {"e-mail", true},
      {"...", true},          {"", false},
      {"***", false},         {"snake_case", true},
      {"v2", true},           {"\xC3\x89T\xC3\x89", false},  // accented capitals are not ASCII letters
      {"caf\xC3\xA9", false}, {"\xC2\xABNASA\xC2\xBB", true},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(is_jargon_token(word), expected) << word;
}

TEST(JargonToken, BoundariesAreWhatIsNeitherAlphanumericNorATermMark) {
  const std::map<char32_t, bool> cases = {
      {U'a', false},   {U'7', false}, {U'-', false}, {U'.', false}, {U'_', false}, {0xE9, false},
      {0x0663, false}, {U' ', true},  {U',', true},  {U'(', true},  {U'@', true},  {0x2014, true},
  };
  for (const auto& [c, expected] : cases) EXPECT_EQ(is_token_boundary(c), expected) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace hesk::vocabulary

namespace hesk::vocabulary {
namespace {

// Answers each read with the next of its values; the last one stays.
class ScriptedReader final : public paster::FocusedValueReader {
 public:
  explicit ScriptedReader(std::optional<std::string> value) : values_{std::move(value)} {}
  explicit ScriptedReader(std::vector<std::optional<std::string>> values) : values_(std::move(values)) {}
  std::optional<std::string> uia_read_focused(bool fast, std::optional<std::uint32_t> expected_pid,
                                              std::chrono::milliseconds limit) override {
    calls.push_back({fast, expected_pid, limit});
    return values_[std::min(calls.size(), values_.size()) - 1];
  }
  struct Call {
    bool fast;
    std::optional<std::uint32_t> pid;
    std::chrono::milliseconds limit;
  };
  std::vector<Call> calls;

 private:
  std::vector<std::optional<std::string>> values_;
};

// Runs the locate on a thread of its own and moves the clock each time it waits.
EditWatchBaseline locate_on_the_clock(ScriptedReader& reader, support::ManualClock& clock,
                                      std::optional<std::string> before, std::string output) {
  std::atomic<bool> done{false};
  EditWatchBaseline baseline;
  support::ThreadHandle locate = support::spawn_thread("locate", [&] {
    baseline = locate_previous_output(reader, clock, std::nullopt, std::move(before), output);
    done = true;
  });
  while (!done) {
    if (clock.wait_for_waiters(1, std::chrono::milliseconds(20))) clock.advance(kBaselineRereadStep);
  }
  EXPECT_TRUE(locate.join());
  return baseline;
}

TEST(LocatePreviousOutput, OneFastReadOfTheTargetGivesTheBaseline) {
  ScriptedReader reader(std::string("Hello brave new world"));
  support::ManualClock clock;
  const auto baseline = locate_previous_output(reader, clock, 42u, std::string("Hello world"), "brave new");
  ASSERT_EQ(reader.calls.size(), 1u);
  EXPECT_TRUE(reader.calls[0].fast);
  EXPECT_EQ(reader.calls[0].pid, 42u);
  EXPECT_EQ(reader.calls[0].limit, std::chrono::milliseconds(80));
  EXPECT_EQ(baseline.field_text, "Hello brave new world");
  EXPECT_EQ(baseline.before_text, "Hello world");
  EXPECT_EQ(baseline.target_pid, 42u);
  EXPECT_EQ(baseline.field_fingerprint, std::nullopt);
  ASSERT_TRUE(baseline.owned_span);
  EXPECT_EQ(baseline.owned_span->text, "brave new ");
}

TEST(LocatePreviousOutput, AnUnreadableFieldIsEmptyAndHasNoSpan) {
  ScriptedReader reader(std::nullopt);
  support::ManualClock clock;
  const auto baseline = locate_previous_output(reader, clock, std::nullopt, std::nullopt, "brave new");
  EXPECT_EQ(reader.calls.at(0).pid, std::nullopt);
  EXPECT_EQ(baseline.field_text, "");
  EXPECT_EQ(baseline.owned_span, std::nullopt);
}

TEST(LocatePreviousOutput, TheBaselineWaitsWhileTheTypingIsStillArriving) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> reads;
    std::optional<std::string> before;
    std::string field;
    std::size_t read_count;
  };
  const std::size_t bounded = 1 + kBaselineSettleLimit / kBaselineRereadStep;
  const Case cases[] = {
      {"arrives after two more reads",
       {"Notes: Meet", "Notes: Meet at no", "Notes: Meet at noon."},
       "Notes: ",
       "Notes: Meet at noon.",
       3},
      {"into an empty field", {"Meet", "Meet at noon."}, std::nullopt, "Meet at noon.", 2},
      {"inserted before other text", {"Meet at world", "Meet at noon. world"}, "world", "Meet at noon. world", 2},
      {"never completes: the last read after the bound", {"Notes: Meet at"}, "Notes: ", "Notes: Meet at", bounded},
      {"there at once", {"Notes: Meet at noon."}, "Notes: ", "Notes: Meet at noon.", 1},
      {"other text: no wait", {"Notes: something else"}, "Notes: ", "Notes: something else", 1},
      {"unreadable: no wait", {std::nullopt}, "Notes: ", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader(c.reads);
    support::ManualClock clock;
    const EditWatchBaseline baseline = locate_on_the_clock(reader, clock, c.before, "Meet at noon.");
    EXPECT_EQ(baseline.field_text, c.field);
    EXPECT_EQ(reader.calls.size(), c.read_count);
  }
}

}  // namespace
}  // namespace hesk::vocabulary
