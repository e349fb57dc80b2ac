// Segments read back from JSON transcripts and from stamped text lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/engine/library/transcript_segments.h"

namespace hesk::meeting {
namespace {

namespace json = support::json;
using Segment = MeetingCachedTranscriptSegment;

// Parses a JSON literal of these tests. A typing error in one is reported with its text and gives
// a default value, so the test goes on without reading an empty result.
json::Value parse_json(std::string_view text) {
  auto value = json::Value::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Each element is tried alone, so a fallback cannot come from a neighbour. An empty optional
// stands for an element that is dropped.
TEST(CachedSegments, JsonElementsTakeTheirFieldsAndFallbacks) {
  struct Case {
    const char* name;
    const char* element;
    std::optional<Segment> segment;
  };
  // Start and end are each taken from the first usable member in the order display, speech,
  // transcript where there is one, then plain; a negative or fractional number is not usable. An
  // end before the start is raised to it, so a segment never has a negative length. Blank speaker
  // fields count as missing, but others keep their spaces, unlike the text, which is trimmed.
  const std::vector<Case> cases = {
      {"every member given",
       R"({"source":"system","speaker_id":"speaker_2","speaker_name":"Ana","start_ms":100,"end_ms":900,"text":"  hi  "})",
       Segment{"system", "speaker_2", "Ana", 100, 900, "hi"}},
      {"display times win over speech, transcript and plain times",
       R"({"display_start_ms":5,"speech_start_ms":6,"transcript_start_ms":7,"start_ms":8,
           "display_end_ms":50,"speech_end_ms":60,"end_ms":80,"text":"a"})",
       Segment{"meeting", "speaker_1", "Speaker 1", 5, 50, "a"}},
      {"a negative or fractional time passes to the next member",
       R"({"display_start_ms":-5,"speech_start_ms":6.5,"transcript_start_ms":7,"end_ms":9,"text":"a"})",
       Segment{"meeting", "speaker_1", "Speaker 1", 7, 9, "a"}},
      {"end before start is raised to start", R"({"start_ms":2000,"end_ms":1000,"text":"late"})",
       Segment{"meeting", "speaker_1", "Speaker 1", 2000, 2000, "late"}},
      {"no end at all is the start", R"({"start_ms":2000,"text":"x"})",
       Segment{"meeting", "speaker_1", "Speaker 1", 2000, 2000, "x"}},
      {"no times at all", R"({"text":"x"})", Segment{"meeting", "speaker_1", "Speaker 1", 0, 0, "x"}},
      {"the microphone without speaker fields is you", R"({"source":"mic","text":"me"})",
       Segment{"mic", "you", "You", 0, 0, "me"}},
      {"blank speaker fields count as missing", R"({"source":"mic","speaker_id":"  ","speaker_name":"","text":"me"})",
       Segment{"mic", "you", "You", 0, 0, "me"}},
      {"a given speaker id you gets the name You", R"({"source":"system","speaker_id":"you","text":"me"})",
       Segment{"system", "you", "You", 0, 0, "me"}},
      {"speaker fields are kept as written", R"({"speaker_id":" Bo ","speaker_name":" Bo Li ","text":"x"})",
       Segment{"meeting", " Bo ", " Bo Li ", 0, 0, "x"}},
      {"an empty source stays empty", R"({"source":"","text":"x"})", Segment{"", "speaker_1", "Speaker 1", 0, 0, "x"}},
      {"a source that is not a string is meeting", R"({"source":3,"text":"x"})",
       Segment{"meeting", "speaker_1", "Speaker 1", 0, 0, "x"}},
      {"blank text is dropped", R"({"source":"mic","text":" \n "})", std::nullopt},
      {"text that is not a string is dropped", R"({"text":5})", std::nullopt},
      {"no text is dropped", R"({"start_ms":1})", std::nullopt},
      {"an element that is not an object is dropped", R"("text")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(segment_from_json(parse_json(c.element)), c.segment) << c.name;
}

// The keys are start, then end, then speaker id. At 100 ms the end decides, 200 before 300; at 500
// ms the ends are equal, so speaker "a" goes first. "third" and "fourth" agree in all keys and
// must keep their order in the file.
TEST(CachedSegments, SortIsStableOnEqualKeys) {
  auto parsed = parse_json(R"([
    {"start_ms":500,"end_ms":600,"speaker_id":"b","text":"third"},
    {"start_ms":100,"end_ms":300,"speaker_id":"z","text":"second"},
    {"start_ms":500,"end_ms":600,"speaker_id":"a","text":"speaker breaks the tie"},
    {"start_ms":100,"end_ms":200,"speaker_id":"z","text":"first"},
    {"start_ms":500,"end_ms":600,"speaker_id":"b","text":"fourth"},
    {"start_ms":0,"text":"   "}
  ])");
  // Reading leaves the order as it is and sorting is a step of its own. The element with blank
  // text is already dropped here, so six elements give five segments.
  std::vector<Segment> segments = segments_from_json(*parsed.get_array());
  sort_cached_segments(segments);
  std::vector<std::string> order;
  for (const Segment& s : segments) order.push_back(s.speaker_id + ":" + s.text);
  EXPECT_EQ(order,
            (std::vector<std::string>{"z:first", "z:second", "a:speaker breaks the tie", "b:third", "b:fourth"}));
}

// Minutes are not carried into hours: 7,500,000 ms is 7500 seconds and is written as 125:00. Lines
// are joined by a newline with none after the last, so no segments give an empty string.
TEST(CachedSegments, RenderedLinesUseMinutesAndSeconds) {
  std::vector<Segment> segments = {{"mic", "you", "You", 65000, 66000, "hello"},
                                   {"system", "speaker_1", "Speaker 1", 7'500'000, 7'500'000, "bye"}};
  EXPECT_EQ(render_cached_segments(segments), "[01:05 You] hello\n[125:00 Speaker 1] bye");
  EXPECT_EQ(render_cached_segments({}), "");
}

// A line that does not have the full form of stamp, speaker and text is skipped without an error,
// and the lines around it are still read.
TEST(CachedSegments, StampedLinesBecomeSegments) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Segment> segments;
  };
  // A stamp has two or three parts: 01:02:03 is (3600 + 120 + 3) * 1000 = 3,723,000 ms. The id
  // replaces characters, not bytes, so in "Dr. Müller" the ü becomes one underscore and the dot
  // and space two. Segments stay in file order, even when a later line has an earlier time. In the
  // overflow case the hours still fit as seconds, 18,446,744,073,709,551,600, just below 2^64, and
  // only the step to milliseconds goes beyond it.
  const std::vector<Case> cases = {
      {"hours, minutes and seconds",
       "[01:02:03 Alice Smith] Hello there",
       {{"meeting", "alice_smith", "Alice Smith", 3'723'000, 3'723'000, "Hello there"}}},
      {"one underscore per character that is not an ASCII letter or digit",
       "[07:05 Dr. Müller] Yes",
       {{"meeting", "dr__m_ller", "Dr. Müller", 425'000, 425'000, "Yes"}}},
      {"lowered before the replacement (the Kelvin sign lowers to k)",
       "[00:01 \u212A9 À] x",
       {{"meeting", "k9__", "\u212A9 À", 1000, 1000, "x"}}},
      {"minutes beyond an hour", "[125:00 Bo] late", {{"meeting", "bo", "Bo", 7'500'000, 7'500'000, "late"}}},
      {"surrounding space, carriage returns and file order",
       "  [00:09 B] second  \r\n[00:02 A]   first\r\n",
       {{"meeting", "b", "B", 9000, 9000, "second"}, {"meeting", "a", "A", 2000, 2000, "first"}}},
      {"the speaker is trimmed, the rest after the first space",
       "[00:03   Ann Lee ] hi",
       {{"meeting", "ann_lee", "Ann Lee", 3000, 3000, "hi"}}},
      {"no speaker", "[00:05] hello", {}},
      {"no closing bracket", "[00:05 A hello", {}},
      {"not starting with a bracket", "00:05 A] hello", {}},
      {"no text after the stamp", "[00:05 A]   ", {}},
      {"one part", "[05 A] x", {}},
      {"four parts", "[1:2:3:4 A] x", {}},
      {"a signed part", "[+1:05 A] x", {}},
      {"an empty part", "[:05 A] x", {}},
      {"a part that is not a number", "[aa:05 A] x", {}},
      {"a part beyond 64 bits", "[99999999999999999999:00 A] x", {}},
      {"milliseconds beyond 64 bits", "[5124095576030431:00:00 A] x", {}},
      {"plain text between stamped lines", "notes\n[00:01 A] x\n\n", {{"meeting", "a", "A", 1000, 1000, "x"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_timestamped_transcript_lines(c.text), c.segments) << c.name;
}

}  // namespace
}  // namespace hesk::meeting
