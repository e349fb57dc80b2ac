/*
 * Checks which speech engine a meeting gets from a given set of files and knobs, or which sentence
 * explains that there is none. Each case builds its own ModelTree, resolves the engine from the
 * tree's sources and compares the outcome with an Expected. The file sizes sit right at the
 * accepted limits, so a shifted limit or a changed search order makes a case fail. Further tests
 * cover the settings passed to whisper, the engine labels and a repeated look after a model was
 * added.
 */
#include "desktop/meeting/engine/models/asr_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/engine/models/tests/model_tree.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using testing::ModelTree;

// What a resolution must give: a sentence, Nemotron, or the whisper tool with these files
// (paths below the tree's root; an empty VAD path: none).
struct Expected {
  // When set, resolution must fail with exactly this text and the other fields are not looked at.
  std::optional<std::string_view> sentence;
  bool nemotron = false;
  fs::path tool;
  fs::path model;
  fs::path vad;
  std::optional<double> min_segment_confidence;
};

Expected refused(std::string_view sentence) { return Expected{sentence, false, {}, {}, {}, std::nullopt}; }
Expected nemotron_engine() { return Expected{std::nullopt, true, {}, {}, {}, std::nullopt}; }

// The default VAD path is the file that the tree's full install leaves in the models folder, so
// cases name a VAD only when it lies elsewhere or is off.
Expected whisper(fs::path model, fs::path vad = "data/Glossmere/models/ggml-silero-v5.1.2.bin",
                 std::optional<double> confidence = std::nullopt) {
  // The tool is the same in each whisper case: these cases vary the models and knobs, not the
  // search for the tool.
  return Expected{std::nullopt, false, "app/bin/whisper-cli", std::move(model), std::move(vad), confidence};
}

constexpr const char* kModelInModels = "data/Glossmere/models/ggml-oriserve-hinglish-fp16.bin";

TEST(MeetingAsrResolution, EdgeCasesOnATreeOfExactSizes) {
  struct Case {
    const char* name;
    std::function<void(ModelTree&)> arrange;
    Expected expected;
  };
  const stt::NemotronFile& q4 = stt::nemotron_file(stt::NemotronVariant::Q4);
  // The case with an empty tree expects the tool's sentence although the model is absent too,
  // which fixes the order in which missing parts are reported.
  const Case cases[] = {
      {"the recommended Nemotron file one byte short refuses, whisper being ready",
       [&](ModelTree& t) {
         // Whisper is made fully ready first, so the refusal shows that a recommended but damaged
         // Nemotron file does not fall back to whisper.
         t.install_everything();
         t.recommend_nemotron_q4();
         t.file(t.models() / std::string(q4.file_name), q4.exact_size - 1);
       },
       refused(kNemotronMissingSentence)},
      {"the recommended Nemotron file of its exact size is the engine",
       [&](ModelTree& t) {
         // No whisper tool or model is put in place, so the engine has to come from the Nemotron
         // file alone.
         t.recommend_nemotron_q4();
         t.file(t.models() / std::string(q4.file_name), q4.exact_size);
       },
       nemotron_engine()},
      {"no tool and no model: the tool is missing", [](ModelTree&) {}, refused(kWhisperToolMissingSentence)},
      {"a model knob naming a file outside the catalog is ignored for the models folder's",
       [](ModelTree& t) {
         t.install_everything();
         // At 2,000,000 bytes the file is well above the 1,000,000 that suffices for a catalog
         // model, so its name is what rules it out.
         t.file("elsewhere/ggml-large-v3.bin", 2'000'000);
         t.set_env("TOLVANE_WHISPER_CPP_MODEL", (t.root() / "elsewhere/ggml-large-v3.bin").string());
       },
       whisper(kModelInModels)},
      {"a model knob outside the catalog and no catalog model: the model is missing",
       [](ModelTree& t) {
         // The tool and Silero are present, which leaves the whisper model as the one thing that
         // can be reported missing.
         t.tool(t.program_folder() / "whisper-cli");
         t.silero(t.models());
         t.file("elsewhere/ggml-large-v3.bin", 2'000'000);
         t.set_env("TOLVANE_WHISPER_CPP_MODEL", (t.root() / "elsewhere/ggml-large-v3.bin").string());
       },
       refused(kWhisperModelMissingSentence)},
      {"a catalog model of 999,999 bytes is no model",
       [](ModelTree& t) {
         t.install_everything();
         // Replaces the good model of the full install under the same name, so no other catalog
         // model is left to find.
         t.catalog_model(t.models(), 999'999);
       },
       refused(kWhisperModelMissingSentence)},
      {"a catalog model of 1,000,000 bytes is the model",
       [](ModelTree& t) {
         t.install_everything();
         // One byte more than the case before: the lower limit itself is accepted.
         t.catalog_model(t.models(), 1'000'000);
       },
       whisper(kModelInModels)},
      {"of two Silero versions the later is taken",
       [](ModelTree& t) {
         t.install_everything();
         // This file joins the v5.1.2 one from the full install, and the default expectation is
         // that v5.1.2 stays the choice.
         t.silero(t.models(), "ggml-silero-v5.1.0.bin");
       },
       whisper(kModelInModels)},
      {"a Silero file of 99,999 bytes is passed over, though its name is the greatest",
       [](ModelTree& t) {
         t.install_everything();
         // Size has to be checked before the names are compared. If the greatest name were picked
         // first, v5.1.9 would be chosen and then rejected, and the usable v5.1.2 would be lost.
         t.silero(t.models(), "ggml-silero-v5.1.9.bin", 99'999);
       },
       whisper(kModelInModels)},
      {"a Silero file of 99,999 bytes alone is none",
       [](ModelTree& t) {
         t.tool(t.program_folder() / "whisper-cli");
         t.catalog_model(t.models());
         t.silero(t.models(), "ggml-silero-v5.1.2.bin", 99'999);
       },
       refused(kSileroMissingSentence)},
      {"VAD off: nothing is looked for and the tool runs without it",
       [](ModelTree& t) {
         t.install_everything();
         // A Silero file is installed here, so the empty expected path shows that the switch, not
         // a failed search, leaves the VAD out.
         t.set_env("TOLVANE_MEETING_VAD", "off");
       },
       whisper(kModelInModels, "")},
      {"VAD on and no Silero anywhere refuses",
       [](ModelTree& t) {
         // The parts are installed one by one because the full install would bring a Silero file
         // with it.
         t.tool(t.program_folder() / "whisper-cli");
         t.catalog_model(t.models());
       },
       refused(kSileroMissingSentence)},
      {"a Silero file beside the program is found last",
       [](ModelTree& t) {
         t.tool(t.program_folder() / "whisper-cli");
         t.catalog_model(t.models());
         t.silero(t.program_folder() / "resources" / "models");
       },
       whisper(kModelInModels, "app/bin/resources/models/ggml-silero-v5.1.2.bin")},
      {"a Silero file shipped in the install's resources beside bin is found",
       [](ModelTree& t) {
         t.tool(t.program_folder() / "whisper-cli");
         t.catalog_model(t.models());
         // The expected path keeps its "bin/.." part because fs::path equality compares the
         // written elements and does not resolve them. Normalising the resource folders would
         // break this case without changing the file found.
         t.silero(t.root() / "app" / "resources" / "models");
       },
       whisper(kModelInModels, "app/bin/../resources/models/ggml-silero-v5.1.2.bin")},
      {"confidence 1.7 is clamped to 1",
       [](ModelTree& t) {
         t.install_everything();
         // The gate has to be switched on for the confidence to count at all; a later case sets
         // the value without it and expects none.
         t.set_env("TOLVANE_MEETING_WHISPER_CONFIDENCE_GATE", "on");
         t.set_env("TOLVANE_MEETING_WHISPER_MIN_SEGMENT_CONFIDENCE", "1.7");
       },
       whisper(kModelInModels, "data/Glossmere/models/ggml-silero-v5.1.2.bin", 1.0)},
      {"confidence NaN gives the default",
       [](ModelTree& t) {
         t.install_everything();
         t.set_env("TOLVANE_MEETING_WHISPER_CONFIDENCE_GATE", "on");
         // NaN compares false with both ends of the range, so clamping alone would let it through;
         // the expected result is the default 0.75.
         t.set_env("TOLVANE_MEETING_WHISPER_MIN_SEGMENT_CONFIDENCE", "NaN");
       },
       whisper(kModelInModels, "data/Glossmere/models/ggml-silero-v5.1.2.bin", 0.75)},
      {"confidence -0.2 is clamped to 0",
       [](ModelTree& t) {
         t.install_everything();
         t.set_env("TOLVANE_MEETING_WHISPER_CONFIDENCE_GATE", "on");
         // The blanks around the number are part of the case: the value must still be read as -0.2
         // and then raised to 0.
         t.set_env("TOLVANE_MEETING_WHISPER_MIN_SEGMENT_CONFIDENCE", " -0.2 ");
       },
       whisper(kModelInModels, "data/Glossmere/models/ggml-silero-v5.1.2.bin", 0.0)},
      {"a confidence without its gate is not applied",
       [](ModelTree& t) {
         t.install_everything();
         t.set_env("TOLVANE_MEETING_WHISPER_MIN_SEGMENT_CONFIDENCE", "0.3");
       },
       whisper(kModelInModels)},
      {"a model knob starting with ~/ is under HOME, and its Silero beside it wins",
       [](ModelTree& t) {
         t.install_everything();
         t.catalog_model(t.home() / "models");
         // Version 5.0.0 is older than the 5.1.2 in the models folder and still wins, because the
         // version decides only within one folder and the folder beside the whisper model comes
         // first.
         t.silero(t.home() / "models", "ggml-silero-v5.0.0.bin");
         t.set_env("TOLVANE_WHISPER_CPP_MODEL", "~/models/" + std::string(testing::kCatalogModel));
       },
       whisper("home/models/ggml-oriserve-hinglish-fp16.bin", "home/models/ggml-silero-v5.0.0.bin")},
      {"a folder knob starting with ~\\ is a name in the working folder",
       [](ModelTree& t) {
         t.tool(t.program_folder() / "whisper-cli");
         t.silero(t.models());
         // A decoy: if "~\" were expanded like "~/", this model would be found instead of the one
         // in the working folder.
         t.catalog_model(t.home() / "models");
         t.catalog_model(t.working() / "~\\models");
         t.set_env("TOLVANE_WHISPER_CPP_MODEL_DIR", "~\\models");
       },
       whisper("work/~\\models/ggml-oriserve-hinglish-fp16.bin")},
      {"a relative model knob is also looked for beside the program",
       [](ModelTree& t) {
         t.tool(t.program_folder() / "whisper-cli");
         t.silero(t.models());
         t.catalog_model(t.program_folder() / "bundled");
         // The working folder has no "bundled" folder, so the first candidate fails and the one
         // beside the program is taken. The value is stored rather than put in the environment,
         // which covers the other source of a knob.
         t.store("TOLVANE_WHISPER_CPP_MODEL", "bundled/" + std::string(testing::kCatalogModel));
       },
       whisper("app/bin/bundled/ggml-oriserve-hinglish-fp16.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case keeps files and knobs of one case out of the next.
    ModelTree tree;
    c.arrange(tree);
    support::Result<MeetingAsrEngine> engine = resolve_meeting_asr_engine(tree.sources());
    if (c.expected.sentence) {
      ASSERT_FALSE(engine.has_value());
      EXPECT_EQ(engine.error(), *c.expected.sentence);
      // The reason shown to the user must be the same sentence as the error, since the two come
      // from separate calls.
      EXPECT_EQ(meeting_asr_unavailable_reason(tree.sources()), std::string(*c.expected.sentence));
      continue;
    }
    ASSERT_TRUE(engine.has_value()) << engine.error();
    EXPECT_EQ(meeting_asr_unavailable_reason(tree.sources()), std::nullopt);
    if (c.expected.nemotron) {
      EXPECT_TRUE(std::holds_alternative<NemotronEngine>(*engine));
      continue;
    }
    const WhisperCppEngine* found = std::get_if<WhisperCppEngine>(&*engine);
    // This has to be an ASSERT: the lines after it dereference the pointer.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->config.whisper_bin, tree.root() / c.expected.tool);
    EXPECT_EQ(found->config.model_path, tree.root() / c.expected.model);
    // An empty path stands for no VAD and has to be caught here; joined to the root it would be
    // compared as a real path.
    if (c.expected.vad.empty()) {
      EXPECT_EQ(found->config.vad_model, std::nullopt);
    } else {
      EXPECT_EQ(found->config.vad_model, tree.root() / c.expected.vad);
    }
    EXPECT_EQ(found->config.min_segment_confidence, c.expected.min_segment_confidence);
  }
}

// Knobs come from both the environment and the store, some of them out of range. A prompt loses
// its outer blanks, -1 context tokens is a legal value and stays, a silence of -3 ms gives the
// default 100, and an entropy gate of "0" leaves no entropy threshold.
TEST(MeetingAsrResolution, TheWhisperSettingsFollowTheKnobsAndTheEngineItsLabels) {
  ModelTree tree;
  tree.install_everything();
  tree.set_env("TOLVANE_MEETING_WHISPER_ENTROPY_GATE", "0");
  tree.set_env("TOLVANE_MEETING_WHISPER_LOGPROB_THRESHOLD", "-0.5");
  tree.store("TOLVANE_MEETING_WHISPER_PROMPT", "  Hinglish standup  ");
  tree.store("TOLVANE_MEETING_WHISPER_MAX_CONTEXT_TOKENS", "-1");
  tree.store("TOLVANE_MEETING_VAD_MIN_SILENCE_MS", "-3");
  tree.store("TOLVANE_MEETING_ROMANIZE", "no");
  // The recorder has to exist before the engine is resolved, or the two log lines checked below
  // would be missed.
  support::log::testing::ScopedRecordingLogger logs;

  support::Result<MeetingAsrEngine> engine = resolve_meeting_asr_engine(tree.sources());
  ASSERT_TRUE(engine.has_value()) << engine.error();
  const MeetingWhisperConfig& config = std::get<WhisperCppEngine>(*engine).config;
  EXPECT_EQ(config.language, "hi");
  EXPECT_EQ(config.prompt, "Hinglish standup");
  EXPECT_EQ(config.max_context_tokens, -1);
  EXPECT_TRUE(config.suppress_non_speech);
  EXPECT_FALSE(config.no_fallback);
  EXPECT_EQ(config.no_speech_threshold, 0.75f);
  EXPECT_EQ(config.logprob_threshold, -0.5f);
  EXPECT_EQ(config.entropy_threshold, std::nullopt);
  EXPECT_EQ(config.vad_threshold, 0.5f);
  EXPECT_EQ(config.vad_speech_pad_ms, 250);
  EXPECT_EQ(config.vad_min_silence_ms, 100);
  EXPECT_FALSE(config.romanize);
  EXPECT_EQ(meeting_asr_model_label(*engine), std::string(testing::kCatalogModel));
  EXPECT_EQ(meeting_asr_language(*engine), "hi");
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info, "[meeting_engine] whisper model resolved"));
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Info, "[meeting_engine] whisper config resolved"));

  // A default-constructed engine is enough here, as the label and language need no file on disk.
  EXPECT_EQ(meeting_asr_model_label(NemotronEngine{}), "Nemotron Streaming 3.5 (Q4)");
  EXPECT_EQ(meeting_asr_language(NemotronEngine{}), "hi");
}

// Guards against caching a failed search: the same sources are asked again after the file appears,
// with no reset in between.
TEST(MeetingAsrResolution, AModelInstalledAfterAFailedLookIsFoundAtTheNextCall) {
  ModelTree tree;
  tree.tool(tree.program_folder() / "whisper-cli");
  tree.silero(tree.models());
  EXPECT_EQ(meeting_asr_unavailable_reason(tree.sources()), std::string(kWhisperModelMissingSentence));
  // Silero is found although no whisper model exists, so the step that looks beside the whisper
  // model must be skipped rather than end the search.
  EXPECT_TRUE(silero_vad_installed(tree.sources()));
  tree.catalog_model(tree.models());
  EXPECT_EQ(meeting_asr_unavailable_reason(tree.sources()), std::nullopt);
}

}  // namespace
}  // namespace hesk::meeting
