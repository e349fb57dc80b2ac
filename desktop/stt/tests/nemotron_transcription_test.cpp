// The Nemotron model cache and one transcription on it: the language map and the tag cleaner,
// loads counted on a scripted engine (reuse, a variant switch, a cleared cache, a vanished file),
// each failure's sentence, and one run on a tiny synthetic model through the real engine.
#include "desktop/stt/nemotron_transcription.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/stt/tests/model_files.h"
#include "desktop/stt/tests/stt_fixture.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"
#include "testing/parakeet_models/tiny_parakeet.h"

namespace hesk::stt {
namespace {

using testing::kQ4Size;
using testing::kQ8Size;

using testing::SttFolder;

// Surrounding white space and letter case are ignored, but the rest must match in full. Anything
// else gives no code, even "en-US", which is itself an engine code.
TEST(NemotronLanguage, HintsMapToTheTwoEngineCodes) {
  struct Case {
    std::string hint;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"en", "en-US"},
      {"  English  ", "en-US"},
      {"EN", "en-US"},
      {"hi", "hi-IN"},
      {"HINDI", "hi-IN"},
      {"\thi\n", "hi-IN"},
      {"hinglish", std::nullopt},
      {"", std::nullopt},
      {"auto", std::nullopt},
      {"en-US", std::nullopt},
      {"e n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(nemotron_language_code(c.hint), c.code) << "hint '" << c.hint << "'";
}

// A tag is cut only at the very end, after trailing white space, and needs the form of two
// letters, a hyphen and two letters. One tag goes per call, so "two <en-US> <hi-IN>" keeps its
// first. No space is needed before the tag.
TEST(NemotronText, TrailingLanguageTagIsCutOff) {
  struct Case {
    std::string engine;
    std::string cleaned;
  };
  const Case cases[] = {
      {"namaste duniya <hi-IN>", "namaste duniya"},
      {"<en-US>", ""},
      {"a <b> c", "a <b> c"},
      {"x <ab-cd>", "x"},
      {"x <en_US>", "x <en_US>"},
      {"  hello world <en-US>  \n", "hello world"},
      {"tag <en-US> inside", "tag <en-US> inside"},
      {"two <en-US> <hi-IN>", "two <en-US>"},
      {"x <ab-cde>", "x <ab-cde>"},
      {"x<ab-cd>", "x"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_nemotron_text(c.engine), c.cleaned) << "engine '" << c.engine << "'";
}

// A scripted engine: counts loads and live models, answers every run with `text`.
struct ScriptedEngine final : NemotronEngine {
  struct Model;
  struct Session final : NemotronEngineSession {
    explicit Session(ScriptedEngine& e) : engine(e) {}
    support::Result<NemotronEngineText> run(std::span<const float> pcm,
                                            std::optional<std::string_view> language) override {
      // Recorded before the error check, so a run that is made to fail still shows what it was
      // given.
      engine.samples_seen = pcm.size();
      // The marker keeps a call without a language apart from one with an empty language.
      engine.languages_seen.push_back(language ? std::string(*language) : "<none>");
      // A non-empty error text makes the step fail with exactly that text; session_error and
      // load_error work the same way.
      if (!engine.run_error.empty()) return std::unexpected(engine.run_error);
      return NemotronEngineText{engine.text, engine.language};
    }
    ScriptedEngine& engine;
  };
  struct Model final : NemotronEngineModel {
    // Construction and destruction keep live_models exact, so tests can see when the last owner of
    // a model lets go.
    explicit Model(ScriptedEngine& e) : engine(e) { ++engine.live_models; }
    ~Model() override { --engine.live_models; }
    support::Result<std::unique_ptr<NemotronEngineSession>> open_session() override {
      if (!engine.session_error.empty()) return std::unexpected(engine.session_error);
      return std::make_unique<Session>(engine);
    }
    std::string backend_name() const override { return "CPU"; }
    std::string architecture() const override { return "parakeet"; }
    ScriptedEngine& engine;
  };

  // The name and the live count are noted before the error check, so a failed load appears in both
  // lists. Only the file name is kept, because the folder is a temporary one.
  support::Result<std::unique_ptr<NemotronEngineModel>> load(const std::filesystem::path& path) override {
    loaded_paths.push_back(path.filename().string());
    // The cache lets the old model go before it loads another.
    live_at_load.push_back(live_models.load());
    if (!load_error.empty()) return std::unexpected(load_error);
    return std::make_unique<Model>(*this);
  }

  std::vector<std::string> loaded_paths;
  std::vector<int> live_at_load;
  std::atomic<int> live_models{0};
  std::string text = "namaste duniya <hi-IN>";
  // Handed over separately from the tag in text, so the reported language doesn't depend on the
  // tag being cut off.
  std::optional<std::string> language = "hi-IN";
  std::string load_error;
  std::string session_error;
  std::string run_error;
  std::size_t samples_seen = 0;
  std::vector<std::string> languages_seen;
};

class NemotronModelsTest : public ::testing::Test {
 protected:
  // Both files get the exact installed size, which is enough here: the scripted engine never reads
  // them.
  NemotronModelsTest() {
    folder_->place_model("nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf", kQ4Size);
    folder_->place_model("nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf", kQ8Size);
  }

  NemotronModels make() {
    NemotronServices services;
    // Shares ownership of the whole SttFolder while pointing at its folders member, so the folder
    // stays alive as long as the models use it.
    services.folders = std::shared_ptr<const core::FolderProvider>(folder_, &folder_->folders);
    services.engine = engine_;
    // Gives one sample per input byte, so "abc" reaches the engine as 3 samples, and an empty
    // input stands for audio that can't be decoded.
    services.decode_wav = [](std::string_view wav) -> std::expected<std::vector<float>, asr_core::AsrError> {
      if (wav.empty()) return std::unexpected(asr_core::AsrError::empty_audio());
      return std::vector<float>(wav.size(), 0.1f);
    };
    return NemotronModels(std::move(services));
  }

  std::shared_ptr<SttFolder> folder_ = std::make_shared<SttFolder>();
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
};

TEST_F(NemotronModelsTest, CachedVariantIsReusedAndTheOtherReplacesIt) {
  support::log::testing::ScopedRecordingLogger logs;
  NemotronModels models = make();
  auto first = models.run_nemotron_transcription(NemotronVariant::Q4, "abc", " English ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text, "namaste duniya");
  EXPECT_EQ(first->language, "hi-IN");
  EXPECT_EQ(engine_->samples_seen, 3u);
  // "hinglish" has no engine code, so the run goes ahead with no language. The variant is
  // unchanged, so no second load happens.
  ASSERT_TRUE(models.run_nemotron_transcription(NemotronVariant::Q4, "abcd", "hinglish"));
  EXPECT_EQ(engine_->loaded_paths.size(), 1u);
  EXPECT_EQ(engine_->languages_seen, (std::vector<std::string>{"en-US", "<none>"}));

  ASSERT_TRUE(models.run_nemotron_transcription(NemotronVariant::Q8, "abc", "hi"));
  EXPECT_EQ(engine_->loaded_paths, (std::vector<std::string>{"nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf",
                                                             "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf"}));
  // Zero live models at the second load means the Q4 model was freed before Q8 was loaded, so the
  // cache never holds two models in memory.
  EXPECT_EQ(engine_->live_at_load, (std::vector<int>{0, 0}));
  EXPECT_EQ(engine_->live_models.load(), 1);
  EXPECT_EQ(models.cached_variant(), NemotronVariant::Q8);
  // One line for each load and none for the reused model: three runs, two lines.
  EXPECT_EQ(logs.sink().count(support::log::Level::Info, "[nemotron] local model loaded"), 2u);

  // Emptying the cache frees the model; the next run loads it again.
  models.clear_nemotron_model_cache();
  EXPECT_EQ(engine_->live_models.load(), 0);
  ASSERT_TRUE(models.run_nemotron_transcription(NemotronVariant::Q8, "abc", "hi"));
  // The variant is the same as before, so this third load comes from the emptied cache alone.
  EXPECT_EQ(engine_->loaded_paths.size(), 3u);
}

TEST_F(NemotronModelsTest, EmptyingAnEmptyCacheDoesNothing) {
  NemotronModels models = make();
  models.clear_nemotron_model_cache();
  models.clear_nemotron_model_cache();
  EXPECT_EQ(models.cached_variant(), std::nullopt);
  EXPECT_TRUE(engine_->loaded_paths.empty());
  // The cache still works afterwards: one load, then reuse.
  ASSERT_TRUE(models.run_nemotron_transcription(NemotronVariant::Q4, "abc", "en"));
  ASSERT_TRUE(models.run_nemotron_transcription(NemotronVariant::Q4, "abc", "en"));
  EXPECT_EQ(engine_->loaded_paths.size(), 1u);
  EXPECT_EQ(models.cached_variant(), NemotronVariant::Q4);
}

TEST_F(NemotronModelsTest, HeldModelOutlivesTheCacheUntilItsHolderLetsGo) {
  NemotronModels models = make();
  auto held = models.load_nemotron_model(NemotronVariant::Q4);
  ASSERT_TRUE(held) << held.error();
  // Replaces Q4 in the cache, and the returned handle is dropped at once, so the cache alone keeps
  // Q8 alive.
  ASSERT_TRUE(models.load_nemotron_model(NemotronVariant::Q8));
  // Q4 through held and Q8 through the cache: replacing a model drops only the cache's share of
  // it, so a run in progress can't lose its model.
  EXPECT_EQ(engine_->live_models.load(), 2);
  held->reset();
  // The remaining model is Q8; Q4 went with its last holder.
  EXPECT_EQ(engine_->live_models.load(), 1);
}

TEST_F(NemotronModelsTest, InstalledTestRunsBeforeTheCache) {
  NemotronModels models = make();
  ASSERT_TRUE(models.run_nemotron_transcription(NemotronVariant::Q4, "abc", "en"));
  // One byte short now: no longer installed, though the model is still cached.
  std::filesystem::resize_file(folder_->model_path("nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf"), kQ4Size - 1);
  auto again = models.run_nemotron_transcription(NemotronVariant::Q4, "abc", "en");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "Nemotron Streaming 3.5 (Q4) is not installed. Download it in Settings → Speech recognition.");
  // The refusal comes without another load, and the cached model is not used in place of the
  // missing file.
  EXPECT_EQ(engine_->loaded_paths.size(), 1u);
}

TEST_F(NemotronModelsTest, EachFailureHasItsSentence) {
  struct Case {
    std::string name;
    std::string wav = "abc";
    std::string load_error;
    std::string session_error;
    std::string run_error;
    std::string text = "words";
    std::string expected;
    // Tells how far the call got: a model that loaded stays cached even when the session or the
    // run then fails.
    bool cached_after = true;
  };
  // Empty audio leaves nothing cached although loading would have worked, so decoding comes before
  // the load. In the last case the run succeeds, but the text is empty once the tag is cut off,
  // and that is reported as no speech.
  const Case cases[] = {
      {"undecodable audio", "", "", "", "", "words", "recording audio is empty", false},
      {"load fails", "abc", "model load failed: bad tensor (status 4)", "", "", "words",
       "Couldn't load Nemotron Streaming 3.5 (Q8): model load failed: bad tensor (status 4)", false},
      {"session fails", "abc", "", "out of memory (status 7)", "", "words",
       "Couldn't start Nemotron Streaming 3.5 (Q8): out of memory (status 7)", true},
      {"run fails", "abc", "", "", "a stream is active on this model; finish or drop it before run()", "words",
       "Nemotron Streaming 3.5 (Q8) transcription failed: a stream is active on this model; finish or drop it "
       "before run()",
       true},
      {"only a tag", "abc", "", "", "", " <en-US> ", "No speech detected — try speaking again.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, so a model loaded by an earlier one can't hide a load error.
    NemotronModels models = make();
    // All four fields are set on each pass, because the engine is shared and would otherwise keep
    // the previous case's error.
    engine_->load_error = c.load_error;
    engine_->session_error = c.session_error;
    engine_->run_error = c.run_error;
    engine_->text = c.text;
    auto heard = models.run_nemotron_transcription(NemotronVariant::Q8, c.wav, "en");
    ASSERT_FALSE(heard);
    EXPECT_EQ(heard.error(), c.expected);
    EXPECT_EQ(models.cached_variant().has_value(), c.cached_after);
  }
}

TEST_F(NemotronModelsTest, ElapsedTimeCountsFromTheStartOfTheCall) {
  auto clock = std::make_shared<support::ManualClock>();
  NemotronServices services;
  services.folders = std::shared_ptr<const core::FolderProvider>(folder_, &folder_->folders);
  services.engine = engine_;
  services.clock = clock;
  services.decode_wav = [clock](std::string_view) -> std::expected<std::vector<float>, asr_core::AsrError> {
    // Nothing else moves this clock, so an elapsed time of 35 shows that the count starts before
    // decoding.
    clock->advance(std::chrono::milliseconds(35));
    return std::vector<float>(16, 0.0f);
  };
  NemotronModels models(std::move(services));
  // An empty language from the engine is reported as none, not as an empty string.
  engine_->language = "";
  auto heard = models.run_nemotron_transcription(NemotronVariant::Q4, "abc", "en");
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->elapsed_ms, 35u);
  EXPECT_EQ(heard->language, std::nullopt);
}

// The real engine on a tiny parakeet model whose rigged head says "hello world"; the file is
// padded (sparse) to the Q4 size so it counts as installed.
TEST(NemotronEngineRun, TinyParakeetModelTranscribesAWav) {
  SttFolder folder;
  test_parakeet::Geometry g;
  g.head = "tdt";
  g.rigged = true;
  g.script = {{test_parakeet::Vocab::he, 2}, {test_parakeet::Vocab::llo, 1}, {test_parakeet::Vocab::world, 3}};
  const std::filesystem::path path = folder.model_path("nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf");
  // The model is written straight to its path without place_model, so the folder has to be made
  // first.
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(test_parakeet::write_parakeet(path.string(), test_parakeet::make_tiny_parakeet(g)));
  // resize_file also truncates, so a model larger than the Q4 size would lose its end; this makes
  // sure the next step only adds to it.
  ASSERT_LT(std::filesystem::file_size(path), kQ4Size);
  std::filesystem::resize_file(path, kQ4Size);

  // One second of a quiet tone as a 16 kHz mono 16-bit WAV.
  std::vector<float> tone(16000);
  // A step of 0.05 radians per sample is about 127 Hz at 16,000 samples a second, with a peak of
  // 0.2 of full scale.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * static_cast<float>(std::sin(0.05 * i));
  std::string wav = "RIFF";
  // WAV numbers are stored low byte first: 32000 is 0x7D00 and goes out as 00 7D 00 00.
  auto put32 = [&](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) wav.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  auto put16 = [&](std::uint16_t v) {
    wav.push_back(static_cast<char>(v & 0xFF));
    wav.push_back(static_cast<char>(v >> 8));
  };
  // The RIFF size counts what follows this field: 36 bytes of header and 32,000 of samples, 32,036
  // in all.
  put32(36 + 2 * 16000);
  wav += "WAVEfmt ";
  put32(16);
  // Format 1 is plain PCM, and the next value is the channel count.
  put16(1);
  put16(1);
  put32(16000);
  // Bytes per second: 16,000 samples of 2 bytes on one channel. The two fields after it, 2 bytes
  // per frame and 16 bits per sample, have to agree with it.
  put32(32000);
  put16(2);
  put16(16);
  wav += "data";
  put32(2 * 16000);
  // The cast goes through the signed type because converting a negative float straight to an
  // unsigned one is undefined. A trough of -0.2 becomes -6553 and is stored as 0xE667.
  for (float x : tone) put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32767.0f)));

  support::log::testing::ScopedRecordingLogger logs;
  NemotronServices services;
  // Borrowed without ownership; folder is declared before models and so outlives it.
  services.folders = std::shared_ptr<const core::FolderProvider>(&folder.folders, [](const core::FolderProvider*) {});
  // decode_wav is not replaced here, so the header built above has to hold up in the real decoder
  // too.
  services.engine = engine_nemotron_engine();
  NemotronModels models(std::move(services));
  auto heard = models.run_nemotron_transcription(NemotronVariant::Q4, wav, "en");
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->text, "hello world");
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info, "[nemotron] local model loaded"));
  EXPECT_EQ(models.cached_variant(), NemotronVariant::Q4);
}

}  // namespace
}  // namespace hesk::stt
