/*
 * Checks the live transcript path in order: cutting windows from a growing sample buffer, turning
 * a window's segments into new chunks, pairing those chunks with word timings, and storing the
 * records on disk. Sample positions count from the start of the meeting at 16 samples per
 * millisecond, while segment and word times count from the start of their window. Each window
 * therefore carries its start, to move times to meeting time, and its overlap, to tell repeated
 * text from new. The file tests work in a temporary folder and compare what is read back with what
 * was appended.
 */
#include "desktop/meeting/engine/capture/live_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/capture/live_transcript_files.h"
#include "desktop/meeting/engine/processing/tests/track_transcription_fixture.h"
#include "support/fs/atomic_write.h"

namespace hesk::meeting {
namespace {

// Samples in one second. The expected times rest on it: sample 480'000 is 30'000 ms.
constexpr std::uint64_t kSecond = 16000;

// Takes whole seconds, so the case tables stay readable. The default minimum of 2 s lies below the
// steps of the cases that leave it out, so there the step alone decides when a window is due.
LiveTranscriptSettings windows_of(std::uint64_t context_secs, std::uint64_t step_secs, std::uint64_t min_secs = 2) {
  LiveTranscriptSettings settings;
  settings.context_samples = context_secs * kSecond;
  settings.step_samples = step_secs * kSecond;
  settings.min_samples = min_secs * kSecond;
  return settings;
}

// Feeds the buffer second by second (sample values count the absolute index, modulo 30011) and
// gives every window cut on the way.
struct Cut {
  std::uint64_t at_secs;  // audio received when it was cut
  std::uint64_t start_ms;
  std::uint64_t length_secs;
  std::uint64_t overlap_ms;
  std::int16_t first_sample;
};
std::vector<Cut> feed(LiveSourceBuffer& buffer, const LiveTranscriptSettings& settings, std::uint64_t secs) {
  std::vector<Cut> cuts;
  std::uint64_t received = 0;
  for (std::uint64_t s = 0; s < secs; ++s) {
    // The modulus keeps values inside int16 and does not divide evenly into whole seconds, so
    // windows starting at different seconds begin with different values: second 10 gives 160'000 %
    // 30011 = 9'945, second 30 gives 29'835.
    for (std::uint64_t i = 0; i < kSecond; ++i) buffer.samples.push_back(static_cast<std::int16_t>(received++ % 30011));
    // Drains the buffer after each second, so at_secs is the first whole second at which a window
    // was possible. The loop ends only because each cut moves the next due point forward.
    while (auto window = cut_live_window(buffer, settings)) {
      cuts.push_back(
          {s + 1, window->start_ms, window->samples.size() / kSecond, window->overlap_ms, window->samples.front()});
    }
  }
  return cuts;
}

TEST(LiveWindow, CutsAsTheSettingsSay) {
  struct Case {
    const char* name;
    LiveTranscriptSettings settings;
    std::uint64_t feed_secs;
    std::vector<Cut> expected;
    std::uint64_t held_secs_after;  // what the buffer still holds
  };
  // With context 30 and step 10, the cut at 20 s covers 0 to 20 s, and its first 10 s were in the
  // window before, hence the overlap of 10'000 ms. At 40 s the context limits the window to 10 to
  // 40 s, with 20 s of it repeated. With context 10, step 3 and minimum 5, a window is due at 3 s
  // but is held until 5 s have arrived.
  const std::vector<Case> cases = {
      {"defaults: back to back 30 s windows",
       windows_of(30, 30),
       65,
       {{30, 0, 30, 0, 0}, {60, 30'000, 30, 0, static_cast<std::int16_t>(480'000 % 30011)}},
       35},
      {"context 30 s, step 10 s",
       windows_of(30, 10),
       40,
       {{10, 0, 10, 0, 0},
        {20, 0, 20, 10'000, 0},
        {30, 0, 30, 20'000, 0},
        {40, 10'000, 30, 20'000, static_cast<std::int16_t>(160'000 % 30011)}},
       30},
      {"nothing before the first step", windows_of(30, 10), 9, {}, 9},
      {"a minimum above what arrived holds the window back", windows_of(10, 3, 5), 4, {}, 4},
      {"the minimum is reached after the step", windows_of(10, 3, 5), 5, {{5, 0, 5, 0, 0}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveSourceBuffer buffer;
    std::vector<Cut> cuts = feed(buffer, c.settings, c.feed_secs);
    // Has to stop the test on a mismatch, since the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(cuts.size(), c.expected.size());
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cuts[i].at_secs, c.expected[i].at_secs);
      EXPECT_EQ(cuts[i].start_ms, c.expected[i].start_ms);
      EXPECT_EQ(cuts[i].length_secs, c.expected[i].length_secs);
      EXPECT_EQ(cuts[i].overlap_ms, c.expected[i].overlap_ms);
      EXPECT_EQ(cuts[i].first_sample, c.expected[i].first_sample);
    }
    // A cut keeps one context of audio for the next window. In the first case that is the 30 s up
    // to the cut at 60 s, plus the 5 s fed afterwards, which makes 35.
    EXPECT_EQ(buffer.samples.size(), c.held_secs_after * kSecond);
  }
}

TEST(LiveWindow, AWindowIsConsumedWhenCut) {
  LiveSourceBuffer buffer;
  buffer.samples.assign(30 * kSecond, 1);
  ASSERT_TRUE(cut_live_window(buffer, windows_of(30, 30)).has_value());
  // Both marks are absolute sample positions: the window covered the audio up to 30 s, and the
  // next one is due a full step later, at 60 s.
  EXPECT_EQ(buffer.covered_end, 30 * kSecond);
  EXPECT_EQ(buffer.next_due, 60 * kSecond);
  // The same audio never gives a second window, whatever became of the first.
  EXPECT_FALSE(cut_live_window(buffer, windows_of(30, 30)).has_value());
}

// With context, step and minimum all zero, a cut could yield an empty window or leave the buffer
// as it was. Five samples must still give one window and a trimmed buffer.
TEST(LiveWindow, ZeroSettingsStillMakeProgress) {
  LiveSourceBuffer buffer;
  buffer.samples.assign(5, 1);
  auto window = cut_live_window(buffer, windows_of(0, 0, 0));
  ASSERT_TRUE(window.has_value());
  // A context of zero still reaches back one sample.
  EXPECT_EQ(window->samples.size(), 1u);
  // The base is the absolute position of the first sample still held: 5 received minus 1 kept is
  // 4.
  EXPECT_EQ(buffer.base, 4u);
}

// The start is padded to ten digits, so names of one source sort by time. A longer number is
// written in full, as the eleven digits of the last case show.
TEST(LiveWindow, StemNamesSourceAndStart) {
  EXPECT_EQ(live_window_stem(MeetingSource::mic, 0), "live-mic-0000000000");
  EXPECT_EQ(live_window_stem(MeetingSource::system, 30'000), "live-system-0000030000");
  EXPECT_EQ(live_window_stem(MeetingSource::mic, 12'345'678'901), "live-mic-12345678901");
}

// A one second segment that carries the mic's labels whatever window it is used with. The overlap
// test expects system labels for it, so these must come from the source passed to new_live_chunks,
// not from the segment.
MeetingTranscriptSegment segment(std::uint64_t start_ms, std::string text) {
  return {"mic", "you", "You", start_ms, start_ms + 1000, std::move(text)};
}

// The first 20'000 ms of this window were already transcribed, but a segment may start slightly
// before that edge and still be new: 19'500 is kept, 19'400 is dropped. Text is trimmed, and the
// blank segment at 26'000 yields no chunk.
TEST(LiveWindow, OverlapKeepsOnlyNewText) {
  const LiveWindow window{{}, 10'000, 20'000};
  const std::vector<MeetingTranscriptSegment> segments = {segment(19'400, "already said"),
                                                          segment(19'500, "at the edge"), segment(19'600, "just new"),
                                                          segment(25'000, "  later  "), segment(26'000, "   ")};
  std::vector<MeetingLiveTranscriptChunk> chunks = new_live_chunks(segments, window, MeetingSource::system, 7);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, "at the edge");
  // 10'000 + 19'500 would be 29'500, inside the part already covered, so the time is raised to the
  // end of the overlap at 30'000. The segment at 19'600 ends up at the same time for the same
  // reason.
  EXPECT_EQ(chunks[0].timestamp_ms, 30'000u);
  EXPECT_EQ(chunks[1].text, "just new");
  EXPECT_EQ(chunks[1].timestamp_ms, 30'000u);
  EXPECT_EQ(chunks[2].text, "later");
  // Past the overlap the time is just the window start plus the segment start: 10'000 + 25'000.
  EXPECT_EQ(chunks[2].timestamp_ms, 35'000u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Numbers run on from the given first index over the kept chunks only, so the two dropped
    // segments leave no gap.
    EXPECT_EQ(chunks[i].chunk_index, 7 + i);
    EXPECT_EQ(chunks[i].source, "system");
    EXPECT_EQ(chunks[i].speaker_id, "speaker_1");
    EXPECT_EQ(chunks[i].speaker_name, "Speaker 1");
    EXPECT_TRUE(chunks[i].is_final);
  }
}

// With an overlap of zero, a segment starting at 0 is kept too, and its meeting time is the window
// start itself.
TEST(LiveWindow, WithoutOverlapEveryTextIsNew) {
  const LiveWindow window{{}, 30'000, 0};
  auto chunks = new_live_chunks({segment(0, "hello"), segment(4000, "again")}, window, MeetingSource::mic, 0);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].timestamp_ms, 30'000u);
  EXPECT_EQ(chunks[0].source, "mic");
  EXPECT_EQ(chunks[0].speaker_id, "you");
  EXPECT_EQ(chunks[1].timestamp_ms, 34'000u);
}

// Builds a segment in window time with a single 100 ms word at its start. The probability
// identifies which entry was picked.
core::WjSegmentWords entry(std::uint64_t start_ms, std::uint64_t end_ms, float prob) {
  return {{{start_ms, start_ms + 100, prob}}, start_ms, end_ms};
}

// The chunk starts at 31'000 and the window at 30'000, so entries are compared with 1'000 in
// window time. A start up to 400 ms away matches; with no match the record has no words and ends
// where it starts.
TEST(LiveWords, NearestWhisperSegmentGivesTheWords) {
  MeetingLiveTranscriptChunk chunk{3, "mic", "you", "You", 31'000, "hi", true};
  struct Case {
    const char* name;
    std::vector<core::WjSegmentWords> entries;
    std::size_t words;
    float first_prob;
    std::uint64_t end_ms;
  };
  // In the tie, 800 and 1'200 are both 200 ms away and the first one stays; 1'100 beats 700 by 100
  // ms against 300. An end of 3'000 becomes 33'000, while an end of 900 would become 30'900,
  // before the chunk's start, so 31'000 is used instead.
  const std::vector<Case> cases = {
      {"none", {}, 0, 0, 31'000},
      {"401 ms away", {entry(1'401, 3'000, 0.5f)}, 0, 0, 31'000},
      {"400 ms away", {entry(600, 3'000, 0.5f)}, 1, 0.5f, 33'000},
      {"a tie keeps the earlier", {entry(800, 2'000, 0.1f), entry(1'200, 4'000, 0.9f)}, 1, 0.1f, 32'000},
      {"a nearer later one wins", {entry(700, 2'000, 0.1f), entry(1'100, 4'000, 0.9f)}, 1, 0.9f, 34'000},
      {"an end before the start keeps the start", {entry(1'000, 900, 0.4f)}, 1, 0.4f, 31'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedLiveSegment record = persisted_live_segment(chunk, c.entries, 30'000);
    EXPECT_EQ(record.chunk_index, 3u);
    EXPECT_EQ(record.start_ms, 31'000u);
    EXPECT_EQ(record.end_ms, c.end_ms);
    ASSERT_EQ(record.words.size(), c.words);
    if (c.words > 0) {
      EXPECT_EQ(record.words[0].prob, c.first_prob);
      // Word times move from window time to meeting time.
      EXPECT_GE(record.words[0].start_ms, 30'000u);
      EXPECT_EQ(record.words[0].end_ms, record.words[0].start_ms + 100);
    }
  }
}

// Derives the times from the index, so records with different indexes differ in more than their
// text and a swapped order shows in the comparison.
PersistedLiveSegment record(std::uint64_t index, std::string text) {
  return {index,           "mic",
          "you",           "You",
          index * 1000,    index * 1000 + 500,
          std::move(text), {{index * 1000, index * 1000 + 200, 0.5f}}};
}

TEST(LiveFiles, RecordsAreAppendedAsCompleteLines) {
  core::testing::TempFolder dir;
  const std::vector<PersistedLiveSegment> first = {record(0, "hello"), record(1, "there")};
  ASSERT_TRUE(append_live_records(dir.path(), first).has_value());
  const std::vector<PersistedLiveSegment> second = {record(2, "again")};
  ASSERT_TRUE(append_live_records(dir.path(), second).has_value());
  const std::string text = testing::read_file(dir.path() / kLiveTranscriptFile);
  // The encoded line brings its own line break, so plain concatenation is the exact file content,
  // and the second append must add to the file instead of replacing it.
  EXPECT_EQ(text, encode_live_line(first[0]) + encode_live_line(first[1]) + encode_live_line(second[0]));
  EXPECT_EQ(read_live_transcript_lines(text), (std::vector<PersistedLiveSegment>{first[0], first[1], second[0]}));
}

TEST(LiveFiles, ALineCutShortCannotSwallowTheNextRecord) {
  core::testing::TempFolder dir;
  // A complete record followed by half of one with no line break, as a write broken off midway
  // would leave it.
  const std::string cut = encode_live_line(record(0, "whole")) + R"({"chunk_index":1,"source":"mi)";
  ASSERT_TRUE(support::write_file_atomic(dir.path() / kLiveTranscriptFile, cut).has_value());
  const std::vector<PersistedLiveSegment> next = {record(2, "after the crash")};
  ASSERT_TRUE(append_live_records(dir.path(), next).has_value());
  // The append has to start on a new line, or its record would be glued to the half one and both
  // would be unreadable. The reader then skips the broken line and goes on.
  EXPECT_EQ(read_live_transcript_lines(testing::read_file(dir.path() / kLiveTranscriptFile)),
            (std::vector<PersistedLiveSegment>{record(0, "whole"), next[0]}));
}

// Only the prefix is compared, because the rest of the text comes from the system.
TEST(LiveFiles, FailuresNameTheirStep) {
  core::testing::TempFolder dir;
  const std::vector<PersistedLiveSegment> records = {record(0, "lost")};
  // The append does not create a missing folder; it reports that the file could not be opened.
  auto appended = append_live_records(dir.path() / "missing", records);
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(appended.error().starts_with("open live jsonl: ")) << appended.error();

  // Puts a folder with content where the manifest file belongs, so the write cannot replace it.
  std::filesystem::create_directories(dir.path() / kLiveManifestFile / "in-the-way");
  auto written = write_live_manifest(dir.path(), {"ggml-test.bin", "hi", 1000});
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("write live manifest: ")) << written.error();
}

}  // namespace
}  // namespace hesk::meeting
