/*
 * Checks how knobs, language and model files become the settings for a local whisper run, and how
 * those settings are handed to the dictation worker. Most cases build a ModelTree, ask for the
 * configuration and compare it as a whole with an expected one. Unlike the meeting engine, which
 * refuses without a Silero model, this path goes on without it and logs a warning. A missing or
 * damaged whisper model is still an error.
 */
#include "desktop/meeting/engine/models/local_whisper_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "desktop/meeting/engine/models/detail/decode_for_model.h"
#include "desktop/meeting/engine/models/tests/model_tree.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using support::log::Level;
using testing::ModelTree;

// Used to count the log entries, so it has to follow the wording of the logged warning.
constexpr std::string_view kNoVadWarning = "[local_asr] VAD enabled but no Silero model found";

// Input is trimmed and matched without regard to case, and a blank one gives "hi". A value without
// a mapping is only lowercased: "HI-IN" becomes "hi-in" and is not shortened to "hi".
TEST(LocalWhisperDecode, TheLanguageIsMappedForTheWhisperModel) {
  struct Case {
    const char* given;
    const char* mapped;
  };
  const Case cases[] = {
      {"en", "en"}, {" English ", "en"}, {"hinglish", "hi"}, {"", "hi"},    {"Hindi", "hi"},
      {"hi", "hi"}, {"de", "de"},        {"HI-IN", "hi-in"}, {" \t", "hi"},
  };
  for (const Case& c : cases) EXPECT_EQ(local_whisper_language(c.given), c.mapped) << '"' << c.given << '"';

  // The settings carry the mapped language.
  ModelTree tree;
  tree.install_everything();
  support::Result<LocalWhisperDecodeConfig> config = local_whisper_decode_config(tree.sources(), " English ");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->language, "en");
}

TEST(LocalWhisperDecode, TheGatesAndLimitsOfTheKnobs) {
  // Every case starts from the defaults and states only the fields its knobs change.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::pair<const char*, const char*>> stored;
    // Applied to the expected configuration, never to the one under test.
    std::function<void(LocalWhisperDecodeConfig&)> change;
  };
  const Case cases[] = {
      {"defaults", {}, {}, [](LocalWhisperDecodeConfig&) {}},
      {"no-speech gate off drops its threshold whatever it says",
       {{"TOLVANE_MEETING_WHISPER_NO_SPEECH_GATE", "off"}, {"TOLVANE_MEETING_WHISPER_NO_SPEECH_THRESHOLD", "0.2"}},
       {},
       [](LocalWhisperDecodeConfig& c) { c.no_speech_threshold.reset(); }},
      {"thresholds under their gates",
       {{"TOLVANE_MEETING_WHISPER_NO_SPEECH_THRESHOLD", "0.6"},
        {"TOLVANE_MEETING_WHISPER_LOGPROB_THRESHOLD", "-1"},
        {"TOLVANE_MEETING_WHISPER_ENTROPY_THRESHOLD", "2.4"}},
       {},
       [](LocalWhisperDecodeConfig& c) {
         // Each of the three gates is left unset here, so the thresholds take effect because the
         // gates are on by default.
         c.no_speech_threshold = 0.6f;
         c.logprob_threshold = -1.0f;
         c.entropy_threshold = 2.4f;
       }},
      {"logprob and entropy gates off",
       {{"TOLVANE_MEETING_WHISPER_LOGPROB_GATE", "no"}, {"TOLVANE_MEETING_WHISPER_ENTROPY_GATE", "FALSE"}},
       {},
       [](LocalWhisperDecodeConfig& c) {
         // The two gates are turned off with different spellings, "no" and "FALSE", so both words
         // and the upper case are covered.
         c.logprob_threshold.reset();
         c.entropy_threshold.reset();
       }},
      {"an unreadable gate or threshold gives its default",
       {{"TOLVANE_MEETING_WHISPER_ENTROPY_GATE", "disabled"}, {"TOLVANE_MEETING_WHISPER_LOGPROB_THRESHOLD", "low"}},
       {},
       [](LocalWhisperDecodeConfig&) {}},
      {"context tokens -1 is kept",
       {{"TOLVANE_MEETING_WHISPER_MAX_CONTEXT_TOKENS", "-1"}},
       {},
       [](LocalWhisperDecodeConfig& c) { c.max_context_tokens = -1; }},
      {"context tokens -2 gives 0",
       {{"TOLVANE_MEETING_WHISPER_MAX_CONTEXT_TOKENS", "-2"}},
       {},
       [](LocalWhisperDecodeConfig&) {}},
      {"speech pad -5 gives 250 and silence 0 is kept",
       {{"TOLVANE_MEETING_VAD_SPEECH_PAD_MS", "-5"}, {"TOLVANE_MEETING_VAD_MIN_SILENCE_MS", "0"}},
       {},
       [](LocalWhisperDecodeConfig& c) { c.vad_min_silence_ms = 0; }},
      {"switches and the VAD threshold",
       {{"TOLVANE_MEETING_WHISPER_SUPPRESS_NON_SPEECH", "0"},
        {"TOLVANE_MEETING_WHISPER_NO_FALLBACK", "yes"},
        {"TOLVANE_MEETING_ROMANIZE", "off"},
        {"TOLVANE_MEETING_VAD_THRESHOLD", "0.35"}},
       {},
       [](LocalWhisperDecodeConfig& c) {
         // The four knobs mix "0", "yes" and "off", so the switches are also checked for accepting
         // more than one spelling.
         c.suppress_non_speech = false;
         c.no_fallback = true;
         c.romanize = false;
         c.vad_threshold = 0.35f;
       }},
      {"a stored value wins over the environment and the prompt is trimmed",
       {{"TOLVANE_MEETING_VAD_SPEECH_PAD_MS", "400"}, {"TOLVANE_MEETING_WHISPER_PROMPT", "from the environment"}},
       {{"TOLVANE_MEETING_VAD_SPEECH_PAD_MS", "120"}, {"TOLVANE_MEETING_WHISPER_PROMPT", "  Sprint review  "}},
       [](LocalWhisperDecodeConfig& c) {
         // The environment says 400 and the store 120; 120 has to come out, and the stored prompt
         // replaces the one from the environment.
         c.vad_speech_pad_ms = 120;
         c.prompt = "Sprint review";
       }},
      {"a blank prompt is none", {{"TOLVANE_MEETING_WHISPER_PROMPT", "   "}}, {}, [](LocalWhisperDecodeConfig&) {}},
      {"VAD off: no model looked for",
       {{"TOLVANE_MEETING_VAD", "off"}},
       {},
       [](LocalWhisperDecodeConfig& c) { c.vad_model.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelTree tree;
    tree.install_everything();
    for (const auto& [name, value] : c.env) tree.set_env(name, value);
    for (const auto& [key, value] : c.stored) tree.store(key, value);
    // Fields not assigned below, such as the speech pad, keep the struct's own initial values. The
    // defaults case therefore also checks that those agree with the defaults of the knobs.
    LocalWhisperDecodeConfig expected;
    expected.model_path = tree.models() / std::string(testing::kCatalogModel);
    expected.language = "hi";
    expected.no_speech_threshold = 0.75f;
    expected.logprob_threshold = -0.35f;
    expected.entropy_threshold = 3.0f;
    expected.vad_model = tree.models() / "ggml-silero-v5.1.2.bin";
    // Runs after the common values are filled in, since a change made earlier would be overwritten
    // by them.
    c.change(expected);

    support::Result<LocalWhisperDecodeConfig> config = local_whisper_decode_config(tree.sources(), "hi");
    ASSERT_TRUE(config.has_value()) << config.error();
    // Comparing the whole struct also catches a knob that alters a field it should leave alone.
    EXPECT_EQ(*config, expected);
  }
}

// The count must equal the number of the call, 1 and then 2: the warning is neither repeated
// within a call nor held back after the first one.
TEST(LocalWhisperDecode, AMissingVadModelOnlyWarnsOncePerCall) {
  ModelTree tree;
  tree.catalog_model(tree.models());
  support::log::testing::ScopedRecordingLogger logs;
  for (std::size_t call = 1; call <= 2; ++call) {
    support::Result<LocalWhisperDecodeConfig> config = local_whisper_decode_config(tree.sources(), "hinglish");
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->vad_model, std::nullopt);
    EXPECT_EQ(logs.sink().count(Level::Warn, kNoVadWarning), call);
  }
  // With the VAD switched off nothing is missing.
  tree.set_env("TOLVANE_MEETING_VAD", "0");
  ASSERT_TRUE(local_whisper_decode_config(tree.sources(), "hi").has_value());
  // Still 2 from the loop, so the call with the VAD off added nothing.
  EXPECT_EQ(logs.sink().count(Level::Warn, kNoVadWarning), 2u);
}

TEST(LocalWhisperDecode, WithoutAUsableModelItFailsWithASentence) {
  ModelTree tree;
  // With Silero in place, the failure can only be due to the whisper model.
  tree.silero(tree.models());
  // The only model is a byte short: the search passes it over and nothing is found.
  tree.catalog_model(tree.models(), 999'999);
  support::Result<LocalWhisperDecodeConfig> none = local_whisper_decode_config(tree.sources(), "hi");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), kLocalWhisperModelMissingSentence);

  // A model found and then cut short is refused without being read.
  const fs::path cut = tree.models() / std::string(testing::kCatalogModel);
  // The inner function takes the path directly. Through the public call the search would drop the
  // short file first, and this second check would not be reached.
  support::Result<LocalWhisperDecodeConfig> corrupt = detail::decode_config_for_model(cut, tree.sources(), "hi");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error(), "whisper model file is missing or corrupt: " + cut.string());
  // A deleted file must give the same sentence as a short one, with the path included.
  fs::remove(cut);
  corrupt = detail::decode_config_for_model(cut, tree.sources(), "hi");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error(), "whisper model file is missing or corrupt: " + cut.string());
}

// The numbers differ from one another, for example 11 for the pad and 13 for the silence, so two
// fields swapped in the copy would be noticed. The switches are set to the opposite of their
// defaults, so a switch that is not copied shows up as well.
TEST(LocalWhisperDecode, TheWorkerSettingsCarryEveryField) {
  LocalWhisperDecodeConfig config;
  config.model_path = "/models/m.bin";
  config.language = "en";
  config.max_context_tokens = 7;
  config.prompt = "names";
  config.suppress_non_speech = false;
  config.no_fallback = true;
  config.no_speech_threshold = 0.1f;
  config.logprob_threshold = -0.2f;
  config.entropy_threshold = 2.5f;
  config.vad_model = "/models/v.bin";
  config.vad_threshold = 0.3f;
  config.vad_speech_pad_ms = 11;
  config.vad_min_silence_ms = 13;
  config.romanize = false;
  asr_core::DictationLocalAsrConfig out = dictation_local_asr_config(config);
  // The path changes its field name on the way, from model_path to model.
  EXPECT_EQ(out.model, config.model_path);
  EXPECT_EQ(out.language, "en");
  EXPECT_EQ(out.max_context_tokens, 7);
  EXPECT_EQ(out.prompt, "names");
  EXPECT_FALSE(out.suppress_non_speech);
  EXPECT_TRUE(out.no_fallback);
  EXPECT_EQ(out.no_speech_threshold, 0.1f);
  EXPECT_EQ(out.logprob_threshold, -0.2f);
  EXPECT_EQ(out.entropy_threshold, 2.5f);
  EXPECT_EQ(out.vad_model, config.vad_model);
  EXPECT_EQ(out.vad_threshold, 0.3f);
  EXPECT_EQ(out.vad_speech_pad_ms, 11);
  EXPECT_EQ(out.vad_min_silence_ms, 13);
  EXPECT_FALSE(out.romanize);
}

}  // namespace
}  // namespace hesk::meeting
