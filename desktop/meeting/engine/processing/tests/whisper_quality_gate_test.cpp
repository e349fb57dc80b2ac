/*
 * Feeds small hand-built JSON files through the quality gate and checks which segments come out,
 * with which times. A test writes the transcription, then calls the gate with the path, a time
 * limit and a config. One form of the gate returns the kept segments or nothing, the other adds
 * counts of what was accepted and rejected. The comparison of two texts and the removal of
 * repeated runs are also tested directly, without a file.
 */
#include "desktop/meeting/engine/processing/whisper_quality_gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/paths/testing/temp_folder.h"
#include "support/fs/atomic_write.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

// One segment of the tool's JSON with offsets and the given token probabilities.
std::string segment_json(const std::string& text, std::uint64_t from, std::uint64_t to, const std::string& tokens) {
  // The text is inserted without escaping, so a caller has to write JSON escapes itself, and an
  // empty tokens string gives an empty list.
  return R"({"offsets":{"from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) + R"(},"text":")" + text +
         R"(","tokens":[)" + tokens + "]}";
}

class WhisperQualityGate : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so a returned path stands for the latest body only, and
  // the gate must run before the next write.
  std::filesystem::path write_json(const std::string& body) {
    std::filesystem::path path = dir_.path() / "meeting.whisper.json";
    EXPECT_TRUE(support::write_file_atomic(path, body).has_value());
    return path;
  }
  std::filesystem::path write_segments(const std::string& segments) {
    return write_json(R"({"transcription":[)" + segments + "]}");
  }

  core::testing::TempFolder dir_;
  MeetingWhisperConfig config_;
};

TEST_F(WhisperQualityGate, ShortSegmentsNeedConfidentTokens) {
  struct Case {
    const char* name;
    std::string tokens;
    bool kept;
  };
  // The mean must reach a limit above 0.65 and no higher than 0.7. Markers such as "[_BEG_]",
  // blank tokens and those without a probability are left out, and with no token left the segment
  // is kept. "[_TT_150]" does count: 0.1 and 0.9 give 0.5, too low. A probability of 1.5 is
  // ignored, while -0.0 counts as zero and pulls 0.9 down to 0.45.
  const Case cases[] = {
      {"mean 0.65", R"({"text":"ok","p":0.6},{"text":"ay","p":0.7})", false},
      {"mean 0.7", R"({"text":"ok","p":0.7},{"text":"ay","p":0.7})", true},
      {"no counted token", R"({"text":"[_BEG_]","p":0.1},{"text":" ","p":0.1},{"text":"okay"})", true},
      {"special tokens left out", R"({"text":"[_BEG_]","p":0.0},{"text":"okay","p":0.9},{"text":"[_EOT_]","p":0.0})",
       true},
      {"timestamp-like token counts", R"({"text":"[_TT_150]","p":0.1},{"text":"okay","p":0.9})", false},
      {"out-of-range p ignored", R"({"text":"okay","p":1.5},{"text":"okay","p":0.9})", true},
      {"negative zero counts as zero", R"({"text":"okay","p":-0.0},{"text":"okay","p":0.9})", false},
  };
  for (const Case& c : cases) {
    auto segments = apply_whisper_quality_gate(write_segments(segment_json("okay", 0, 900, c.tokens)), 10000, config_);
    ASSERT_TRUE(segments.has_value()) << c.name;
    EXPECT_EQ(segments->size(), c.kept ? 1U : 0U) << c.name;
  }
}

TEST_F(WhisperQualityGate, ConfidenceGateOnlyWhenConfigured) {
  // Eight words make this no short segment, so its poor 0.2 does no harm until a minimum is
  // configured.
  std::filesystem::path path =
      write_segments(segment_json("this is a longer sentence with enough words", 0, 900, R"({"text":"this","p":0.2})"));
  EXPECT_EQ(apply_whisper_quality_gate(path, 10000, config_)->size(), 1U);
  config_.min_segment_confidence = 0.75;
  EXPECT_TRUE(apply_whisper_quality_gate(path, 10000, config_)->empty());
}

TEST_F(WhisperQualityGate, FourRepeatsAreAllDroppedTwoAreKept) {
  // The probability of 0.9 and the six words keep the confidence check out of it, so repetition is
  // the only ground for dropping these.
  const std::string repeated = segment_json("thank you so much for watching", 0, 1000, R"({"text":"x","p":0.9})");
  support::log::testing::ScopedRecordingLogger logs;
  WhisperGateReport four = run_whisper_quality_gate(
      write_segments(repeated + "," + repeated + "," + repeated + "," + repeated), 5000, config_);
  ASSERT_TRUE(four.segments.has_value());
  EXPECT_TRUE(four.segments->empty());
  // The same four segments appear in both numbers: repetition_rejected is a part of rejected, not
  // an addition to it. No first copy is spared.
  EXPECT_EQ(four.counts, (WhisperGateCounts{.accepted = 0, .rejected = 4, .repetition_rejected = 4}));
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info, "whisper quality gate filtered segments"));

  WhisperGateReport two = run_whisper_quality_gate(write_segments(repeated + "," + repeated), 5000, config_);
  EXPECT_EQ(two.segments->size(), 2U);
  EXPECT_EQ(two.counts, (WhisperGateCounts{.accepted = 2}));
}

TEST_F(WhisperQualityGate, OffsetsAreCutToTheLimit) {
  // With a limit of 5000, 1000 to 9000 becomes 1000 to 5000 and 7000 to 8000 shrinks to 5000 to
  // 5000. An end before its start is raised to the start, so 3000 to 2000 gives 3000 to 3000. The
  // segment without offsets is dropped, having no place in time.
  auto segments =
      apply_whisper_quality_gate(write_segments(segment_json("first part of the talk", 1000, 9000, "") + "," +
                                                segment_json("the backwards one here", 3000, 2000, "") + "," +
                                                segment_json("after the end entirely", 7000, 8000, "") + "," +
                                                R"({"text":"no offsets at all here"})"),
                                 5000, config_);
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(*segments, (std::vector<AsrSegment>{{"first part of the talk", 1000, 5000},
                                                {"the backwards one here", 3000, 3000},
                                                {"after the end entirely", 5000, 5000}}));
}

TEST_F(WhisperQualityGate, MissingOrBrokenJsonGivesNothing) {
  support::log::testing::ScopedRecordingLogger logs;
  EXPECT_FALSE(apply_whisper_quality_gate(dir_.path() / "absent.json", 1000, config_).has_value());
  // An absent file is passed over without a warning, and one of the wrong shape is reported. This
  // check has to come before the broken file is read, as the sink keeps its lines.
  EXPECT_FALSE(logs.sink().contains(support::log::Level::Warn, "whisper JSON"));
  EXPECT_FALSE(apply_whisper_quality_gate(write_json("{\"transcription\": 3}"), 1000, config_).has_value());
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "whisper JSON missing or invalid"));
  // An empty list is a usable answer, not a missing one.
  EXPECT_EQ(apply_whisper_quality_gate(write_json(R"({"transcription":[]})"), 1000, config_),
            std::optional<std::vector<AsrSegment>>(std::vector<AsrSegment>{}));
}

TEST_F(WhisperQualityGate, DegenerateSegmentsAreDroppedAndLinesCleaned) {
  // The doubled backslash reaches the file as a JSON line feed, so the second segment has two
  // lines. Only its marker line is removed, and the times stay as they were.
  auto segments =
      apply_whisper_quality_gate(write_segments(segment_json("[BLANK_AUDIO]", 0, 100, "") + "," +
                                                segment_json("real words spoken here\\n[MUSIC]", 100, 200, "")),
                                 1000, config_);
  EXPECT_EQ(*segments, (std::vector<AsrSegment>{{"real words spoken here", 100, 200}}));
}

TEST(NearDuplicates, NeedFourWordsAndMostWordsShared) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool near;
  };
  // Texts of three words are never near, even when equal. Four shared words of five are too few,
  // but four are enough when they are all of the shorter text, although the longer one has six.
  const Case cases[] = {
      {"three words each", "thank you all", "thank you all", false},
      {"same four words", "see you next week", "see you next week", true},
      {"one word differs of five", "we ship it on monday", "we ship it on friday", false},
      {"subset of the larger", "see you next week", "okay see you next week then", true},
      {"unrelated", "the budget is final now", "let us talk about hiring", false},
  };
  for (const Case& c : cases) EXPECT_EQ(segments_are_near_duplicates(c.a, c.b), c.near) << c.name;
}

TEST(DropRepetitionRuns, RemovesRunsOfThreeOrMoreWhole) {
  AsrSegment a{"thank you so much for watching", 0, 1};
  AsrSegment other{"the budget meeting moves to friday", 1, 2};
  // Runs are counted between neighbours only: the first two copies stay because another segment
  // breaks the run, and the last three go without leaving one behind.
  EXPECT_EQ(drop_repetition_runs({a, a, other, a, a, a}), (std::vector<AsrSegment>{a, a, other}));
}

}  // namespace
}  // namespace hesk::meeting
