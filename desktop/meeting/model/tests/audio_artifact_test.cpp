/*
 * Checks the audio artifact's JSON in both directions. A full artifact is encoded, compared with
 * the exact text and read back, which fixes the member order, the number format and the survival
 * of the float levels. The reading tests start from the smallest accepted record and vary it one
 * member at a time. They cover the object form, the positional array form and the errors that the
 * reader reports.
 */
#include "desktop/meeting/model/audio_artifact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "desktop/meeting/model/tests/json_members.h"

namespace hesk::meeting {
namespace {

using ::testing::HasSubstr;
using testing::JsonMembers;

// The numbers agree with each other: 40000 samples at the 16000 per second expected below last
// 2500 ms, and the three segments cover 0 to 2500 without a gap. Schema version, status, sample
// rate and channels are not set, so the expected text also pins their defaults.
MeetingAudioArtifact merged() {
  MeetingAudioArtifact a;
  a.mic_wav = "/m/local-1/mic.wav";
  a.system_wav = "/m/local-1/system.wav";
  a.merged_wav = "/m/local-1/meeting.merged.wav";
  a.source_activity_path = "/m/local-1/meeting.source-activity.json";
  a.duration_ms = 2500;
  a.samples_written = 40000;
  // Levels picked to strain the float output. std::nextafter gives the first float above 0.5,
  // about 0.5000000596, which has to be written as 0.50000006. Rounded to 0.5000001 it would read
  // back as the next float up.
  a.source_activity_segments = {
      {"local_mic", 0, 1000, 0.1F, 0.0F},
      {"overlap", 1000, 2000, 0.33333334F, 1.0F},
      {"silence", 2000, 2500, 1e-7F, std::nextafter(0.5F, 1.0F)},
  };
  a.generated_at_ms = 1704067200000;
  return a;
}

TEST(MeetingAudioArtifact, WritesTheManifestAndReadsTheLevelsBackBitForBit) {
  // Compared as a whole, so member order, two-space indent, the ".0" on whole levels, the null
  // error and the lack of a final line break all count.
  const std::string expected = R"({
  "schema_version": 1,
  "status": "completed",
  "mic_wav": "/m/local-1/mic.wav",
  "system_wav": "/m/local-1/system.wav",
  "merged_wav": "/m/local-1/meeting.merged.wav",
  "source_activity_path": "/m/local-1/meeting.source-activity.json",
  "sample_rate": 16000,
  "channels": 1,
  "duration_ms": 2500,
  "samples_written": 40000,
  "source_activity_segments": [
    {
      "source": "local_mic",
      "start_ms": 0,
      "end_ms": 1000,
      "mic_rms": 0.1,
      "system_rms": 0.0
    },
    {
      "source": "overlap",
      "start_ms": 1000,
      "end_ms": 2000,
      "mic_rms": 0.33333334,
      "system_rms": 1.0
    },
    {
      "source": "silence",
      "start_ms": 2000,
      "end_ms": 2500,
      "mic_rms": 1e-7,
      "system_rms": 0.50000006
    }
  ],
  "generated_at_ms": 1704067200000,
  "error": null
})";
  const std::string text = encode_audio_artifact(merged());
  EXPECT_EQ(text, expected);

  auto back = read_audio_artifact(text);
  ASSERT_TRUE(back) << back.error();
  const MeetingAudioArtifact original = merged();
  EXPECT_EQ(*back, original);
  // Equality of floats treats 0.0 and -0.0 as the same, so the bit patterns are compared as well.
  // The streamed index tells which segment differs.
  for (std::size_t i = 0; i < back->source_activity_segments.size(); ++i) {
    const auto& read = back->source_activity_segments[i];
    const auto& written = original.source_activity_segments[i];
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read.mic_rms), std::bit_cast<std::uint32_t>(written.mic_rms)) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read.system_rms), std::bit_cast<std::uint32_t>(written.system_rms)) << i;
  }
}

// The base for the cases below. It is const, so with, without and repeated leave it unchanged and
// one case cannot affect another.
const JsonMembers kNineMembers{
    {"schema_version", "1"},       {"status", "\"completed\""},
    {"mic_wav", "\"/m/mic.wav\""}, {"system_wav", "\"/m/system.wav\""},
    {"sample_rate", "16000"},      {"channels", "1"},
    {"samples_written", "16"},     {"source_activity_segments", "[]"},
    {"generated_at_ms", "9"},
};

TEST(ReadMeetingAudioArtifact, TheNineRequiredMembersAreEnough) {
  auto artifact = read_audio_artifact(kNineMembers.text());
  ASSERT_TRUE(artifact) << artifact.error();
  // The record has 13 members and nine were given; the remaining four must read as absent rather
  // than as errors.
  EXPECT_FALSE(artifact->merged_wav);
  EXPECT_FALSE(artifact->source_activity_path);
  EXPECT_FALSE(artifact->duration_ms);
  EXPECT_FALSE(artifact->error);
  EXPECT_EQ(artifact->samples_written, 16U);

  // The array form needs a value at each of the 13 positions in written order, so null holds the
  // place of an absent member: positions 5, 6, 9 and 13. The segment is an array of five as well,
  // and its mic_rms is given as the integer 0, which is accepted for a float.
  auto positional = read_audio_artifact(
      R"([1, "completed", "/m/mic.wav", "/m/system.wav", null, null, 16000, 1, null, 16, [["silence", 0, 1, 0, 0.5]], 9, null])");
  ASSERT_TRUE(positional) << positional.error();
  ASSERT_EQ(positional->source_activity_segments.size(), 1U);
  EXPECT_EQ(positional->source_activity_segments[0].system_rms, 0.5F);
}

TEST(ReadMeetingAudioArtifact, FailsWithTheReadersErrors) {
  // A valid segment, placed first in the "second segment bad" case so that the failure can only
  // come from the element after it.
  const std::string segment = R"({"source":"overlap","start_ms":0,"end_ms":1,"mic_rms":0.5,"system_rms":0.5})";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The numeric cases sit one past the limit: 256 after the 8-bit maximum of 255, 65536 after the
  // 16-bit maximum of 65535. Array lengths are reported against the full member count, 13 for the
  // artifact and 5 for a segment.
  const Case cases[] = {
      {"no segment list", kNineMembers.without("source_activity_segments").text(),
       "missing field `source_activity_segments`"},
      {"no mic_wav", kNineMembers.without("mic_wav").text(), "missing field `mic_wav`"},
      {"schema version 256", kNineMembers.with("schema_version", "256").text(), "expected u8"},
      {"channels beyond 16 bits", kNineMembers.with("channels", "65536").text(), "expected u16"},
      {"repeated member", kNineMembers.repeated("mic_wav", "\"/x\"").text(), "duplicate field `mic_wav`"},
      {"short array", R"([1, "completed", "/m/mic.wav"])",
       "invalid length 3, expected struct MeetingAudioArtifact with 13 elements"},
      {"segment without system_rms",
       kNineMembers.with("source_activity_segments", R"([{"source":"x","start_ms":0,"end_ms":1,"mic_rms":0}])").text(),
       "missing field `system_rms`"},
      {"short segment array", kNineMembers.with("source_activity_segments", R"([["silence", 0, 1]])").text(),
       "invalid length 3, expected struct SourceActivitySegment with 5 elements"},
      {"second segment bad", kNineMembers.with("source_activity_segments", "[" + segment + ",{\"source\":1}]").text(),
       "invalid type"},
      {"trailing text", kNineMembers.text() + ",", "trailing"},
  };
  for (const Case& c : cases) {
    // The error is read right after, which needs a failed result, so an input that is wrongly
    // accepted ends the test here with the case's name.
    auto artifact = read_audio_artifact(c.text);
    ASSERT_FALSE(artifact) << c.name;
    EXPECT_THAT(artifact.error(), HasSubstr(c.error)) << c.name;
  }
}

// The source is free text to the reader: "echo" is kept although the other tests do not use it as
// a source, while the unknown member "peak" is dropped without an error.
TEST(ReadMeetingAudioArtifact, SegmentsKeepAnySourceAndSkipUnknownMembers) {
  auto artifact = read_audio_artifact(
      kNineMembers
          .with("source_activity_segments",
                R"([{"source":"echo","start_ms":0,"end_ms":1,"mic_rms":0.25,"system_rms":0,"peak":9}])")
          .text());
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(artifact->source_activity_segments.at(0), (SourceActivitySegment{"echo", 0, 1, 0.25F, 0.0F}));
}

}  // namespace
}  // namespace hesk::meeting
