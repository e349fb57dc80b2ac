// The second pass over weak spans: the threshold knob, the length guard, the prompt's last 200
// characters, the slice's samples and its clean-up, a span past the audio, and the pass itself
// (which segments are flagged, the multi-track skip, a rejected or failed span).
#include "desktop/meeting/engine/processing/low_confidence_redecode.h"

#include <gtest/gtest.h>

#include "desktop/meeting/engine/processing/tests/track_transcription_fixture.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

using support::log::Level;
using testing::speech_samples;

// A segment of the local user's microphone, the one speaker in these single-track tests.
MeetingTranscriptSegment you(std::uint64_t start, std::uint64_t end, std::string text) {
  return {"mic", "you", "You", start, end, std::move(text)};
}

// Reads a WAV file back sample by sample. The outer result tells of a read error and the inner
// optional of the end of the data; both stop the loop, so callers check the count as well as the
// values.
std::vector<std::int16_t> read_samples(const std::filesystem::path& wav) {
  std::vector<std::int16_t> out;
  auto reader = open_track_wav_reader(wav);
  EXPECT_TRUE(reader.has_value());
  if (!reader) return out;
  while (auto sample = read_track_sample(*reader, "test")) {
    if (!*sample) break;
    out.push_back(**sample);
  }
  return out;
}

// Shares the whisper fixture and adds what the second pass reads: the full pass's JSON with word
// confidences, a request, and an outcome whose segments match that JSON. Tests then run the pass
// and look at the outcome, the tool's calls, the log and any files left over.
class RedecodeTest : public testing::TrackTranscriptionTest {
 protected:
  // The base set-up comes first because clock_ is copied from it. Conditioning is replaced by a
  // step that leaves the samples as they are.
  void SetUp() override {
    TrackTranscriptionTest::SetUp();
    deps_.clock = clock_;
    deps_.conditioning.condition = [](std::span<float>) {};
  }
  // Names of the files in the meeting folder that a slice left behind.
  std::vector<std::string> slice_leftovers() const {
    std::vector<std::string> names;
    // Looks at the meeting folder itself and not into subfolders. The prefix catches the slice as
    // well as files derived from its name, such as .redecode-500.asr.wav.
    for (const auto& entry : std::filesystem::directory_iterator(meeting_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".redecode-")) names.push_back(name);
    }
    return names;
  }
  // The full pass's JSON for the microphone track: one segment per (from, to, weak-word
  // midpoints); each weak word lasts 200 ms around its midpoint.
  void write_full_pass_json(
      const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::vector<std::uint64_t>>>& rows) {
    std::string body = R"({"transcription":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& [from, to, weak] = rows[i];
      if (i) body += ",";
      // Each segment opens with a confident word at 0.9 over its first 100 ms, so a segment with
      // an empty weak list still has a token.
      body += R"({"offsets":{"from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) +
              R"(},"text":"words","tokens":[{"text":" sure","p":0.9,"offsets":{"from":)" + std::to_string(from) +
              R"(,"to":)" + std::to_string(from + 100) + "}}";
      for (std::uint64_t mid : weak) {
        // Midpoints are unsigned and must be at least 100, or the subtraction would wrap around. A
        // midpoint of 1000 gives a word from 900 to 1100.
        body += R"(,{"text":" weak","p":0.05,"offsets":{"from":)" + std::to_string(mid - 100) + R"(,"to":)" +
                std::to_string(mid + 100) + "}}";
      }
      body += "]}";
    }
    ASSERT_TRUE(support::write_file_atomic(meeting_dir() / "mic.whisper.json", body + "]}").has_value());
  }
  // A single-track job: 160,000 samples are 10 seconds, the microphone track is also the meeting
  // audio, and source_wavs has one entry, which the second pass requires.
  MeetingTranscriptionRequest plan() {
    MeetingTranscriptionRequest p;
    p.mic_track = track("mic.wav", speech_samples(160'000));
    p.audio = p.mic_track;
    p.output_paths = track_output_paths(meeting_dir(), "meeting");
    p.source_wavs = {p.mic_track.path};
    return p;
  }
  // The result of a first pass, with two segments that meet at 5000 ms like the rows the tests
  // write. The transcript is rendered from the segments, so a rebuilt one differs just where a
  // text was replaced.
  MeetingAsrOutcome outcome_of(const MeetingTranscriptionRequest& p) {
    MeetingAsrOutcome outcome;
    outcome.segments = {you(0, 5000, "one two three four"), you(5000, 10'000, "five six seven eight")};
    outcome.transcript = render_transcript_text(outcome.segments);
    outcome.source_wavs = p.source_wavs;
    outcome.audio = p.audio;
    return outcome;
  }
  // Changes outcome in place and returns how many segments got a new text.
  std::size_t second_pass(MeetingAsrOutcome& outcome, const MeetingTranscriptionRequest& p) {
    return on_clock([&] {
      return run_redecode_second_pass(outcome, p, WhisperCppEngine{config_}, std::nullopt, MeetingAsrSources{}, deps_);
    });
  }
  void script_answer(const std::string& text) { write_script("txt " + fixture("a.txt", text + "\n").string() + "\n"); }

  WhisperRunnerDeps deps_;
  support::log::testing::ScopedRecordingLogger logs_;
};

TEST_F(RedecodeTest, ThresholdKnobIsClamped) {
  struct Case {
    std::optional<std::string> value;
    float threshold;
  };
  // The range is 0.01 to 0.5: 0 is raised to the lower end and 0.9 lowered to the upper, while 0.3
  // is kept. An unset knob and text that is no number both give 0.15.
  const Case cases[] = {{std::nullopt, 0.15f}, {"0", 0.01f}, {"0.9", 0.5f}, {"abc", 0.15f}, {"0.3", 0.3f}};
  for (const Case& c : cases) {
    ASSERT_TRUE(update_meeting_setting("TOLVANE_MEETING_REDECODE_THRESHOLD", c.value).has_value());
    EXPECT_FLOAT_EQ(redecode_threshold(), c.threshold) << c.value.value_or("<unset>");
  }
}

TEST_F(RedecodeTest, LengthGuardAcceptsSixTenthsToEighteenTenths) {
  // Joins n numbered words with single spaces; n = 0 gives an empty string.
  auto words = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? " w" : "w") + std::to_string(i);
    return text;
  };
  struct Case {
    int previous, replacement;
    bool ok;
  };
  // Against ten words, 6 and 18 are the limits, at ratios of 0.6 and 1.8, and both are accepted.
  // An empty original behaves like one word: one new word passes and two are too many. An empty
  // replacement is refused.
  const Case cases[] = {{10, 5, false}, {10, 6, true}, {10, 18, true}, {10, 19, false},
                        {0, 1, true},   {0, 2, false}, {3, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(redecode_length_ok(words(c.previous), words(c.replacement)), c.ok)
        << c.previous << " -> " << c.replacement;
  }
  // The refused cases are 10 to 5, 10 to 19, 0 to 2 and 3 to 0, with one warning for each. The
  // count is taken before the white-space check below.
  EXPECT_EQ(logs_.sink().count(Level::Warn, "[redecode] rejected re-decode (length guard); keeping original"), 4u);
  // Words are split at any Unicode white space.
  EXPECT_TRUE(redecode_length_ok("a\u00a0b\u2003c", "x y z"));
}

TEST(RedecodePrompt, KeepsTheLastTwoHundredCharactersBeforeTheSpan) {
  const std::string hundred(100, 'a');
  // Text is gathered up to the first segment that does not start before the span. The one at 9000
  // therefore ends the walk for a span at 5000, and "unsorted" behind it is not reached although
  // it starts at 3000.
  const std::vector<MeetingTranscriptSegment> segments{
      you(0, 1000, "  " + hundred + "  "), you(1000, 2000, std::string(199, 'b')),
      you(2000, 3000, std::string(199, 'c')), you(9000, 9500, "after"), you(3000, 4000, "unsorted")};
  // 100 + 1 + 199 + 1 + 199 = 500 characters; the last 200 are a space and the c's.
  EXPECT_EQ(redecode_prompt_context(segments, 5000), " " + std::string(199, 'c'));
  // A segment starting exactly at the span does not count. At 1 the first segment does, even
  // though it runs on to 1000, because its start decides; its outer spaces are trimmed.
  EXPECT_EQ(redecode_prompt_context(segments, 0), "");
  EXPECT_EQ(redecode_prompt_context(segments, 1), hundred);
  // Characters, not bytes.
  std::string accents;
  // Each of these characters takes two bytes in UTF-8, so the text has 600 bytes and its last 200
  // characters begin at byte 200.
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  EXPECT_EQ(redecode_prompt_context({you(0, 1, accents)}, 10), accents.substr(200));
}

TEST_F(RedecodeTest, SliceHoldsExactlyTheSpansSamples) {
  // The samples count up from 0, so a sample's value is also its position and the first value
  // shows where the slice began. All 16,000 values fit into 16 bits.
  TrackSummary mic = track("mic.wav", testing::ramp_samples(16'000, 0, 1));
  struct Case {
    std::uint64_t start, end;
    std::size_t first, count;
  };
  // Positions are milliseconds times 16: 250 to 500 ms starts at sample 4000 and holds 4000. A
  // span from 900 to 5000 ms is cut at the end of the audio, 16,000 - 14,400 = 1600 samples. One
  // wholly past the end still succeeds, with an empty slice.
  const Case cases[] = {{0, 1000, 0, 16'000}, {250, 500, 4000, 4000}, {900, 5000, 14'400, 1600}, {2000, 3000, 0, 0}};
  for (const Case& c : cases) {
    const std::filesystem::path slice = meeting_dir() / "slice.wav";
    ASSERT_TRUE(write_redecode_slice(mic.path, slice, c.start, c.end).has_value());
    const auto samples = read_samples(slice);
    ASSERT_EQ(samples.size(), c.count) << c.start;
    if (c.count) {
      EXPECT_EQ(samples.front(), static_cast<std::int16_t>(c.first)) << c.start;
    }
  }
  auto missing = write_redecode_slice(meeting_dir() / "absent.wav", meeting_dir() / "slice.wav", 0, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("open slice src: ")) << missing.error();
}

TEST_F(RedecodeTest, SpanIsTranscribedWithItsPromptAndItsFilesRemoved) {
  TrackSummary mic = track("mic.wav", speech_samples(32'000));
  script_answer("  fresh words  ");
  config_.prompt = "meeting prompt";
  auto text = on_clock([&] {
    return redecode_low_confidence_spans(mic.path, 500, 1500, config_, "  earlier words ", std::nullopt, deps_);
  });
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, std::optional<std::string>("fresh words"));
  EXPECT_EQ(transcribed_files(), (std::vector<std::string>{".redecode-500.asr.wav"}));
  // The span's own prompt takes the place of the meeting prompt in config_, with its outer spaces
  // removed. The answer is trimmed in the same way.
  EXPECT_EQ(first_call_value("--prompt"), "earlier words");
  EXPECT_TRUE(slice_leftovers().empty());

  // A blank prompt keeps the meeting's; no text is success without text.
  write_script("");
  auto none =
      on_clock([&] { return redecode_low_confidence_spans(mic.path, 0, 1000, config_, "   ", std::nullopt, deps_); });
  // When the tool produces no text, the call returns the runner's error and not an empty optional.
  // The slice files are removed on this path too.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "whisper.cpp returned no confident speech transcript");
  // The log also holds the earlier decode, so the prompt has to be read from the latest call.
  const std::vector<std::string> last = calls().back();
  auto prompt = std::find(last.begin(), last.end(), "--prompt");
  ASSERT_NE(prompt, last.end());
  ASSERT_NE(prompt + 1, last.end());
  EXPECT_EQ(*(prompt + 1), "meeting prompt");
  EXPECT_TRUE(slice_leftovers().empty());
}

TEST_F(RedecodeTest, SpanBeyondTheAudioHasNoSlice) {
  TrackSummary mic = track("mic.wav", speech_samples(16'000));
  // The audio is 1 second long, so the slice for 5000 to 6000 ms comes out empty. The call fails
  // while summarizing it, before the tool is started, and still clears the slice away.
  auto result = redecode_low_confidence_spans(mic.path, 5000, 6000, config_, "", std::nullopt, deps_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "slice summary failed");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(slice_leftovers().empty());
}

TEST_F(RedecodeTest, WeakWordsWithinFourSecondsFlagTheirSegment) {
  set_knob("TOLVANE_MEETING_REDECODE", "1");
  struct Case {
    std::uint64_t second_weak_mid;
    bool flagged;
  };
  // The first weak midpoint is at 1000, so 5000 is exactly 4000 ms away and still counts, while
  // 5001 is one millisecond too far.
  const Case cases[] = {{5000, true}, {5001, false}};
  for (const Case& c : cases) {
    // Removes the tool's call log, so the checks on calls see this round alone; otherwise the
    // decode of the first case would show up in the second.
    std::filesystem::remove(log_path());
    logs_.sink().clear();
    MeetingTranscriptionRequest p = plan();
    // The second segment has one weak word, at 7000. It lies within 4 seconds of the other
    // segment's last weak word, yet it stays unflagged, because weak words are not paired across
    // segments.
    write_full_pass_json({{0, 5000, {1000, c.second_weak_mid}}, {5000, 10'000, {7000}}});
    script_answer("uno dos tres cuatro");
    MeetingAsrOutcome outcome = outcome_of(p);
    const std::size_t changed = second_pass(outcome, p);
    EXPECT_EQ(changed, c.flagged ? 1u : 0u) << c.second_weak_mid;
    if (c.flagged) {
      EXPECT_EQ(transcribed_files(), (std::vector<std::string>{".redecode-0.asr.wav"}));
      EXPECT_EQ(outcome.transcript, "[00:00 You] uno dos tres cuatro\n[00:05 You] five six seven eight");
      EXPECT_TRUE(logs_.sink().contains(Level::Info, "[redecode] re-decoded segments; transcript rebuilt"));
    } else {
      EXPECT_TRUE(calls().empty());
      EXPECT_EQ(outcome.transcript, "[00:00 You] one two three four\n[00:05 You] five six seven eight");
      EXPECT_TRUE(logs_.sink().contains(Level::Info, "[redecode] no low-confidence clusters; skipping second pass"));
    }
    EXPECT_TRUE(slice_leftovers().empty());
  }
}

TEST_F(RedecodeTest, SecondPassKeepsTheTranscriptWhenASpanCannotReplaceIt) {
  set_knob("TOLVANE_MEETING_REDECODE", "1");
  struct Case {
    const char* name;
    std::string script;
    const char* warning;
  };
  // Both scripts run on a segment that is flagged. "uno" is one word against four, a ratio of
  // 0.25, so the guard refuses it; exit 3 makes the tool itself fail.
  const Case cases[] = {
      {"too short", "txt " + fixture("short.txt", "uno\n").string() + "\n",
       "[redecode] rejected re-decode (length guard); keeping original"},
      {"tool fails", "exit 3\n", "[redecode] span re-decode failed"},
  };
  for (const Case& c : cases) {
    logs_.sink().clear();
    MeetingTranscriptionRequest p = plan();
    write_full_pass_json({{0, 5000, {1000, 2000}}});
    write_script(c.script);
    MeetingAsrOutcome outcome = outcome_of(p);
    const MeetingAsrOutcome before = outcome;
    EXPECT_EQ(second_pass(outcome, p), 0u) << c.name;
    // Compares the whole outcome, so the segments, the transcript and the other fields must all be
    // as they were before the pass.
    EXPECT_EQ(outcome, before) << c.name;
    EXPECT_TRUE(logs_.sink().contains(Level::Warn, c.warning)) << c.name;
    EXPECT_TRUE(slice_leftovers().empty()) << c.name;
  }
}

TEST_F(RedecodeTest, SecondPassRunsOnlyForSingleTrackWhisperJobsWithTheKnob) {
  MeetingTranscriptionRequest p = plan();
  // The JSON and the script would lead to a replacement, as the weak words are 1000 ms apart and
  // the answer has four words. Each zero below therefore comes from a condition that stops the
  // pass early.
  write_full_pass_json({{0, 5000, {1000, 2000}}});
  script_answer("uno dos tres cuatro");
  MeetingAsrOutcome outcome = outcome_of(p);
  const MeetingAsrOutcome before = outcome;

  EXPECT_EQ(second_pass(outcome, p), 0u);  // knob off
  set_knob("TOLVANE_MEETING_REDECODE", "1");
  EXPECT_EQ(run_redecode_second_pass(outcome, p, NemotronEngine{}, std::nullopt, MeetingAsrSources{}, deps_), 0u);
  // A second source makes this a multi-track meeting. The skip line is expected once, so the two
  // earlier refusals must not have logged it.
  outcome.source_wavs.push_back(meeting_dir() / "system.wav");
  EXPECT_EQ(second_pass(outcome, p), 0u);
  EXPECT_EQ(logs_.sink().count(Level::Info, "[redecode] skipped: multi-track meeting (single-track only for now)"), 1u);
  EXPECT_TRUE(calls().empty());
  // Takes back the test's own change, so the comparison shows what the pass itself may have
  // altered.
  outcome.source_wavs = before.source_wavs;
  EXPECT_EQ(outcome, before);
}

TEST_F(RedecodeTest, BiggerModelReplacesTheMeetingModelWhenItExists) {
  // The file holds just a word of text, so choosing the model here depends on the path and not on
  // loading it. A path that does not exist leaves the whole config as it was.
  const std::filesystem::path big = fixture("ggml-large.bin", "model");
  set_knob("TOLVANE_MEETING_REDECODE_MODEL", big.string());
  EXPECT_EQ(redecode_model(config_, MeetingAsrSources{}).model_path, big);
  EXPECT_TRUE(logs_.sink().contains(Level::Info, "[redecode] using bigger second-pass model"));
  set_knob("TOLVANE_MEETING_REDECODE_MODEL", (dir_.path() / "absent.bin").string());
  EXPECT_EQ(redecode_model(config_, MeetingAsrSources{}), config_);
}

}  // namespace
}  // namespace hesk::meeting
