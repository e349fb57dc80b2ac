/*
 * Drives the model slot that loads a Whisper model, chooses decode settings, runs a pass and turns
 * segments into text. Most tests give the slot a scripted library that returns prepared segments
 * and records loads, passes and parameters, so the settings can be read back after a call. The
 * host settings are injected too, which makes environment variables and core counts part of the
 * test data. transcribe_with_retry loads the model itself when needed, while a direct
 * transcribe_pcm expects it to be loaded already. A final test runs the real library on a tiny
 * model.
 */
#include "asr-core/whisper_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "asr-core/testing/scripted_whisper_library.h"
#include "support/log/testing/recording_sink.h"
#include "whisper-compat/tests/compat_fixture.h"
#include "whisper.h"

namespace asr_core {
namespace {

using testing::ScriptedLibrary;

// Builds a host that knows only the given variables and core counts, so results do not depend on
// the machine. The defaults of 4 and 8 differ on purpose: a test can tell which of the two counts
// was used.
DecodeHost host_with(std::vector<std::pair<std::string, std::string>> variables, unsigned cores = 4,
                     unsigned parallelism = 8) {
  DecodeHost host;
  host.env = support::Env::hermetic();
  for (auto& [name, value] : variables) host.env.set(name, value);
  // The counts are captured by value because the callbacks are used after this function has
  // returned.
  host.physical_cores = [cores] { return cores; };
  host.available_parallelism = [parallelism] { return parallelism; };
  return host;
}

DictationLocalAsrConfig config_for(std::string model) {
  DictationLocalAsrConfig config;
  config.model = std::move(model);
  config.language = "en";
  config.max_context_tokens = 64;
  return config;
}

// Silence at 16000 samples per second. The scripted library supplies the text, so only the length
// matters.
std::vector<float> seconds(float secs) { return std::vector<float>(static_cast<std::size_t>(secs * 16000.0f), 0.0f); }

TEST(WhisperWrapper, ShortRealtimeClipsGetAShortEncoderWindow) {
  struct Case {
    float secs;
    int expected;
  };
  // Whisper's encoder has 50 positions per second of audio. For 20 s that is 1000, and the window
  // of 1152 lies above it and is a multiple of 64. Short clips share the minimum of 768, and from
  // 27 s on the result is 0, which tells the library to use its full window.
  const Case cases[] = {{0.5f, 768},   {5.0f, 768},   {12.8f, 768}, {15.0f, 896}, {20.0f, 1152},
                        {25.0f, 1408}, {26.0f, 1472}, {27.0f, 0},   {28.0f, 0},   {29.0f, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(short_clip_audio_ctx(c.secs), c.expected) << c.secs << " s";
  }
  EXPECT_EQ(short_clip_audio_ctx(std::nanf("")), 768);  // NaN counts as 0 frames, then the minimum
}

TEST(WhisperWrapper, PassSettingsFollowProfileWindowAndDevice) {
  struct Case {
    const char* name;
    ComputeDevice device;
    RealtimeSampling sampling;
    const char* profile;
    float secs;
    whisper_sampling_strategy strategy;
    int best_of_or_beam;
    int audio_ctx;
  };
  // By device, realtime is greedy with 5 candidates on the CPU and a beam of 2 on a GPU.
  // GreedyOnly overrides that with a single candidate even on a GPU. Accuracy uses a beam of 5 and
  // the full window, though a 5 s clip would qualify for a short one.
  const Case cases[] = {
      {"desktop cpu realtime", ComputeDevice::cpu(), RealtimeSampling::ByDevice, "", 5, WHISPER_SAMPLING_GREEDY, 5,
       768},
      {"desktop gpu realtime", ComputeDevice::gpu(1), RealtimeSampling::ByDevice, "realtime", 5,
       WHISPER_SAMPLING_BEAM_SEARCH, 2, 768},
      {"worker realtime", ComputeDevice::gpu(0), RealtimeSampling::GreedyOnly, "", 20, WHISPER_SAMPLING_GREEDY, 1,
       1152},
      {"worker 29 s clip", ComputeDevice::gpu(0), RealtimeSampling::GreedyOnly, "", 29, WHISPER_SAMPLING_GREEDY, 1, 0},
      {"accuracy", ComputeDevice::cpu(), RealtimeSampling::ByDevice, "  ACCURACY ", 5, WHISPER_SAMPLING_BEAM_SEARCH, 5,
       0},
      {"accurate is not accuracy", ComputeDevice::cpu(), RealtimeSampling::GreedyOnly, "accurate", 5,
       WHISPER_SAMPLING_GREEDY, 1, 768},
  };
  support::log::testing::ScopedRecordingLogger logs;
  for (const auto& c : cases) {
    auto library = std::make_shared<ScriptedLibrary>();
    // Rows with an empty profile still set the variable, and that has to count as realtime.
    WhisperModelSlot slot(c.device, c.sampling, host_with({{"TOLVANE_DICTATION_DECODE_PROFILE", c.profile}}), library);
    auto result = slot.transcribe_with_retry(seconds(c.secs), config_for("/m/a.bin"));
    ASSERT_TRUE(result) << c.name;
    // Asserted before passes[0] is read, and it also shows that an ordinary text causes no retry.
    ASSERT_EQ(library->passes.size(), 1u) << c.name;
    const auto& params = library->passes[0].params;
    EXPECT_EQ(params.strategy, c.strategy) << c.name;
    if (c.strategy == WHISPER_SAMPLING_GREEDY) {
      EXPECT_EQ(params.greedy.best_of, c.best_of_or_beam) << c.name;
    } else {
      EXPECT_EQ(params.beam_search.beam_size, c.best_of_or_beam) << c.name;
      EXPECT_EQ(params.beam_search.patience, -1.0f) << c.name;
    }
    EXPECT_EQ(params.audio_ctx, c.audio_ctx) << c.name;
    // One segment is forced only together with a shortened window; with the full window the
    // library may split the audio.
    EXPECT_EQ(params.single_segment, c.audio_ctx != 0) << c.name;
    EXPECT_TRUE(params.no_timestamps) << c.name;
    EXPECT_FALSE(params.detect_language) << c.name;
    EXPECT_EQ(params.n_max_text_ctx, 64) << c.name;
    EXPECT_EQ(library->last_use_gpu, c.device.is_gpu()) << c.name;
    EXPECT_EQ(library->last_gpu_device, static_cast<int>(c.device.gpu_device())) << c.name;
  }
}

TEST(WhisperWrapper, LanguagesMapToEnglishOrHindi) {
  struct Case {
    const char* configured;
    const char* expected;
  };
  // Only forms of English give "en", after trimming and ignoring case. Everything else, including
  // "auto", another language and an empty string, is decoded as Hindi.
  const Case cases[] = {{"English", "en"}, {" en ", "en"}, {"EN", "en"}, {"auto", "hi"}, {"de", "hi"}, {"", "hi"}};
  for (const auto& c : cases) EXPECT_EQ(decode_language(c.configured), c.expected) << c.configured;
}

TEST(WhisperWrapper, ThreadCountFromTheVariableOrTheMachine) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    DecodeProfile profile;
    unsigned cores;
    unsigned parallelism;
    int expected;
  };
  // A positive number in the variable wins and is not clamped. Otherwise realtime uses the
  // physical cores up to 8 and falls back to the logical count. Accuracy works from the logical
  // count instead: with 4 cores and 16 logical processors the answer is 6, not 4. The value
  // 4294967296 is 2 to the power of 32 and has to be ignored, not cut down to 32 bits.
  const Case cases[] = {
      {"twelve, unclamped", "12", DecodeProfile::Realtime, 4, 8, 12},
      {"plus sign and spaces", " +3 ", DecodeProfile::Accuracy, 4, 8, 3},
      {"zero ignored", "0", DecodeProfile::Realtime, 4, 8, 4},
      {"negative ignored", "-3", DecodeProfile::Realtime, 4, 8, 4},
      {"not a number", "many", DecodeProfile::Realtime, 4, 8, 4},
      {"past 32 bits", "4294967296", DecodeProfile::Realtime, 4, 8, 4},
      {"cores clamped to 8", std::nullopt, DecodeProfile::Realtime, 32, 64, 8},
      {"no core count: logical count", std::nullopt, DecodeProfile::Realtime, 0, 2, 2},
      {"nothing known: one", std::nullopt, DecodeProfile::Realtime, 0, 0, 1},
      {"accuracy capped at 6", std::nullopt, DecodeProfile::Accuracy, 4, 16, 6},
      {"accuracy unknown: 4", std::nullopt, DecodeProfile::Accuracy, 4, 0, 4},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> variables;
    // Without a value the variable stays unset, so the count has to come from the machine.
    if (c.variable) variables.emplace_back("TOLVANE_DICTATION_WHISPER_THREADS", *c.variable);
    EXPECT_EQ(whisper_thread_count(c.profile, host_with(variables, c.cores, c.parallelism)), c.expected) << c.name;
  }
}

TEST(WhisperWrapper, DegenerateTextRule) {
  struct Case {
    const char* text;
    bool degenerate;
  };
  // From eight words on, either of two signs is enough. In the first row "the" makes up 4 of 8,
  // too small a share, so only the run of four decides. In the third row the longest run is two,
  // so only the share does.
  const Case cases[] = {
      {"the the the the cat sat on mats", true},         // four in a row
      {"go go go go go go go", false},                   // seven words never are
      {"a a b a c a d a", true},                         // five of eight: 5 × 10 > 8 × 6
      {"one two one three one four one five", false},    // four of eight: 4 × 10 < 8 × 6
      {"yes no yes maybe yes what yes ok yes", false},   // five of nine: 5 × 10 < 9 × 6
      {"Hi, hi! HI. (hi) there friend now okay", true},  // case and punctuation do not make words differ
      {"-- -- -- -- -- -- -- -- -- words", false},       // pieces without letters are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(looks_degenerate(c.text), c.degenerate) << c.text;
  // Lower-casing has to reach letters outside ASCII, quotation marks around a word are stripped,
  // digits stay, and a piece made of dashes leaves no empty word behind.
  EXPECT_EQ(transcript_words("  «Ünïcode»  --  ÉTÉ2 "), (std::vector<std::string>{"ünïcode", "été2"}));
}

TEST(WhisperWrapper, ADegenerateRealtimePassIsRetriedOnceWithTheFullWindow) {
  const std::string repeated = "la la la la la la la la";
  struct Case {
    const char* name;
    const char* profile;
    // Each inner list holds the segments of one pass, in the order the passes run.
    std::vector<std::vector<std::optional<std::string>>> script;
    std::size_t passes;
    std::string text;
  };
  // The repeated text is eight times the same word, so it counts as degenerate. The second row
  // returns it from the retry as well, which shows that there is one retry at most and that its
  // text is accepted as it is.
  const std::vector<Case> cases = {
      {"realtime retry replaces the text", "", {{repeated}, {std::string("clean words")}}, 2, "clean words"},
      {"retried text is not checked again", "", {{repeated}, {repeated}}, 2, repeated},
      {"accuracy never retries", "accuracy", {{repeated}}, 1, repeated},
  };
  for (const auto& c : cases) {
    support::log::testing::ScopedRecordingLogger logs;
    auto library = std::make_shared<ScriptedLibrary>();
    library->script = c.script;
    WhisperModelSlot slot(ComputeDevice::cpu(), RealtimeSampling::ByDevice,
                          host_with({{"TOLVANE_DICTATION_DECODE_PROFILE", c.profile}}), library);
    auto result = slot.transcribe_with_retry(seconds(3), config_for("/m/a.bin"));
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->text, c.text) << c.name;
    ASSERT_EQ(library->passes.size(), c.passes) << c.name;
    if (c.passes == 2) {
      // A clip of 3 s starts with the short window; the retry keeps the greedy strategy and
      // changes to the full window.
      EXPECT_EQ(library->passes[0].params.audio_ctx, 768) << c.name;
      EXPECT_EQ(library->passes[1].params.audio_ctx, 0) << c.name;
      EXPECT_EQ(library->passes[1].params.strategy, WHISPER_SAMPLING_GREEDY) << c.name;
      EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "looks degenerate")) << c.name;
    }
  }
}

// Two passes share one config that is edited in between: the first checks that set values arrive,
// the second how unusable ones are dropped without failing the request.
TEST(WhisperWrapper, ConfigurationReachesTheDecoder) {
  auto library = std::make_shared<ScriptedLibrary>();
  WhisperModelSlot slot(ComputeDevice::cpu(), RealtimeSampling::ByDevice, host_with({}), library);
  DictationLocalAsrConfig config = config_for("/m/a.bin");
  config.language = "German";
  config.prompt = "names";
  config.suppress_non_speech = true;
  config.no_fallback = true;
  config.logprob_threshold = -0.5f;
  config.vad_model = "/m/vad.bin";
  config.vad_threshold = 0.4f;
  config.vad_speech_pad_ms = 30;
  config.vad_min_silence_ms = 120;
  ASSERT_TRUE(slot.transcribe_with_retry(seconds(1), config));
  // The length of 10 keeps the zero byte inside the string. As a C string the prompt would end
  // there, after "bad".
  config.prompt = std::string("bad\0prompt", 10);
  config.no_fallback = false;
  config.vad_model = std::filesystem::path(std::string("/m/\xff"));
  ASSERT_TRUE(slot.transcribe_with_retry(seconds(1), config));

  // Thresholds left unset in the config have to keep the library's own defaults, so these are
  // fetched for comparison rather than written out as numbers.
  whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  const auto& first = library->passes[0];
  EXPECT_EQ(first.language, "hi");
  EXPECT_EQ(first.prompt, "names");
  EXPECT_TRUE(first.params.suppress_nst);
  // A step of 0 means the library does not try again at higher temperatures, which is how
  // no_fallback is carried out.
  EXPECT_EQ(first.params.temperature_inc, 0.0f);
  EXPECT_EQ(first.params.logprob_thold, -0.5f);
  EXPECT_EQ(first.params.entropy_thold, defaults.entropy_thold);
  EXPECT_EQ(first.params.no_speech_thold, defaults.no_speech_thold);
  EXPECT_TRUE(first.params.vad);
  EXPECT_EQ(first.params.vad_params.threshold, 0.4f);
  EXPECT_EQ(first.params.vad_params.min_speech_duration_ms, 250);
  EXPECT_EQ(first.params.vad_params.min_silence_duration_ms, 120);
  EXPECT_EQ(first.params.vad_params.speech_pad_ms, 30);
  EXPECT_EQ(first.params.vad_params.max_speech_duration_s, std::numeric_limits<float>::max());
  const auto& second = library->passes[1];
  EXPECT_EQ(second.prompt, std::nullopt);  // the NUL made the prompt drop out, without an error
  EXPECT_EQ(second.params.temperature_inc, 0.2f);
  EXPECT_FALSE(second.params.vad);  // a VAD path without a UTF-8 form leaves detection off
}

// The slot keeps one model and compares paths to decide whether to reuse it. The scripted library
// counts load attempts and live models, so both reuse and release can be observed.
TEST(WhisperWrapper, LoadsOnlyForADifferentPath) {
  support::log::testing::ScopedRecordingLogger logs;
  auto library = std::make_shared<ScriptedLibrary>();
  WhisperModelSlot slot(ComputeDevice::gpu(3), RealtimeSampling::GreedyOnly, host_with({}), library);
  ASSERT_TRUE(slot.load_whisper_model(config_for("/m/a.bin")));
  EXPECT_EQ(*slot.load_whisper_model(config_for("/m//./a.bin")), 0u);  // the same path, written otherwise
  EXPECT_EQ(library->loads.size(), 1u);
  EXPECT_TRUE(slot.load_whisper_model(config_for("/m/b.bin")));
  EXPECT_EQ(library->loads.size(), 2u);
  EXPECT_EQ(library->live, 1);  // the old model was released first

  // The old model is given up before the new one is tried, so after a failure the slot holds
  // neither a model nor a path.
  auto failed = slot.load_whisper_model(config_for("/m/missing.bin"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AsrError::model_load("no such model"));
  EXPECT_EQ(library->live, 0);
  EXPECT_FALSE(slot.model_path());
  // After a failed load the next request loads again.
  EXPECT_TRUE(slot.load_whisper_model(config_for("/m/b.bin")));
  // The four attempts are a, b, the missing file and b again; the failed one is counted too, and
  // the repeated path b is not mistaken for a loaded model.
  EXPECT_EQ(library->loads.size(), 4u);

  DictationLocalAsrConfig bad = config_for("");
  bad.model = std::filesystem::path(std::string("/m/\xfe"));
  EXPECT_EQ(slot.load_whisper_model(bad).error(), AsrError::model_load("model path is not valid UTF-8"));
}

TEST(WhisperWrapper, FailuresMapToTheirErrors) {
  struct Case {
    const char* name;
    std::vector<float> pcm;
    std::vector<std::vector<std::optional<std::string>>> script;
    bool fail_state;
    AsrError expected;
  };
  // Segments that are blank, empty or without text leave nothing after trimming, and that is an
  // error of its own, not an empty success. A state that cannot be created surfaces as an
  // inference error even though the model did load.
  const std::vector<Case> cases = {
      {"no samples", {}, {}, false, AsrError::empty_audio()},
      {"only blank segments",
       seconds(1),
       {{std::string("  "), std::nullopt, std::string("")}},
       false,
       AsrError::no_transcript()},
      {"no state", seconds(1), {}, true, AsrError::inference("create state: out of memory")},
  };
  for (const auto& c : cases) {
    auto library = std::make_shared<ScriptedLibrary>();
    library->script = c.script;
    library->fail_state = c.fail_state;
    WhisperModelSlot slot(ComputeDevice::cpu(), RealtimeSampling::ByDevice, host_with({}), library);
    auto result = slot.transcribe_with_retry(c.pcm, config_for("/m/a.bin"));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  auto library = std::make_shared<ScriptedLibrary>();
  WhisperModelSlot slot(ComputeDevice::cpu(), RealtimeSampling::ByDevice, host_with({}), library);
  // Calling the pass directly skips the load that transcribe_with_retry does first, so an
  // untouched slot has to refuse.
  EXPECT_EQ(slot.transcribe_pcm(seconds(1), config_for("/m/a.bin"), DecodeProfile::Realtime, false).error(),
            AsrError::inference("model not loaded"));
}

TEST(WhisperWrapper, SegmentsAreTrimmedJoinedAndRomanised) {
  auto library = std::make_shared<ScriptedLibrary>();
  // The three lists serve the three calls below in order. In the first, the segment without text
  // and the blank one add neither words nor extra spaces, and the stray byte becomes the
  // replacement character.
  library->script = {{std::string(" hello "), std::nullopt, std::string(" "), std::string("world\xff ")},
                     {std::string("नमस्ते")},
                     {std::string("plain english")}};
  WhisperModelSlot slot(ComputeDevice::cpu(), RealtimeSampling::ByDevice, host_with({}), library);
  DictationLocalAsrConfig config = config_for("/m/a.bin");
  EXPECT_EQ(slot.transcribe_with_retry(seconds(1), config)->text, "hello world\xef\xbf\xbd");
  config.romanize = true;
  std::string romanised = slot.transcribe_with_retry(seconds(1), config)->text;
  EXPECT_FALSE(romanised.empty());
  EXPECT_EQ(romanised.find("\xe0\xa4"), std::string::npos);  // no Devanagari bytes left
  // Romanising is still on here, and text that is already in Latin letters has to come through
  // unchanged.
  EXPECT_EQ(slot.transcribe_with_retry(seconds(1), config)->text, "plain english");
}

// The real library on a tiny random model: the pass runs end to end and the reuse rule holds.
TEST(WhisperWrapper, DecodesWithTheRealLibraryOnATinyModel) {
  transcribe::testing::TempDir dir;
  std::string path = compat_test::write_model(dir, compat_test::tiny_model(51864, 17, 64), "tiny.bin");
  support::log::testing::ScopedRecordingLogger logs;
  // With no library argument the slot uses the real one instead of a script.
  WhisperModelSlot slot(ComputeDevice::cpu(), RealtimeSampling::ByDevice, host_with({}));
  DictationLocalAsrConfig config = config_for(path);
  config.max_context_tokens = 8;
  config.no_fallback = true;  // random weights fail every quality check; one pass is enough here
  auto first = slot.transcribe_with_retry(compat_test::tones(16000), config);
  auto again = slot.transcribe_with_retry(compat_test::tones(16000), config);
  // Random weights may or may not produce text, so either outcome is accepted, but two runs on the
  // same audio have to agree.
  ASSERT_EQ(first.has_value(), again.has_value());
  if (first) {
    EXPECT_EQ(first->text, again->text);
  } else {
    EXPECT_EQ(first.error(), again.error());
  }
  // Having no usable transcript is the only failure allowed; any other error means that the pass
  // itself broke.
  ASSERT_TRUE(again || again.error().kind() == AsrErrorKind::NoTranscript);
  if (again) {
    // The first call left the model in the slot, so the second spends no time loading.
    EXPECT_EQ(again->load_ms, 0u);
  }
  EXPECT_EQ(slot.load_whisper_model(config_for(dir.file("missing.bin"))).error().kind(), AsrErrorKind::ModelLoad);
}

}  // namespace
}  // namespace asr_core
