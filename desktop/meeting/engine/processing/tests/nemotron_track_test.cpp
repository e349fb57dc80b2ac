// The track router with the Nemotron engine: the chunk loop over scripted answers (chunks without
// speech skipped, another error failing with the chunk's place), a whole track's error passed on,
// and one run through the process's model cache over a scripted speech engine.
#include <gtest/gtest.h>

#include "desktop/meeting/engine/processing/tests/scripted_nemotron_transcriber.h"
#include "desktop/meeting/engine/processing/tests/track_transcription_fixture.h"
#include "desktop/meeting/engine/processing/track_router.h"
#include "desktop/stt/nemotron_transcription.h"
#include "desktop/stt/tests/model_files.h"
#include "desktop/stt/tests/stt_fixture.h"

namespace hesk::meeting {
namespace {

using testing::speech_samples;

// The scripted transcriber stands in for the model and the conditioning is neutral: the condition
// step changes no sample and the detector reports one span over the whole input. What reaches the
// transcriber therefore keeps the length of its chunk, so the tests can predict WAV sizes and
// times exactly.
class NemotronTrackTest : public testing::TrackTranscriptionTest {
 protected:
  void SetUp() override {
    TrackTranscriptionTest::SetUp();
    deps_.whisper.clock = clock_;
    deps_.nemotron_conditioning.condition = [](std::span<float>) {};
    // A plain pointer to a fixture member, which is declared before deps_ and so is destroyed
    // after it. The detector ignores the model path it is handed.
    deps_.nemotron_conditioning.detector = &detector_;
    deps_.nemotron_conditioning.silero_model = [this] { return std::optional(dir_.path() / "silero.bin"); };
    // deps_ takes the pointer as it is now; a test that puts a new object in scripted_ has to
    // assign it here again.
    deps_.nemotron = scripted_;
  }
  support::Result<TrackAsrResult> transcribe(const TrackSummary& t) {
    return transcribe_meeting_track(t, track_output_paths_for_wav(t.path), NemotronEngine{}, false, std::nullopt, {},
                                    deps_);
  }

  testing::SpeechEverywhere detector_;
  std::shared_ptr<testing::ScriptedNemotronTranscriber> scripted_ =
      std::make_shared<testing::ScriptedNemotronTranscriber>();
  TrackRouterDeps deps_;
};

// 150 s in one-minute chunks: 60 s, 60 s and 30 s.
constexpr std::size_t kThreeChunkSamples = 2'400'000;

// Three calls are made, and the first one's error costs only its own text: "hello" keeps the
// second chunk's 60,000 to 120,000 ms, and "world" is trimmed and ends at 150,000 ms with the
// track. The expected WAV sizes are a 44-byte header plus two bytes a sample, so 60 s gives
// 960,000 * 2 = 1,920,000 bytes.
TEST_F(NemotronTrackTest, ChunksWithoutSpeechAreSkippedAndTheRestShifted) {
  set_knob("TOLVANE_MEETING_FINAL_ASR_CHUNK_SECS", "60");
  scripted_->answer_error("No speech detected \u2014 try speaking again.");
  scripted_->answer_text("hello");
  scripted_->answer_text("  world  ");
  auto result = transcribe(track("mic.wav", speech_samples(kThreeChunkSamples)));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->text, "hello\nworld");
  EXPECT_EQ(result->segments, (std::vector<AsrSegment>{{"hello", 60'000, 120'000}, {"world", 120'000, 150'000}}));
  EXPECT_EQ(scripted_->languages, (std::vector<std::string>{"hi", "hi", "hi"}));
  // Each call got one chunk's conditioned WAV.
  EXPECT_EQ(scripted_->wav_sizes, (std::vector<std::size_t>{44 + 1'920'000, 44 + 1'920'000, 44 + 960'000}));
  // The call leaves no chunk folder behind and writes no transcript file itself.
  EXPECT_FALSE(std::filesystem::exists(meeting_dir() / "mic.asr-chunks"));
  EXPECT_FALSE(std::filesystem::exists(meeting_dir() / "mic.transcript.txt"));
}

// A skip depends on the wording: "no speech" in the middle of a sentence counts, while "No Speech
// here" with its capital S ends the track as an error. When every chunk is skipped, the result is
// an error and not an empty transcript.
TEST_F(NemotronTrackTest, ChunkLoopOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> answers;  // none: "No speech detected ..."; "!x": the error x
    std::string error;
  };
  const Case cases[] = {
      {"another error names the chunk",
       {"fine", "!Nemotron Streaming 3.5 (Q4) transcription failed: boom"},
       "Nemotron chunk 2/3 at 01:00 failed: Nemotron Streaming 3.5 (Q4) transcription failed: boom"},
      {"every chunk without speech",
       {std::nullopt, "!the engine heard no speech", std::nullopt},
       "Nemotron returned no speech transcript"},
      {"a different case is no skip", {"!No Speech here"}, "Nemotron chunk 1/3 at 00:00 failed: No Speech here"},
  };
  set_knob("TOLVANE_MEETING_FINAL_ASR_CHUNK_SECS", "60");
  TrackSummary mic = track("mic.wav", speech_samples(kThreeChunkSamples));
  for (const Case& c : cases) {
    // A fresh transcriber for each case, so answers left unused by a loop that stopped early
    // cannot reach the next case.
    scripted_ = std::make_shared<testing::ScriptedNemotronTranscriber>();
    deps_.nemotron = scripted_;
    for (const auto& answer : c.answers) {
      if (!answer) {
        scripted_->answer_error("No speech detected \u2014 try speaking again.");
      } else if (answer->starts_with("!")) {
        // The "!" only marks the answer as an error in the table and is cut off before scripting.
        scripted_->answer_error(answer->substr(1));
      } else {
        scripted_->answer_text(*answer);
      }
    }
    auto result = transcribe(mic);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

// 960,000 zero samples fill the first one-minute chunk and 10 s of speech follow. The detector
// would report speech in the zeros too, so the skip has to come from elsewhere. The one answer
// must land on the second chunk, at 60,000 to 70,000 ms.
TEST_F(NemotronTrackTest, SilentChunkIsNotSentToTheModel) {
  set_knob("TOLVANE_MEETING_FINAL_ASR_CHUNK_SECS", "60");
  std::vector<std::int16_t> samples(960'000, 0);
  std::vector<std::int16_t> loud = speech_samples(160'000);
  samples.insert(samples.end(), loud.begin(), loud.end());
  scripted_->answer_text("late start", 40);
  auto result = transcribe(track("mic.wav", samples));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(scripted_->languages.size(), 1u);
  EXPECT_EQ(result->segments, (std::vector<AsrSegment>{{"late start", 60'000, 70'000}}));
}

// One second of audio with no chunk length set goes to the model in one call, so the error arrives
// without the "Nemotron chunk" prefix. On success the text is trimmed, the single segment spans 0
// to 1000 ms and the model's 250 ms are handed through.
TEST_F(NemotronTrackTest, WholeTrackPassesTheModelsSentenceOn) {
  scripted_->answer_error("No speech detected \u2014 try speaking again.");
  auto failed = transcribe(track("mic.wav", speech_samples(16'000)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No speech detected \u2014 try speaking again.");

  scripted_->answer_text(" namaste ", 250);
  auto result = transcribe(track("mic.wav", speech_samples(16'000)));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (TrackAsrResult{"namaste", {{"namaste", 0, 1000}}, 250}));
}

// A speech engine that answers every run with `text` and keeps what it heard.
struct ScriptedSpeechEngine final : stt::NemotronEngine {
  struct Session final : stt::NemotronEngineSession {
    // Sessions and models hold a plain reference to the engine, so it must outlive them.
    explicit Session(ScriptedSpeechEngine& e) : engine(e) {}
    support::Result<stt::NemotronEngineText> run(std::span<const float> pcm,
                                                 std::optional<std::string_view> language) override {
      engine.samples_heard = pcm.size();
      engine.language_heard = language ? std::string(*language) : "<none>";
      // The text is read at each run, so a test can change the answer after the model is loaded.
      return stt::NemotronEngineText{engine.text, std::nullopt};
    }
    ScriptedSpeechEngine& engine;
  };
  struct Model final : stt::NemotronEngineModel {
    explicit Model(ScriptedSpeechEngine& e) : engine(e) {}
    support::Result<std::unique_ptr<stt::NemotronEngineSession>> open_session() override {
      return std::make_unique<Session>(engine);
    }
    std::string backend_name() const override { return "CPU"; }
    std::string architecture() const override { return "parakeet"; }
    ScriptedSpeechEngine& engine;
  };
  support::Result<std::unique_ptr<stt::NemotronEngineModel>> load(const std::filesystem::path& path) override {
    // Only the file name is kept, which leaves the temporary folder out of the comparison.
    loaded.push_back(path.filename().string());
    return std::make_unique<Model>(*this);
  }

  std::string text;
  std::vector<std::string> loaded;
  std::size_t samples_heard = 0;
  std::string language_heard;
};

TEST_F(NemotronTrackTest, RunsOnTheProcessModelCache) {
  auto folder = std::make_shared<stt::testing::SttFolder>();
  folder->place_model(stt::testing::kQ4File, stt::testing::kQ4Size);
  auto engine = std::make_shared<ScriptedSpeechEngine>();
  stt::NemotronServices services;
  // This pointer aims at the folders member but shares ownership of the whole SttFolder, which
  // keeps the folder alive as long as the services use it.
  services.folders = std::shared_ptr<const core::FolderProvider>(folder, &folder->folders);
  services.engine = engine;
  services.clock = clock_;
  deps_.nemotron = nemotron_models_transcriber(std::make_shared<stt::NemotronModels>(std::move(services)));
  TrackSummary mic = track("mic.wav", speech_samples(16'000));

  // The trailing language tag must not appear in the transcript. In the other direction, the
  // track's "hi" reaches the engine as "hi-IN".
  engine->text = "namaste duniya <hi-IN>";
  auto result = transcribe(mic);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->text, "namaste duniya");
  EXPECT_EQ(result->segments, (std::vector<AsrSegment>{{"namaste duniya", 0, 1000}}));
  EXPECT_EQ(engine->loaded, (std::vector<std::string>{stt::testing::kQ4File}));
  EXPECT_EQ(engine->language_heard, "hi-IN");
  EXPECT_EQ(engine->samples_heard, 16'000u);

  // Blank engine text becomes the same sentence that the chunk loop test above scripts for a
  // skipped chunk.
  engine->text = "  ";
  auto empty = transcribe(mic);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "No speech detected \u2014 try speaking again.");
}

}  // namespace
}  // namespace hesk::meeting
