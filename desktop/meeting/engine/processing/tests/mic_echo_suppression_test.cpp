// Removing microphone echo: the similarity of two texts, the time window and tie-breaks of the
// best match, the three drop rules with and without an activity map, the video mode, and the
// activity file's damage cases.
#include "desktop/meeting/engine/processing/mic_echo_suppression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/audio_artifact.h"
#include "support/fs/atomic_write.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

using support::log::Level;

// The first field names the track, and it is what the suppression goes by. The speaker id and
// label are the same in each segment built here, so they cannot affect a result.
MeetingTranscriptSegment mic(std::uint64_t start, std::uint64_t end, std::string text) {
  return {"mic", "you", "You", start, end, std::move(text)};
}
MeetingTranscriptSegment sys(std::uint64_t start, std::uint64_t end, std::string text) {
  return {"system", "speaker_1", "Speaker 1", start, end, std::move(text)};
}
// Both levels are fixed, so the cases below differ only in a row's source and its times.
SourceActivitySegment row(std::string source, std::uint64_t start, std::uint64_t end) {
  return {std::move(source), start, end, 0.1f, 0.2f};
}

std::vector<std::string> texts(const std::vector<MeetingTranscriptSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.text);
  return out;
}

constexpr const char* kSuppressed = "[meeting_engine] suppressed likely mic echo segments";

class EchoSuppression : public ::testing::Test {
 protected:
  // Goes through the real encoder, so the map is read back in the format the product writes.
  // Damaged files use the raw writer instead.
  std::filesystem::path write_activity(const std::vector<SourceActivitySegment>& rows) {
    MeetingAudioArtifact artifact;
    artifact.mic_wav = "mic.wav";
    artifact.system_wav = "system.wav";
    artifact.source_activity_segments = rows;
    return write_raw(encode_audio_artifact(artifact));
  }
  // The name is the same each time, so within a test each case replaces the map of the case before
  // it.
  std::filesystem::path write_raw(const std::string& text) {
    std::filesystem::path path = dir_.path() / "meeting.source-activity.json";
    EXPECT_TRUE(support::write_file_atomic(path, text).has_value());
    return path;
  }

  core::testing::TempFolder dir_;
  support::log::testing::ScopedRecordingLogger logs_;
};

// Equal word lists score 1.0, and a list of three or more words found inside the other scores
// 0.92. Otherwise the score is twice the shared distinct words over the sum of both distinct
// counts. "ship it" against "ship it now" is too short for containment and gives 2*2/(2+3) = 0.8.
// "the cat sat" is found inside "bathe cat sat" because the joined text is searched without regard
// to word borders.
TEST(EchoSimilarity, WordListsCompareByEqualityContainmentThenDice) {
  struct Case {
    const char* name;
    std::string mic;
    std::string system;
    float similarity;
  };
  const Case cases[] = {
      {"same words after lower-casing and punctuation", "Hello, World!", "hello world", 1.0f},
      {"shorter inside longer", "we should ship it", "I think we should ship it today", 0.92f},
      {"longer around shorter", "I think we should ship it today", "we should ship it", 0.92f},
      {"two words never contain", "ship it", "ship it now", 0.8f},
      {"containment is a plain substring", "the cat sat", "bathe cat sat", 0.92f},
      {"ascii apostrophe keeps one word", "don't stop now", "don't stop now", 1.0f},
      // don't, stop against don, t, stop: one shared word of 2 + 3 distinct.
      {"typographic apostrophe splits", "don't stop", "don\u2019t stop", 0.4f},
      {"repeats count once in the sets", "go go go team", "go team win", 2.0f * 2 / (2 + 3)},
      {"nothing shared", "alpha beta", "gamma delta", 0.0f},
      {"empty microphone text", "  ...  ", "hello", 0.0f},
      {"empty system text", "hello", "", 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(mic_echo_text_similarity(c.mic, c.system), c.similarity) << c.name;
  }
}

// A system segment qualifies when the starts lie at most 5500 ms apart or the silence between the
// two spans is at most 2500 ms. Either one is enough: with the microphone at 0-10000 and the
// system at 12500, the starts are 12500 apart but the gap is 2500, so it counts. The limits are
// tested at the last value allowed and the first one refused.
TEST(EchoMatch, CandidatesLieWithinTheStartDistanceOrTheGap) {
  struct Case {
    const char* name;
    MeetingTranscriptSegment mic;
    MeetingTranscriptSegment system;
    bool candidate;
  };
  // The texts are the same in each row, so time alone decides.
  const Case cases[] = {
      {"start distance 5500", mic(0, 1000, "hello world"), sys(5500, 6000, "hello world"), true},
      {"start distance 5501, gap 4501", mic(0, 1000, "hello world"), sys(5501, 6000, "hello world"), false},
      {"gap 2500 after", mic(0, 10000, "hello world"), sys(12500, 13000, "hello world"), true},
      {"gap 2501 after", mic(0, 10000, "hello world"), sys(12501, 13000, "hello world"), false},
      {"gap 2500 before", mic(20000, 30000, "hello world"), sys(10000, 17500, "hello world"), true},
      {"gap 2501 before", mic(20000, 30000, "hello world"), sys(10000, 17499, "hello world"), false},
      {"start 5501 after, gap 2501", mic(0, 3000, "hello world"), sys(5501, 6000, "hello world"), false},
      {"overlapping has gap 0", mic(0, 20000, "hello world"), sys(15000, 16000, "hello world"), true},
  };
  for (const Case& c : cases) {
    // The microphone segment is in the list too and would match itself perfectly. The rows that
    // expect no candidate also show that it is passed over.
    const std::vector<MeetingTranscriptSegment> segments{c.mic, c.system};
    MicEchoMatch match = best_system_echo_match(c.mic, segments);
    EXPECT_EQ(match.system_index.has_value(), c.candidate) << c.name;
  }
}

// Similarity comes first: 1.0 at four seconds' distance beats 0.8 at none. Among equal texts the
// nearer one wins, here a start 500 ms away over one 4000 ms away. In the tie both gaps are 500
// ms, and the position in the list settles it.
TEST(EchoMatch, HigherSimilarityThenNearerThenEarlierWins) {
  struct Case {
    const char* name;
    std::vector<MeetingTranscriptSegment> segments;  // the microphone segment first
    // An index into the whole list, in which the microphone segment is 0, so the system segments
    // are 1 and 2. Empty means no match.
    std::optional<std::size_t> winner;
  };
  const Case cases[] = {
      {"higher similarity although farther",
       {mic(10000, 11000, "ship it now"), sys(10000, 11000, "ship it"), sys(14000, 15000, "ship it now")},
       2},
      {"equal similarity, nearer wins",
       {mic(10000, 11000, "hello world"), sys(14000, 15000, "hello world"), sys(10500, 11500, "hello world")},
       2},
      {"full tie keeps the earlier",
       {mic(10000, 11000, "hello world"), sys(9000, 9500, "hello world"), sys(11500, 12000, "hello world")},
       1},
      {"zero similarity is no match", {mic(10000, 11000, "hello world"), sys(10000, 11000, "goodbye moon")}, {}},
  };
  for (const Case& c : cases) {
    MicEchoMatch match = best_system_echo_match(c.segments[0], c.segments);
    EXPECT_EQ(match.system_index, c.winner) << c.name;
  }
}

TEST_F(EchoSuppression, OneTrackAloneComesBackUnchangedWithoutReadingTheFile) {
  // Reading this path would log a warning, as the broken-file test shows, so the empty log at the
  // end proves that the file was not opened.
  const std::filesystem::path missing = dir_.path() / "absent.json";
  // The first input has no system segment and the second no microphone one; a segment from another
  // source does not stand in for either.
  const std::vector<std::vector<MeetingTranscriptSegment>> inputs = {
      {mic(0, 1000, "hello world"), mic(500, 1500, "hello world")},
      {sys(0, 1000, "hello world"), {"meeting", "x", "X", 0, 1000, "hello world"}},
  };
  for (const auto& input : inputs) {
    EXPECT_EQ(suppress_mic_echo_segments(input, missing), input);
  }
  EXPECT_TRUE(logs_.sink().events().empty());
}

// Rule A takes strong matches, from 0.82. It acts on text alone when there is no map or the map
// does not cover the segment; with coverage it wants a system share of at least 0.2 and a local
// share of at most 0.6. Rule B takes weaker matches, from 0.62, and always needs the map: at least
// 0.45 system and at most 0.35 local.
TEST_F(EchoSuppression, RulesDropEchoesAccordingToTheMap) {
  // Shares are parts of the microphone segment's own length, usually 2000 ms. A system row of 400
  // ms gives 0.2 and passes rule A, while 399 ms gives 0.1995 and does not. For rule B a local row
  // of 700 ms gives 0.35 and passes, and 701 ms fails. Overlap rows count towards the system share
  // and not the local one: 900 ms of overlap beside 700 ms of local microphone is still dropped.
  struct Case {
    const char* name;
    // A segment whose start equals its end gets no share, even where a system row spans it. Rule A
    // then falls back to the text and drops it, while rule B has nothing to go on and keeps it.
    MeetingTranscriptSegment mic_segment;
    std::string system_text;
    // Rows need not be sorted or disjoint. A long row that starts early must still be found when a
    // shorter one begins after it, so a lookup that stopped at the nearest earlier row would break
    // the case with the row from 0 to 20000.
    std::optional<std::vector<SourceActivitySegment>> map;  // none: no file at all
    bool dropped;
  };
  // The system segment lies at 10000-12000; the microphone one usually too.
  const Case cases[] = {
      {"A: equal words, no map", mic(10000, 12000, "Hello, World!"), "hello world", std::nullopt, true},
      {"A: 0.92, no map", mic(10000, 12000, "we should ship it"), "I think we should ship it today", std::nullopt,
       true},
      {"A needs 0.82: 0.8 stays", mic(10000, 12000, "ship it"), "ship it now", std::nullopt, false},
      {"A: map without coverage of the segment", mic(10000, 12000, "hello world"), "hello world",
       std::vector{row("local_mic", 0, 5000)}, true},
      {"A: system share 0.2, local 0.6", mic(10000, 12000, "hello world"), "hello world",
       std::vector{row("system_audio", 10000, 10400), row("local_mic", 10400, 11600)}, true},
      {"A: local share above 0.6 stays", mic(10000, 12000, "hello world"), "hello world",
       std::vector{row("overlap", 10000, 10400), row("local_mic", 10400, 11700)}, false},
      {"A: system share below 0.2 stays", mic(10000, 12000, "hello world"), "hello world",
       std::vector{row("system_audio", 10000, 10399), row("silence", 10399, 12000)}, false},
      {"B: 0.8 without a map stays", mic(10000, 12000, "we ship it today now"), "we ship it today later", std::nullopt,
       false},
      // {we, ship, it, today, now} against {we, ship, it, today, later}: 2*4/10 = 0.8.
      {"B: 0.8 over half system audio", mic(10000, 12000, "we ship it today now"), "we ship it today later",
       std::vector{row("system_audio", 10000, 11000), row("silence", 11000, 12000)}, true},
      {"B: system share 0.45, local 0.35", mic(10000, 12000, "we ship it today now"), "we ship it today later",
       std::vector{row("overlap", 10000, 10900), row("local_mic", 10900, 11600)}, true},
      {"B: a long earlier row still covers the segment", mic(10000, 12000, "we ship it today now"),
       "we ship it today later", std::vector{row("system_audio", 0, 20000), row("local_mic", 1000, 1500)}, true},
      {"B: rows out of order, overlapping", mic(10000, 12000, "we ship it today now"), "we ship it today later",
       std::vector{row("local_mic", 11000, 11500), row("system_audio", 9000, 11000), row("overlap", 10500, 12000)},
       true},
      {"B: local share above 0.35 stays", mic(10000, 12000, "we ship it today now"), "we ship it today later",
       std::vector{row("system_audio", 10000, 11000), row("local_mic", 11000, 11701)}, false},
      {"B needs 0.62: 0.6 stays", mic(10000, 12000, "one two three four five"), "one two three six seven",
       std::vector{row("system_audio", 10000, 12000)}, false},
      {"1 ms segment: strong match without coverage goes", mic(11000, 11000, "hello world"), "hello world",
       std::vector{row("system_audio", 10000, 12000)}, true},
      {"1 ms segment: weaker match has no share", mic(11000, 11000, "we ship it today now"), "we ship it today later",
       std::vector{row("system_audio", 10000, 12000)}, false},
  };
  for (const Case& c : cases) {
    std::optional<std::filesystem::path> path;
    // Without a map the path itself stays empty, which is not the same as a path to a file that is
    // absent.
    if (c.map) path = write_activity(*c.map);
    std::vector<MeetingTranscriptSegment> input{sys(10000, 12000, c.system_text), c.mic_segment};
    auto kept = suppress_mic_echo_segments(input, path);
    // The system segment must survive in each case, since only microphone segments are ever
    // candidates for removal here.
    std::vector<MeetingTranscriptSegment> expected{input[0]};
    if (!c.dropped) expected.push_back(input[1]);
    EXPECT_EQ(kept, expected) << c.name;
  }
}

// Rule C needs no matching text. It applies once the whole meeting looks like played-back audio:
// at least a minute of system audio, the microphone active for no more than 4 percent, and at
// least a quarter of the microphone segments matched. It then drops microphone segments lying
// under system audio or silence.
TEST_F(EchoSuppression, SystemDominatedMeetingDropsUnmatchedSegmentsUnderSilenceOrSystemAudio) {
  // Ten minutes of system audio, ten seconds of the microphone; one microphone segment in four
  // matches at 0.62 or more.
  std::vector<SourceActivitySegment> map{row("system_audio", 0, 600'000), row("local_mic", 600'000, 610'000),
                                         row("silence", 700'000, 720'000)};
  // One of the four microphone segments has a counterpart, which is exactly the quarter the mode
  // requires.
  const std::vector<MeetingTranscriptSegment> input{
      sys(1000, 3000, "hello everyone and welcome"),
      mic(1500, 3500, "hello everyone and welcome"),        // rule A
      mic(100'000, 102'000, "completely different words"),  // under system audio: rule C
      mic(700'000, 705'000, "nothing like it"),             // under silence: rule C
      mic(600'000, 605'000, "my own voice"),                // under the microphone: kept
  };
  auto kept = suppress_mic_echo_segments(input, write_activity(map));
  // The greeting appears once because the system copy stays and the microphone copy goes.
  EXPECT_EQ(texts(kept), (std::vector<std::string>{"hello everyone and welcome", "my own voice"}));
  ASSERT_EQ(logs_.sink().count(Level::Info, kSuppressed), 1u);
  // The events are held in a local because the reference to the fields below points into them.
  const auto events = logs_.sink().events();
  const auto& fields = events.back().fields;
  auto field = [&](std::string_view key) {
    for (const auto& f : fields)
      if (f.key == key) return f.value;
    // A missing key yields a visible marker, so the comparison fails with a readable message.
    return std::string("<missing>");
  };
  // Three dropped are one by rule A and two by rule C. Only the first counts as a duplicate, so
  // the logged numbers show the 1 in 4 that switched the mode on.
  EXPECT_EQ(field("dropped"), "3");
  EXPECT_EQ(field("mic_count"), "4");
  EXPECT_EQ(field("duplicate_count"), "1");
  EXPECT_EQ(field("system_dominant_video_mode"), "true");

  struct Variant {
    const char* name;
    std::vector<SourceActivitySegment> map;
  };
  // Each breaks one condition of the mode: the two unmatched segments under system audio and
  // silence then stay.
  const Variant variants[] = {
      {"under a minute of system audio", {row("system_audio", 0, 59'999), row("silence", 700'000, 720'000)}},
      {"microphone above 4 percent",
       {row("system_audio", 0, 600'000), row("local_mic", 600'000, 626'000), row("silence", 700'000, 720'000)}},
  };
  // The greeting is still removed in both variants, because rule A does not depend on the mode.
  // Only the two segments without a counterpart come back.
  for (const Variant& v : variants) {
    auto result = suppress_mic_echo_segments(input, write_activity(v.map));
    EXPECT_EQ(texts(result), (std::vector<std::string>{"hello everyone and welcome", "completely different words",
                                                       "nothing like it", "my own voice"}))
        << v.name;
  }
  // Fewer than a quarter matched: with one more unmatched segment the ratio is 1/5.
  auto more = input;
  more.push_back(mic(200'000, 201'000, "still different"));
  // Six segments go in and only the greeting's microphone copy leaves, so five remain. The added
  // segment lies under system audio and would have gone too had the mode stayed on.
  EXPECT_EQ(suppress_mic_echo_segments(more, write_activity(map)).size(), 5u);
}

// A damaged map must never stop the suppression. It costs only the evidence the map would have
// added, so a match that needs rule B stays in the transcript.
TEST_F(EchoSuppression, BrokenActivityFilesFallBackToTextAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: the path names no file
    // Null means the file was good enough to use and no warning is expected.
    const char* warning;
    bool map_used;
  };
  // Covers 10000-11000 of a segment at 10000-12000, a system share of 0.5 with no local share,
  // which is enough for rule B. The last case puts these rows beside a version of the wrong type
  // to show that the rows are read even when the record as a whole does not decode.
  const std::string rows =
      R"([{"source":"system_audio","start_ms":10000,"end_ms":11000,"mic_rms":0.1,"system_rms":0.2}])";
  const Case cases[] = {
      {"unreadable", std::nullopt, "[meeting_engine] failed to read source activity json for echo suppression", false},
      {"not JSON", "{not json", "[meeting_engine] failed to parse source activity json for echo suppression", false},
      {"no readable rows", R"({"schema_version":1,"source_activity_segments":[{"source":"x"}]})",
       "[meeting_engine] source activity json did not include readable segments", false},
      {"rows not a list", R"({"source_activity_segments":{}})",
       "[meeting_engine] source activity json did not include readable segments", false},
      {"broken record, readable rows", R"({"schema_version":"one","source_activity_segments":)" + rows + "}", nullptr,
       true},
  };
  for (const Case& c : cases) {
    // The recorder is shared by the cases, so it is emptied to make the count of one belong to the
    // current file.
    logs_.sink().clear();
    // The default names a file that does not exist. A path that was given but cannot be read is
    // worth a warning, unlike no path at all.
    std::filesystem::path path = dir_.path() / "missing.json";
    if (c.file) path = write_raw(*c.file);
    // 0.8: stays on text alone, goes by rule B when the half-system map is read.
    std::vector<MeetingTranscriptSegment> input{sys(10000, 12000, "we ship it today later"),
                                                mic(10000, 12000, "we ship it today now")};
    auto kept = suppress_mic_echo_segments(input, path);
    // One segment left means rule B used the map and removed the echo; two mean the text alone was
    // too weak at 0.8.
    EXPECT_EQ(kept.size(), c.map_used ? 1u : 2u) << c.name;
    if (c.warning) {
      EXPECT_EQ(logs_.sink().count(Level::Warn, c.warning), 1u) << c.name;
    } else {
      EXPECT_EQ(logs_.sink().count(Level::Warn, "source activity"), 0u) << c.name;
    }
  }
}

// The guest segment has the same words at nearly the same time and still stays, because it belongs
// to neither track. The echo is found although its system counterpart comes after it in the list.
// The last microphone segment is almost a minute away from it, so it has no candidate.
TEST_F(EchoSuppression, OtherSegmentsPassAndOrderIsKept) {
  const std::vector<MeetingTranscriptSegment> input{
      {"meeting", "speaker_9", "Guest", 0, 500, "hello world"},
      mic(0, 1000, "hello world"),
      sys(200, 1200, "hello world"),
      mic(60'000, 61'000, "my own words"),
  };
  auto kept = suppress_mic_echo_segments(input, std::nullopt);
  EXPECT_EQ(kept, (std::vector<MeetingTranscriptSegment>{input[0], input[2], input[3]}));
  ASSERT_EQ(logs_.sink().count(Level::Info, kSuppressed), 1u);
  bool none_path = false;
  const auto events = logs_.sink().events();
  // With no path given, the log field reads "none" and is not left out.
  for (const auto& f : events.back().fields)
    if (f.key == "source_activity_path") none_path = f.value == "none";
  EXPECT_TRUE(none_path);
}

}  // namespace
}  // namespace hesk::meeting
