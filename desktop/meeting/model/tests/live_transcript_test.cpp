/*
 * Checks the live transcript records and the small lookups that work on a meeting's segments and
 * audio files. The payload sent while a meeting runs and the lines and manifest kept on disk are
 * compared as exact compact JSON. The line reader is then fed damaged text and must keep the good
 * records around the bad ones. The last tests cover two searches that share a pattern: the caller
 * owns a position, and repeated calls continue from it until nothing is left.
 */
#include "desktop/meeting/model/live_transcript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/paths/testing/temp_folder.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;

TEST(LiveTranscriptPayload, TheIdlePayloadWritesEveryMember) {
  EXPECT_EQ(encode_live_payload(MeetingLiveTranscriptPayload{}),
            R"({"session_id":null,"status":"idle","provider":null,"model":null,"language":null,"chunks":[],)"
            R"("error":null,"dropped_audio_chunks":0})");

  // Model, language and error stay unset here, showing that they are still written as null once
  // the transcript is running.
  MeetingLiveTranscriptPayload running;
  running.session_id = "local-1";
  running.status = "running";
  running.provider = "whisper.cpp";
  running.chunks.push_back({3, "system", "speaker_1", "Speaker 1", 4500, "hi", true});
  running.dropped_audio_chunks = 2;
  EXPECT_EQ(encode_live_payload(running),
            R"({"session_id":"local-1","status":"running","provider":"whisper.cpp","model":null,"language":null,)"
            R"("chunks":[{"chunk_index":3,"source":"system","speaker_id":"speaker_1","speaker_name":"Speaker 1",)"
            R"("timestamp_ms":4500,"text":"hi","is_final":true}],"error":null,"dropped_audio_chunks":2})");
}

TEST(LiveTranscriptFiles, LineAndManifestAreCompact) {
  // The probability 0.875 is exact in binary floating point, so its text does not depend on
  // rounding. The whole value 1 is written as 1.0.
  PersistedLiveSegment segment{7,    "mic", "you",         "You",
                               1000, 1800,  "hello there", {{1000, 1300, 0.875F}, {1300, 1800, 1}}};
  const std::string line = encode_live_line(segment);
  EXPECT_EQ(line,
            R"({"chunk_index":7,"source":"mic","speaker_id":"you","speaker_name":"You","start_ms":1000,"end_ms":1800,)"
            R"("text":"hello there","words":[{"start_ms":1000,"end_ms":1300,"prob":0.875},)"
            R"({"start_ms":1300,"end_ms":1800,"prob":1.0}]})"
            "\n");
  // The encoded line already ends in a newline, so lines can be appended one after another. That
  // final newline does not produce an extra record.
  EXPECT_EQ(read_live_transcript_lines(line), std::vector<PersistedLiveSegment>{segment});

  EXPECT_EQ(encode_live_manifest({"large-v3-turbo", "en", 61000}),
            R"({"model":"large-v3-turbo","language":"en","last_covered_ms":61000})");
}

TEST(LiveTranscriptFiles, ReadsOnlyTheCompleteRecords) {
  const std::string text =
      R"({"chunk_index":0,"source":"mic","speaker_id":"you","speaker_name":"You","start_ms":0,"end_ms":900,"text":"one","words":[{"start_ms":0,"end_ms":900,"prob":1}]})"
      "\r\n"
      "\n"
      "     \t \n"
      R"(  {"chunk_index":1,"source":"system","speaker_id":"speaker_1","speaker_name":"Speaker 1","start_ms":900,"end_ms":1500,"text":"two","mood":"calm"}  )"
      "\n"
      R"({"chunk_index":2,"source":"mic","speaker_id":"you","speaker_name":"You","start_ms":1500,"end_ms":-1,"text":"bad end"})"
      "\n"
      R"({"chunk_index":3,"source":"mic","speaker_id":"you","speaker_name":"You","start_ms":1500,"end_ms":1600})"
      "\n"
      R"({"chunk_index":4,"source":"mic","speaker_id":"you","speaker_name":"You","start_ms":1600,"end_ms":1700,"text":"x"} {})"
      "\n"
      R"({"chunk_index":0,"source":"mic","speaker_id":"you","speaker_name":"You","start_ms":0,"end_ms":900,"text":"one","words":[{"start_ms":0,"end_ms":900,"prob":1}]})"
      "\n"
      R"({"chunk_index":5,"source":"mic","speaker_id":"you","speaker_name":"You","start_ms":17)";
  // Lines are judged one by one, and a bad one does not stop the reading. Carriage returns, blank
  // lines, surrounding spaces and the unknown mood member are tolerated. Chunk 2 is dropped for
  // its negative end, chunk 3 for its missing text, chunk 4 for a second value on the line, and
  // chunk 5 because it is cut off. That leaves chunk 0, chunk 1 and the repeated chunk 0.
  std::vector<PersistedLiveSegment> records = read_live_transcript_lines(text);
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0].text, "one");
  ASSERT_EQ(records[0].words.size(), 1U);
  EXPECT_EQ(records[0].words[0].prob, 1.0F);
  EXPECT_EQ(records[1].text, "two");
  // A line without words is still complete and gets an empty list.
  EXPECT_TRUE(records[1].words.empty());
  // Duplicates stay as they came.
  EXPECT_EQ(records[2], records[0]);
  EXPECT_TRUE(read_live_transcript_lines("").empty());
}

TEST(LiveTranscriptFiles, ManifestMembersTakeTheirDefaults) {
  auto empty = read_live_manifest("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, LiveManifest{});
  // The unknown member is ignored, and the absent names become empty strings.
  auto partial = read_live_manifest(R"({"last_covered_ms": 5000, "extra": true})");
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_EQ(*partial, (LiveManifest{"", "", 5000}));
  EXPECT_FALSE(read_live_manifest(R"({"last_covered_ms": -5})"));
  EXPECT_FALSE(read_live_manifest(R"({"model": "a"} trailing)"));
}

// Collects the start times of the segments found by repeated searches, which lets the tests
// compare plain numbers.
std::vector<std::uint64_t> system_starts(const std::vector<MeetingTranscriptSegment>& segments) {
  std::vector<std::uint64_t> starts;
  std::size_t position = 0;
  // The search moves position past the segment it returns. The loop relies on that to reach the
  // null result that ends it.
  while (const MeetingTranscriptSegment* s = find_system_track_segment(segments, position))
    starts.push_back(s->start_ms);
  return starts;
}

TEST(FindSystemTrackSegment, GivesEachSystemSegmentInOrderByExactSourceOrSpeaker) {
  // The middle segment has the source mic but the speaker speaker_1, and the speaker alone is
  // enough to match.
  EXPECT_EQ(system_starts({{"mic", "you", "You", 1, 2, "a"},
                           {"mic", "speaker_1", "Speaker 1", 2, 3, "b"},
                           {"mic", "you", "You", 3, 4, "c"}}),
            std::vector<std::uint64_t>{2});
  // Matching is case-sensitive. The first and third segments match by their source, while System
  // with Speaker_1 is skipped, leaving starts 1 and 3.
  EXPECT_EQ(system_starts({{"system", "you", "You", 1, 2, "a"},
                           {"System", "Speaker_1", "Speaker 1", 2, 3, "b"},
                           {"system", "speaker_1", "Speaker 1", 3, 4, "c"}}),
            (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(system_starts({}).empty());
}

TEST(FirstExistingFile, GivesTheRegularFilesInListOrder) {
  core::testing::TempFolder temp;
  ASSERT_TRUE(temp.ok());
  // A folder takes the name mic.wav, so a test for mere existence would wrongly return it.
  fs::create_directory(temp.path() / "mic.wav");
  std::ofstream(temp.path() / "system.wav") << "RIFF";
  std::ofstream(temp.path() / "meeting.merged.wav") << "RIFF";
  constexpr std::string_view kNames[] = {"meeting.merged.wav", "mic.wav", "system.wav"};

  std::vector<fs::path> found;
  std::size_t position = 0;
  while (auto path = first_existing_file(temp.path(), kNames, position)) found.push_back(*path);
  // The result follows the order of kNames, with the folder in the middle skipped.
  EXPECT_EQ(found, (std::vector<fs::path>{temp.path() / "meeting.merged.wav", temp.path() / "system.wav"}));

  fs::remove(temp.path() / "meeting.merged.wav");
  // Each new search has to start from zero; the old position is already past the end of the list.
  position = 0;
  EXPECT_EQ(first_existing_file(temp.path(), kNames, position), temp.path() / "system.wav");
  // The previous call returned the last name in the list, so continuing from its position finds
  // nothing.
  EXPECT_EQ(first_existing_file(temp.path(), kNames, position), std::nullopt);
  // The assignment resets position and passes that same variable on. A folder that does not exist
  // gives an empty result, just like one without matching files.
  EXPECT_EQ(first_existing_file(temp.path() / "gone", kNames, position = 0), std::nullopt);
}

}  // namespace
}  // namespace hesk::meeting
