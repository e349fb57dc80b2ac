/*
 * Pins down the JSON form of a meeting transcript artifact in both directions, then the helpers
 * path_text and artifact_segments. The first test compares the encoder's output with a literal
 * byte for byte and reads that literal back into an equal struct. The reader tests start from
 * kArtifact, a complete set of members, and remove, replace or repeat members before turning the
 * set into text. Since kArtifact is constant and shared, each test works on a changed copy. The
 * last tests need no JSON and call their helpers directly.
 */
#include "desktop/meeting/model/transcript_artifact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/meeting/model/tests/json_members.h"

namespace hesk::meeting {
namespace {

using ::testing::HasSubstr;
using testing::JsonMembers;

// Fills both kinds of optional member: those set here must appear as values, while the two final_*
// paths, cleanup_error and error are left unset so that the encoder has to write null for them.
// The schema version is not set either, yet the expected text holds 1. Changing a value here means
// changing the literal in the test below.
MeetingTranscriptArtifact completed_artifact() {
  MeetingTranscriptArtifact a;
  a.provider = "whisper.cpp";
  a.status = "completed";
  a.language = "en";
  a.model = "large-v3-turbo";
  a.source_wav = "/m/local-1/meeting.merged.wav";
  a.source_wavs = {"/m/local-1/mic.wav", "/m/local-1/system.wav"};
  a.diarization_json_path = "/m/local-1/meeting.diarization.json";
  a.transcript = "hello\nthere";
  a.cleaned_transcript = "Hello there.";
  a.cleanup_status = "completed";
  a.cleanup_provider = "groq";
  a.cleanup_model = "llama";
  a.cleanup_latency_ms = 812;
  // The braces fill a segment by position: source, speaker id, speaker name, start, end, text.
  // Reordering the struct's fields would silently swap the strings.
  a.segments = {{"mic", "you", "You", 0, 1500, "hello"}, {"system", "speaker_1", "Speaker 1", 1500, 3000, "there"}};
  a.audio_duration_ms = 3000;
  a.samples_written = 48000;
  a.latency_ms = 2100;
  a.generated_at_ms = 1704067200000;
  return a;
}

TEST(TranscriptArtifact, WritesEveryMemberInOrderWithNullsAndNoTrailingNewline) {
  // In a raw string the \n inside the transcript is a backslash and an n, which is the JSON escape
  // for the real line feed in the fixture. The literal stops right after the closing brace, so a
  // trailing newline from the encoder would fail the comparison.
  const std::string expected = R"({
  "schema_version": 1,
  "provider": "whisper.cpp",
  "status": "completed",
  "language": "en",
  "model": "large-v3-turbo",
  "source_wav": "/m/local-1/meeting.merged.wav",
  "source_wavs": [
    "/m/local-1/mic.wav",
    "/m/local-1/system.wav"
  ],
  "diarization_json_path": "/m/local-1/meeting.diarization.json",
  "final_diarization_json_path": null,
  "final_transcript_json_path": null,
  "transcript": "hello\nthere",
  "cleaned_transcript": "Hello there.",
  "cleanup_status": "completed",
  "cleanup_provider": "groq",
  "cleanup_model": "llama",
  "cleanup_latency_ms": 812,
  "cleanup_error": null,
  "segments": [
    {
      "source": "mic",
      "speaker_id": "you",
      "speaker_name": "You",
      "start_ms": 0,
      "end_ms": 1500,
      "text": "hello"
    },
    {
      "source": "system",
      "speaker_id": "speaker_1",
      "speaker_name": "Speaker 1",
      "start_ms": 1500,
      "end_ms": 3000,
      "text": "there"
    }
  ],
  "audio_duration_ms": 3000,
  "samples_written": 48000,
  "latency_ms": 2100,
  "generated_at_ms": 1704067200000,
  "error": null
})";
  EXPECT_EQ(encode_transcript_artifact(completed_artifact()), expected);

  // Reading the same literal back shows that null and an unset optional are equivalent, and that
  // no member is lost on the way.
  auto back = read_transcript_artifact(expected);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, completed_artifact());
}

// Has to stand before kArtifact, whose initialiser uses it: objects in one source file are
// initialised in the order of their definitions.
const std::string kSegment =
    R"({"source":"mic","speaker_id":"you","speaker_name":"You","start_ms":0,"end_ms":10,"text":"hi"})";

// The values are pieces of raw JSON, which is why strings carry their own quotes. That lets a test
// insert forms such as 1.5, 1e3 or a number past 64 bits exactly as written.
const JsonMembers kArtifact{
    {"schema_version", "1"},
    {"provider", "\"whisper.cpp\""},
    {"status", "\"completed\""},
    {"language", "\"en\""},
    {"model", "\"base\""},
    {"source_wav", "\"/m/mic.wav\""},
    {"source_wavs", "[\"/m/mic.wav\"]"},
    {"diarization_json_path", "null"},
    {"final_diarization_json_path", "null"},
    {"final_transcript_json_path", "null"},
    {"transcript", "\"hi\""},
    {"cleaned_transcript", "\"Hi.\""},
    {"cleanup_status", "\"completed\""},
    {"cleanup_provider", "null"},
    {"cleanup_model", "null"},
    {"cleanup_latency_ms", "5"},
    {"cleanup_error", "null"},
    {"segments", "[" + kSegment + "]"},
    {"audio_duration_ms", "10"},
    {"samples_written", "160"},
    {"latency_ms", "7"},
    {"generated_at_ms", "1"},
    {"error", "null"},
};

TEST(ReadTranscriptArtifact, OptionalMembersMayBeMissingOrNull) {
  JsonMembers sparse = kArtifact;
  for (const char* key : {"language", "model", "diarization_json_path", "final_diarization_json_path",
                          "final_transcript_json_path", "cleaned_transcript", "cleanup_provider", "cleanup_model",
                          "cleanup_latency_ms", "cleanup_error", "latency_ms", "error"}) {
    // Each pass removes a key from the previous result, so the one read below sees all twelve
    // optional members missing at once.
    sparse = sparse.without(key);
  }
  auto artifact = read_transcript_artifact(sparse.text());
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_FALSE(artifact->language);
  EXPECT_FALSE(artifact->model);
  EXPECT_FALSE(artifact->cleaned_transcript);
  EXPECT_FALSE(artifact->cleanup_latency_ms);
  EXPECT_FALSE(artifact->latency_ms);
  EXPECT_FALSE(artifact->error);
  EXPECT_EQ(artifact->segments.size(), 1U);

  // Both members hold real values in kArtifact ("en" and 7), so empty results here can only come
  // from the nulls.
  auto nulls = read_transcript_artifact(kArtifact.with("language", "null").with("latency_ms", "null").text());
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->language);
  EXPECT_FALSE(nulls->latency_ms);
}

// A fault in one member or one segment fails the whole read; no partly filled artifact comes back.
TEST(ReadTranscriptArtifact, RejectsTheWholeFileForAnyFault) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // part of the reader's error
  };
  auto with_segment = [](const JsonMembers& segment) { return kArtifact.with("segments", "[" + segment.text() + "]"); };
  // The same content as kSegment, but held as members so that a case can drop or change a single
  // one.
  const JsonMembers segment{{"source", "\"mic\""}, {"speaker_id", "\"you\""}, {"speaker_name", "\"You\""},
                            {"start_ms", "0"},     {"end_ms", "10"},          {"text", "\"hi\""}};
  // The numeric cases sit just past a limit or use a refused notation: 256 is one more than a u8
  // holds, and 18446744073709551616 is 2^64, one more than a u64 holds. 1e3 is refused although
  // its value is whole. A repeated member is an error rather than the last one winning.
  const Case cases[] = {
      {"no status", kArtifact.without("status").text(), "missing field `status`"},
      {"no segments", kArtifact.without("segments").text(), "missing field `segments`"},
      {"no source_wavs", kArtifact.without("source_wavs").text(), "missing field `source_wavs`"},
      {"no cleanup_status", kArtifact.without("cleanup_status").text(), "missing field `cleanup_status`"},
      {"null transcript", kArtifact.with("transcript", "null").text(), "invalid type"},
      {"schema version 256", kArtifact.with("schema_version", "256").text(), "u8"},
      {"negative schema version", kArtifact.with("schema_version", "-1").text(), "u8"},
      {"segment without speaker_name", with_segment(segment.without("speaker_name")).text(),
       "missing field `speaker_name`"},
      {"segment start 1.5", with_segment(segment.with("start_ms", "1.5")).text(), "u64"},
      {"segment start -1", with_segment(segment.with("start_ms", "-1")).text(), "u64"},
      {"segment end 1e3", with_segment(segment.with("end_ms", "1e3")).text(), "u64"},
      {"too large", kArtifact.with("samples_written", "18446744073709551616").text(), "u64"},
      {"optional of the wrong type", kArtifact.with("language", "5").text(), "invalid type"},
      {"repeated member", kArtifact.repeated("status", "\"failed\"").text(), "duplicate field `status`"},
      {"trailing text", kArtifact.text() + " x", "trailing"},
      {"second value", kArtifact.text() + "{}", "trailing"},
  };
  for (const Case& c : cases) {
    auto artifact = read_transcript_artifact(c.text);
    // Has to be an ASSERT, because error() may only be asked for when the read failed; the first
    // case that reads successfully therefore ends the loop.
    ASSERT_FALSE(artifact) << c.name;
    EXPECT_THAT(artifact.error(), HasSubstr(c.error)) << c.name;
  }
}

// Unknown members are passed over both in a segment, even with a nested value, and at the top
// level. White space after the closing brace is accepted too, unlike the "x" and "{}" refused
// above.
TEST(ReadTranscriptArtifact, SkipsMembersItDoesNotDefine) {
  const JsonMembers segment{
      {"source", "\"mic\""}, {"speaker_id", "\"you\""}, {"speaker_name", "\"You\""},      {"start_ms", "0"},
      {"end_ms", "10"},      {"text", "\"hi\""},        {"confidence", "{\"x\": [1, 2]}"}};
  auto artifact = read_transcript_artifact(
      kArtifact.with("segments", "[" + segment.text() + "]").with("words_per_minute", "120").text() + "\n  ");
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(artifact->segments.at(0).text, "hi");
}

TEST(PathText, ReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(path_text("/m/caf\u00e9/mic.wav"), "/m/caf\u00e9/mic.wav");
  // Each bad byte gets its own U+FFFD, so two bytes give two marks.
  EXPECT_EQ(path_text(std::string("/m/\xff\xfe/mic.wav")), "/m/\ufffd\ufffd/mic.wav");
}

// Stands in for the caller's rule on which lines are no speech; artifact_segments drops the lines
// for which it returns true.
bool is_bracket_tag(std::string_view line) { return line.starts_with('[') && line.ends_with(']'); }

TEST(ArtifactSegments, OneSegmentOverTheRecordingForATranscriptWithoutTimings) {
  auto system = artifact_segments({}, "hello", "/m/local-1/system.wav", 4200, is_bracket_tag);
  ASSERT_EQ(system.size(), 1U);
  EXPECT_EQ(system[0], (MeetingTranscriptSegment{"system", "speaker_1", "Speaker 1", 0, 4200, "hello"}));

  // Lines are trimmed first, then blank and tagged ones are dropped, and the rest are joined with
  // one line feed: "one", "", "[MUSIC]", "" and "two" leave "one\ntwo". Source and speaker follow
  // from the WAV's name, and the times run from 0 to the given duration.
  auto mic = artifact_segments({}, "  one  \r\n\n[MUSIC]\n   \ntwo\n", "/m/local-1/mic.wav", 900, is_bracket_tag);
  ASSERT_EQ(mic.size(), 1U);
  EXPECT_EQ(mic[0], (MeetingTranscriptSegment{"mic", "you", "You", 0, 900, "one\ntwo"}));
}

TEST(ArtifactSegments, NoSegmentForABlankOrDegenerateTranscriptAndGivenSegmentsStay) {
  EXPECT_TRUE(artifact_segments({}, " \n\t\n", "/m/system.wav", 4200, is_bracket_tag).empty());
  EXPECT_TRUE(artifact_segments({}, "[BLANK_AUDIO]\n[MUSIC]", "/m/mic.wav", 4200, is_bracket_tag).empty());

  // Segments that already exist win over the text: even their untrimmed text and own times come
  // back unchanged, and "other text" is ignored.
  std::vector<MeetingTranscriptSegment> given{{"mic", "you", "You", 10, 20, " as it was "}};
  EXPECT_EQ(artifact_segments(given, "other text", "/m/mic.wav", 4200, is_bracket_tag), given);
}

}  // namespace
}  // namespace hesk::meeting
