// The track router with the whisper tool: the chunk length knob, when a track is split and into
// which files, chunk pieces moved to track time, the chunk cache, skipped and failing chunks, the
// language probe, progress records and the conversion to transcript segments.
#include "desktop/meeting/engine/processing/track_router.h"

#include <gtest/gtest.h>

#include "desktop/meeting/engine/processing/tests/track_transcription_fixture.h"
#include "desktop/meeting/engine/processing/track_chunks.h"
#include "desktop/meeting/engine/processing/track_language.h"
#include "desktop/meeting/engine/processing/track_progress.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

using support::log::Level;
using testing::speech_samples;

// At 16 samples per millisecond this is 300,000 ms, the chunk length used when the knob is unset.
// Tests add 16 samples to go one millisecond past it.
constexpr std::size_t kSamples300s = 4'800'000;

// Returns the first field with that key. An absent field gives "<missing>", so the comparison in
// the test fails with a readable value instead of ending the run.
std::string field_of(const support::log::LogEvent& event, std::string_view key) {
  for (const auto& f : event.fields)
    if (f.key == key) return f.value;
  return "<missing>";
}

// Adds the router's dependencies and a log recorder to the base fixture. The tests script the fake
// tool, run the router through `transcribe`, then read the tool's call log, the files left in the
// meeting folder and the recorded log events.
class TrackRouterTest : public testing::TrackTranscriptionTest {
 protected:
  void SetUp() override {
    TrackTranscriptionTest::SetUp();
    // With the probe off, a test that scripts one answer gets only transcription calls. The
    // language tests turn it on again themselves.
    set_knob("TOLVANE_MEETING_LANG_AUTODETECT", "0");
    // The whisper run has to wait on the same clock that `on_clock` advances. With another clock
    // `on_clock` would see no waiters and time would never move for the run.
    deps_.whisper.clock = clock_;
    // Conditioning becomes a no-op, so the constant test samples stay as they were written.
    deps_.whisper.conditioning.condition = [](std::span<float>) {};
  }

  // Runs the router on the worker thread of `on_clock`, because the whisper run waits on the
  // manual clock. Capturing the arguments by reference works since `on_clock` collects the result
  // before it returns.
  support::Result<TrackAsrResult> transcribe(const TrackSummary& t, const JobProgressContext& progress = {}) {
    return on_clock([&] {
      return transcribe_meeting_track(t, track_output_paths_for_wav(t.path), WhisperCppEngine{config_}, false,
                                      std::nullopt, progress, deps_);
    });
  }
  // An earlier attempt's transcript of chunk `index` of the microphone track.
  void cache_chunk(int index, const std::string& text) {
    std::filesystem::create_directories(meeting_dir() / "mic.asr-chunks");
    // The fixed "chunk-0000" prefix gives the router's five-digit names only for indexes 0 to 9;
    // index 10 would become "chunk-000010" and not match.
    ASSERT_TRUE(support::write_file_atomic(
                    meeting_dir() / "mic.asr-chunks" / ("chunk-0000" + std::to_string(index) + ".transcript.txt"), text)
                    .has_value());
  }
  // Every later run of the tool gives this same text, without timings, until another script
  // replaces it. The call log is not reset, so calls from before a script change still show up in
  // `calls()`.
  void script_text_answer(const std::string& text) {
    write_script("txt " + fixture("answer.txt", text + "\n").string() + "\n");
  }

  TrackRouterDeps deps_;
  support::log::testing::ScopedRecordingLogger logs_;
};

TEST_F(TrackRouterTest, ChunkLengthKnobStaysWithinOneToFifteenMinutes) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t chunk_ms;
  };
  // The knob is in seconds and the result in milliseconds. 10 s is raised to 60,000 and 5000 s is
  // cut to 900,000, while "0" and "abc" count as no setting and give the default 300,000, not the
  // lower limit.
  const Case cases[] = {{std::nullopt, 300'000}, {"10", 60'000},   {"5000", 900'000},
                        {"0", 300'000},          {"abc", 300'000}, {"120", 120'000}};
  for (const Case& c : cases) {
    auto set = update_meeting_setting("TOLVANE_MEETING_FINAL_ASR_CHUNK_SECS", c.value);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(final_asr_chunk_ms(), c.chunk_ms) << c.value.value_or("<unset>");
  }
}

// The limit is inclusive: a track of 300,000 ms with a chunk length of 300,000 ms is not split, so
// the tool reads one file named after the track and no chunk folder is left.
TEST_F(TrackRouterTest, TrackOfExactlyOneChunkIsTranscribedWhole) {
  script_text_answer("hello there everyone");
  TrackSummary mic = track("mic.wav", speech_samples(kSamples300s));
  ASSERT_EQ(mic.duration_ms, 300'000u);
  auto result = transcribe(mic);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(transcribed_files(), (std::vector<std::string>{"mic.asr.wav"}));
  EXPECT_FALSE(std::filesystem::exists(meeting_dir() / "mic.asr-chunks"));
  EXPECT_EQ(result->text, "hello there everyone");
}

TEST_F(TrackRouterTest, OneMillisecondMoreSplitsIntoTwoChunkFiles) {
  TrackSummary mic = track("mic.wav", speech_samples(kSamples300s + 16));
  ASSERT_EQ(mic.duration_ms, 300'001u);
  // The split is called directly and checked before `transcribe`, because a successful
  // transcription removes the chunk folder.
  auto chunks = split_track_into_chunks(mic, final_asr_chunk_ms());
  ASSERT_TRUE(chunks.has_value()) << chunks.error();
  ASSERT_EQ(chunks->size(), 2u);
  const std::filesystem::path folder = meeting_dir() / "mic.asr-chunks";
  EXPECT_EQ((*chunks)[0].report.path, folder / "chunk-00000.wav");
  EXPECT_EQ((*chunks)[1].report.path, folder / "chunk-00001.wav");
  EXPECT_EQ((*chunks)[0].start_ms, 0u);
  EXPECT_EQ((*chunks)[1].start_ms, 300'000u);
  EXPECT_EQ((*chunks)[0].report.samples_written, kSamples300s);
  EXPECT_EQ((*chunks)[1].report.samples_written, 16u);
  EXPECT_EQ((*chunks)[1].report.duration_ms, 1u);
  // The samples are a constant 3000, so the peak of even a 16-sample chunk is 3000 on a scale
  // where 32767 is full.
  EXPECT_FLOAT_EQ((*chunks)[1].report.peak, 3000.0f / 32767.0f);
  EXPECT_EQ((*chunks)[1].report.native_rate, mic.native_rate);
  // A 44-byte WAV header plus 16 samples of two bytes each.
  EXPECT_EQ(std::filesystem::file_size(folder / "chunk-00001.wav"), 44u + 32u);

  script_text_answer("hello there everyone");
  auto result = transcribe(mic);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(transcribed_files(), (std::vector<std::string>{"chunk-00000.asr.wav", "chunk-00001.asr.wav"}));
  // The text answer carries no timings, so each segment spans its whole chunk. The second one ends
  // at 300,001 ms, the end of the track, and not at a full chunk length.
  EXPECT_EQ(result->segments, (std::vector<AsrSegment>{{"hello there everyone", 0, 300'000},
                                                       {"hello there everyone", 300'000, 300'001}}));
  EXPECT_EQ(testing::read_file(meeting_dir() / "mic.transcript.txt"), "hello there everyone\nhello there everyone");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(TrackRouterTest, CachedChunkIsReusedAndLaterPiecesMoveToTrackTime) {
  cache_chunk(0, "opening remarks\n");
  // These times count from the start of the second chunk. Adding its start of 300,000 ms gives
  // 449,500 to 450,400, and the end is then cut to the track's 450,000.
  write_script("json " + json_fixture("late.json", {{149'500, 150'400, "closing words here"}}).string() + "\n");
  TrackSummary mic = track("mic.wav", speech_samples(7'200'000));
  ASSERT_EQ(mic.duration_ms, 450'000u);
  auto result = transcribe(mic);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Only the second chunk reaches the tool; the text of the first comes from the cache file, with
  // its trailing newline removed.
  EXPECT_EQ(transcribed_files(), (std::vector<std::string>{"chunk-00001.asr.wav"}));
  EXPECT_EQ(result->segments,
            (std::vector<AsrSegment>{{"opening remarks", 0, 300'000}, {"closing words here", 449'500, 450'000}}));
  EXPECT_EQ(result->text, "opening remarks\nclosing words here");
  EXPECT_EQ(logs_.sink().count(Level::Info, "[meeting_engine] reused cached final ASR chunk transcript"), 1u);
}

// A cached transcript counts only if it holds real speech. A lone sound marker is ignored, so the
// tool runs for the first chunk as well and no reuse is logged.
TEST_F(TrackRouterTest, CachedBlankAudioIsTranscribedAgain) {
  cache_chunk(0, "[BLANK_AUDIO]");
  script_text_answer("fresh words here");
  auto result = transcribe(track("mic.wav", speech_samples(kSamples300s + 16)));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(transcribed_files(), (std::vector<std::string>{"chunk-00000.asr.wav", "chunk-00001.asr.wav"}));
  EXPECT_FALSE(logs_.sink().contains(Level::Info, "reused cached"));
}

TEST_F(TrackRouterTest, ChunksWithoutConfidentSpeechAreSkipped) {
  // The tool writes nothing: every run ends "returned no confident speech transcript".
  cache_chunk(0, "opening remarks");
  TrackSummary mic = track("mic.wav", speech_samples(kSamples300s + 16));
  auto result = transcribe(mic);
  ASSERT_TRUE(result.has_value()) << result.error();
  // One chunk with text is enough for the track to succeed; the chunk without speech adds neither
  // text nor an error.
  EXPECT_EQ(result->text, "opening remarks");
  EXPECT_EQ(logs_.sink().count(Level::Info, "[meeting_engine] final ASR chunk had no confident speech"), 1u);

  // Without the cached text neither chunk has speech, and then the whole track fails. `remove`
  // does not throw for a missing file, so this step works even when the successful run has already
  // cleared the folder.
  std::filesystem::remove(meeting_dir() / "mic.asr-chunks" / "chunk-00000.transcript.txt");
  auto none = transcribe(mic);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "whisper.cpp returned no confident speech transcript");
  // A failed track keeps its chunks for the next attempt.
  EXPECT_TRUE(std::filesystem::exists(meeting_dir() / "mic.asr-chunks" / "chunk-00001.wav"));
}

TEST_F(TrackRouterTest, SilentChunkIsSkippedButCounted) {
  // The first 300 seconds are pure zeros and fill exactly one chunk. The 16,000 loud samples after
  // them form a second chunk of one second, from 300,000 to 301,000 ms.
  std::vector<std::int16_t> samples(kSamples300s, 0);
  std::vector<std::int16_t> loud = speech_samples(16'000);
  samples.insert(samples.end(), loud.begin(), loud.end());
  script_text_answer("after the silence");
  std::vector<TranscriptionProgress> seen;
  // The callback runs on the worker thread of `on_clock`. `seen` is read only after `transcribe`
  // has returned, so it needs no lock.
  JobProgressContext progress{[&](TranscriptionProgress p) { seen.push_back(std::move(p)); }, 0, 2};
  auto result = transcribe(track("mic.wav", samples), progress);
  ASSERT_TRUE(result.has_value()) << result.error();
  // The script would answer for any file, so the single entry shows that the silent chunk never
  // reached the tool.
  EXPECT_EQ(transcribed_files(), (std::vector<std::string>{"chunk-00001.asr.wav"}));
  EXPECT_EQ(result->segments, (std::vector<AsrSegment>{{"after the silence", 300'000, 301'000}}));
  // The silent chunk still reports its position, so the label moves from 1/2 to 2/2 without a gap.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].label, "Transcribing 1/2");
  EXPECT_EQ(seen[1].label, "Transcribing 2/2");
  const auto events = logs_.sink().events();
  auto silent = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "[meeting_engine] skipping silent final ASR chunk";
  });
  ASSERT_NE(silent, events.end());
  // The log numbers chunks from 1, while the chunk file names count from 0.
  EXPECT_EQ(field_of(*silent, "chunk"), "1");
  EXPECT_EQ(field_of(*silent, "peak"), "0");
}

TEST_F(TrackRouterTest, FailingChunkNamesItsNumberAndTime) {
  // The cached first chunk needs no run of the tool, so the scripted crash hits the second chunk.
  cache_chunk(0, "opening remarks");
  write_script("exit 1\n");
  auto result = transcribe(track("mic.wav", speech_samples(kSamples300s + 16)));
  ASSERT_FALSE(result.has_value());
  // The second chunk starts at 300,000 ms, shown as 05:00. Only the start of the message is
  // compared, which leaves the rest of the tool's error text free to change.
  EXPECT_TRUE(result.error().starts_with("whisper.cpp chunk 2/2 at 05:00 failed: whisper.cpp crashed (exit code: 1"))
      << result.error();
  // A crash, unlike a chunk without speech, fails the whole track: the text already known for the
  // first chunk is not written out as a transcript.
  EXPECT_FALSE(std::filesystem::exists(meeting_dir() / "mic.transcript.txt"));
}

TEST_F(TrackRouterTest, LanguageProbeMovesOnlyConfidentEnglishAway) {
  set_knob("TOLVANE_MEETING_LANG_AUTODETECT", "1");
  config_.language = "xx";  // tells the configured language from the probe's answers
  TrackSummary mic = track("mic.wav", speech_samples(1600));
  struct Case {
    const char* output;
    const char* language;
  };
  // English is kept only with a probability that can be read and is high enough: 0.43 gives "hi"
  // and 0.500000 gives "en". Letter case does not matter. Another language, even at 0.99, and
  // output without a detection line give "hi" too.
  const Case cases[] = {
      {"auto-detected language: en (p = 0.43)", "hi"},
      {"auto-detected language: en (p = 0.91)", "en"},
      {"auto-detected language: de (p = 0.99)", "hi"},
      {"auto-detected language: EN (p = 0.500000)", "en"},
      {"auto-detected language: en", "hi"},
      {"auto-detected language: en (p = ?)", "hi"},
      {"whisper_init_from_file: loading model", "hi"},
  };
  for (const Case& c : cases) {
    write_script(std::string("dl ") + c.output + "\n");
    EXPECT_EQ(on_clock([&] { return choose_track_language(mic, config_, clock_); }), c.language) << c.output;
    // The whole command line is compared, so a new probe argument has to be added here. The log
    // grows over the cases, hence the last call.
    const std::vector<std::string> probe{"-m", config_.model_path.string(), "-f", mic.path.string(), "-dl"};
    EXPECT_EQ(calls().back(), probe) << c.output;
  }
  EXPECT_EQ(logs_.sink().count(Level::Info, "[meeting_engine] per-track language routed"), std::size(cases));
}

TEST_F(TrackRouterTest, LanguageProbeIsSkippedOrFallsBack) {
  set_knob("TOLVANE_MEETING_LANG_AUTODETECT", "1");
  config_.language = "xx";
  TrackSummary mic = track("mic.wav", speech_samples(1600));

  // The model's file name alone decides this case. No such file exists in the test folder, and the
  // empty call log shows that the probe did not run.
  MeetingWhisperConfig oriserve = config_;
  oriserve.model_path = dir_.path() / "models" / "ggml-ORISERVE-hinglish-fp16.bin";
  EXPECT_EQ(choose_track_language(mic, oriserve, clock_), "hi");
  EXPECT_TRUE(calls().empty());

  write_script("hang\n");
  // The child never ends, so `on_clock` is told to move time while it still runs, until the probe
  // gives up. A failed probe gives the configured "xx", whereas a probe that ran but found no
  // confident English gives "hi".
  EXPECT_EQ(on_clock([&] { return choose_track_language(mic, config_, clock_); }, true), "xx");
  EXPECT_TRUE(logs_.sink().contains(Level::Warn, "[meeting_engine] track language detect failed; using default"));

  MeetingWhisperConfig missing = config_;
  missing.whisper_bin = dir_.path() / "bin" / "absent";
  // No child starts here, so the call returns without `on_clock` having to move time.
  EXPECT_EQ(choose_track_language(mic, missing, clock_), "xx");
  EXPECT_TRUE(logs_.sink().contains(Level::Warn, "[meeting_engine] track language detect spawn failed; using default"));

  set_knob("TOLVANE_MEETING_LANG_AUTODETECT", "off");
  // The script offers confident English, so getting "xx" shows that the knob keeps the probe's
  // answer out.
  write_script("dl auto-detected language: en (p = 0.99)\n");
  EXPECT_EQ(choose_track_language(mic, config_, clock_), "xx");
}

TEST_F(TrackRouterTest, ProbedLanguageReachesTheTranscription) {
  set_knob("TOLVANE_MEETING_LANG_AUTODETECT", "1");
  // Only the probe answers (an output file would land beside a probe without -of), so the
  // transcription itself finds no speech; its command line shows the language.
  write_script("dl auto-detected language: en (p = 0.91)\n");
  auto result = transcribe(track("mic.wav", speech_samples(16'000)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "whisper.cpp returned no confident speech transcript");
  // `first_call_value` passes over the probe's own call, so this is the language given to the
  // transcription.
  EXPECT_EQ(first_call_value("-l"), "en");
}

TEST(TrackProgress, ChunkPositionsCountAcrossTracks) {
  struct Case {
    const char* name;
    std::uint64_t completed, total, chunk, count;
    bool system;
    std::string label;
    std::uint64_t current, shown_total;
  };
  // The position is the chunks completed earlier plus the current one: 2 + 1 shows as 3/4. It
  // stops at the estimate, so 3 + 2 shows as 4/4. A track with more chunks than estimated raises
  // the total, as in 1/5, and a total of 1 gives a label without numbers.
  const Case cases[] = {
      {"second track continues", 2, 4, 1, 2, true, "Transcribing 3/4", 3, 4},
      {"single chunk of a single estimate", 0, 1, 1, 1, false, "Transcribing", 1, 1},
      {"no estimate", 0, 0, 1, 1, false, "Transcribing", 1, 1},
      {"no estimate, many chunks", 0, 0, 2, 3, false, "Transcribing 1/3", 1, 3},
      {"never past the estimate", 3, 4, 2, 2, false, "Transcribing 4/4", 4, 4},
      {"more chunks than estimated", 0, 2, 1, 5, false, "Transcribing 1/5", 1, 5},
  };
  for (const Case& c : cases) {
    std::vector<TranscriptionProgress> seen;
    JobProgressContext progress{[&](TranscriptionProgress p) { seen.push_back(std::move(p)); }, c.completed, c.total};
    report_track_progress(progress, c.chunk, c.count, c.system);
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0],
              (TranscriptionProgress{"transcribing", c.label, c.system ? "system" : "mic", c.current, c.shown_total}))
        << c.name;
  }
}

TEST(TrackProgress, StatusKeepsProgressOnlyWhileATranscriptionRuns) {
  struct Case {
    bool running;
    std::string status;
    bool kept;
  };
  // The running flag and the status text must both say that a transcription runs. If either
  // disagrees, a late progress record is dropped.
  const Case cases[] = {{true, "running", true}, {false, "running", false}, {true, "completed", false}};
  for (const Case& c : cases) {
    support::Mutex<TranscriptionState> status;
    // The lock is taken anew in each statement, so the test holds none when
    // `store_transcription_progress` receives the mutex.
    status.lock()->running = c.running;
    status.lock()->status = c.status;
    TranscriptionProgress record{"transcribing", "Transcribing 1/2", "mic", 1, 2};
    store_transcription_progress(status, record);
    EXPECT_EQ(status.lock()->progress.has_value(), c.kept) << c.status << " " << c.running;
  }
}

TEST(TranscriptSegments, PiecesBecomeLabelledSegments) {
  struct Case {
    const char* name;
    TrackAsrResult result;
    std::vector<MeetingTranscriptSegment> segments;
  };
  // The text is used only when there are no pieces, and its segment then runs from 0 to the 9000
  // ms passed in below. A piece that ends before it starts gets its start as its end: 2000 to 1500
  // becomes 2000 to 2000.
  const Case cases[] = {
      {"text without pieces spans the track",
       {" hello there ", {}, 0},
       {{"mic", "you", "You", 0, 9000, "hello there"}}},
      {"a sound marker gives nothing", {"[MUSIC]", {{"[MUSIC]", 0, 500}}, 0}, {}},
      {"pieces are trimmed, blanks dropped",
       {"a\nb", {{"  first  ", 100, 900}, {"   ", 900, 1000}, {"second", 2000, 1500}}, 0},
       {{"mic", "you", "You", 100, 900, "first"}, {"mic", "you", "You", 2000, 2000, "second"}}},
      {"blank result", {"  ", {}, 0}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_transcript_segments(c.result, "mic", "you", "You", 9000), c.segments) << c.name;
  }
}

}  // namespace
}  // namespace hesk::meeting
