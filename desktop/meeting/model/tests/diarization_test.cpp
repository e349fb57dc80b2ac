/*
 * Checks how transcript segments become a diarization artifact. The source of a segment decides
 * its confidence, and a speaker's first segment decides that speaker's entry in the list. The
 * tests also pin the exact JSON text and the form an artifact takes when an error is passed in.
 */
#include "desktop/meeting/model/diarization.h"

#include <gtest/gtest.h>

namespace hesk::meeting {
namespace {

// The third segment returns to "you", so three segments must yield two speakers, listed in order
// of first appearance. Microphone segments get 0.95 and system segments 0.7.
TEST(BuildSourceDiarization, MicSystemMicGivesTwoSpeakersAndThreeSegments) {
  std::vector<MeetingTranscriptSegment> segments{
      {"mic", "you", "You", 0, 1000, "a"},
      {"system", "speaker_1", "Speaker 1", 1000, 2000, "b"},
      {"mic", "you", "You", 2000, 3000, "c"},
  };
  // The second argument is the error, absent here, and the last is the time, which must come out
  // unchanged as generated_at_ms.
  MeetingDiarizationArtifact d = build_source_diarization(segments, std::nullopt, 1704067200123);

  const std::vector<MeetingDiarizationSpeaker> speakers{{"you", "You", "mic", "local_user"},
                                                        {"speaker_1", "Speaker 1", "system", "remote_speaker"}};
  EXPECT_EQ(d.speakers, speakers);
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_EQ(d.segments.size(), 3U);
  EXPECT_EQ(d.segments[0].confidence, 0.95F);
  EXPECT_EQ(d.segments[1].confidence, 0.7F);
  EXPECT_EQ(d.segments[2].confidence, 0.95F);
  EXPECT_EQ(d.segments[2].start_ms, 2000U);
  EXPECT_EQ(d.status, "completed");

  // The transcript texts "a", "b" and "c" do not appear: the artifact keeps who spoke and when,
  // not what was said.
  const std::string expected = R"({
  "schema_version": 1,
  "status": "completed",
  "method": "source_track_v1",
  "speakers": [
    {
      "speaker_id": "you",
      "speaker_name": "You",
      "source": "mic",
      "role": "local_user"
    },
    {
      "speaker_id": "speaker_1",
      "speaker_name": "Speaker 1",
      "source": "system",
      "role": "remote_speaker"
    }
  ],
  "segments": [
    {
      "speaker_id": "you",
      "speaker_name": "You",
      "source": "mic",
      "start_ms": 0,
      "end_ms": 1000,
      "confidence": 0.95,
      "method": "source_track_v1"
    },
    {
      "speaker_id": "speaker_1",
      "speaker_name": "Speaker 1",
      "source": "system",
      "start_ms": 1000,
      "end_ms": 2000,
      "confidence": 0.7,
      "method": "source_track_v1"
    },
    {
      "speaker_id": "you",
      "speaker_name": "You",
      "source": "mic",
      "start_ms": 2000,
      "end_ms": 3000,
      "confidence": 0.95,
      "method": "source_track_v1"
    }
  ],
  "generated_at_ms": 1704067200123,
  "error": null
})";
  EXPECT_EQ(encode_diarization_artifact(d), expected);
}

// Speakers are matched by id alone. Both segments carry "imported", so the single entry keeps the
// name, source and role from the first, although the second comes from the microphone.
TEST(BuildSourceDiarization, OtherSourcesAreUnknownAndTheFirstNameOfASpeakerWins) {
  std::vector<MeetingTranscriptSegment> segments{
      {"meeting", "imported", "Imported", 0, 10, "a"},
      {"mic", "imported", "Renamed", 10, 20, "b"},
  };
  MeetingDiarizationArtifact d = build_source_diarization(segments, std::nullopt, 5);
  ASSERT_EQ(d.speakers.size(), 1U);
  EXPECT_EQ(d.speakers[0], (MeetingDiarizationSpeaker{"imported", "Imported", "meeting", "unknown"}));
  // A source that is neither "mic" nor "system" gets the lowest of the three confidences, 0.5.
  EXPECT_EQ(d.segments[0].confidence, 0.5F);
  // The segment keeps its own name even where the speaker list holds an earlier one.
  EXPECT_EQ(d.segments[1].speaker_name, "Renamed");
}

// The error text has to reach the artifact unchanged and turn the status to "failed". Both lists
// are still written, as [], so a reader finds the same members as in a completed artifact.
TEST(BuildSourceDiarization, AnErrorFailsItAndNoSegmentsGiveEmptyLists) {
  MeetingDiarizationArtifact d = build_source_diarization({}, std::string("whisper crashed"), 7);
  EXPECT_EQ(d.status, "failed");
  EXPECT_EQ(d.error, "whisper crashed");
  EXPECT_TRUE(d.speakers.empty());
  EXPECT_TRUE(d.segments.empty());
  EXPECT_EQ(encode_diarization_artifact(d), R"({
  "schema_version": 1,
  "status": "failed",
  "method": "source_track_v1",
  "speakers": [],
  "segments": [],
  "generated_at_ms": 7,
  "error": "whisper crashed"
})");
}

}  // namespace
}  // namespace hesk::meeting
