// The program's own dictation wiring, as start-up builds it.

#include <gtest/gtest.h>

#include "desktop/app/dictation_wiring.h"
#include "desktop/dictation/dictation_wav.h"
#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/models/local_whisper_decode.h"
#include "desktop/meeting/engine/models/tests/model_tree.h"
#include "desktop/stt/dictation_stt.h"
#include "desktop/stt/local_asr_router.h"
#include "support/runtime/executor.h"
#include "support/time/manual_clock.h"

namespace hesk::app {
namespace {

// Builds the dictation parts through the program's own wiring functions, over a test tree of tools
// and models, and checks that they give meeting processing's answers. The first test sends a
// meeting chunk through the speech service and expects the sentence for whichever piece the tree
// lacks. The second takes the local router's dependencies and calls the transcript check and the
// decode configuration directly.
TEST(ProgramDictationWiring, AMeetingTakeIsRefusedWithTheSentenceOfTheMissingMeetingEngine) {
  struct Case {
    const char* name;
    std::function<void(meeting::testing::ModelTree&)> arrange;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"nothing installed", [](meeting::testing::ModelTree&) {}, meeting::kWhisperToolMissingSentence},
      {"no voice-activity model",
       [](meeting::testing::ModelTree& t) {
         // With the tool and a catalog model in place, the missing-tool sentence no longer
         // applies, so the refusal has to name the voice-activity model instead.
         t.tool(t.program_folder() / "whisper-cli");
         t.catalog_model(t.models());
       },
       meeting::kSileroMissingSentence},
  };
  auto clock = std::make_shared<support::ManualClock>();
  const std::string wav = dictation::encode_dictation_wav(std::vector<float>(1600, 0.1f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own tree, so that files arranged for one cannot satisfy the next.
    meeting::testing::ModelTree tree;
    c.arrange(tree);
    ProgramDictation dictation = program_dictation(std::make_shared<StartupServices>(), nullptr,
                                                   std::make_shared<support::BlockingPool>(), clock, tree.sources());
    ASSERT_TRUE(dictation.services);
    ASSERT_TRUE(dictation.services->speech);
    support::Result<dictation::DictationSttResult> heard =
        dictation.services->speech->transcribe_dictation(wav, "en", /*meeting_chunk=*/true);
    ASSERT_FALSE(heard);
    EXPECT_EQ(heard.error(), c.sentence);
  }
}

TEST(ProgramDictationWiring, LocalRouterTakesMeetingProcessingsChecks) {
  meeting::testing::ModelTree tree;
  stt::LocalAsrRouterDeps deps =
      program_local_asr_router_deps(tree.sources(), std::make_shared<support::ManualClock>());
  ASSERT_TRUE(deps.is_degenerate_transcript);
  struct Case {
    const char* transcript;
    bool usable;
  };
  const Case cases[] = {{"[BLANK_AUDIO]", false}, {"...", false}, {"please send the notes", true}};
  for (const Case& c : cases) {
    asr_core::LocalAsrOutput output;
    output.transcript = c.transcript;
    // The check consumes the output, which is why each transcript gets a new one.
    auto checked = stt::check_local_transcript(std::move(output), deps.is_degenerate_transcript);
    EXPECT_EQ(checked.has_value(), c.usable) << c.transcript;
  }
  ASSERT_TRUE(deps.decode_config);
  auto missing = deps.decode_config("en");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), meeting::kLocalWhisperModelMissingSentence);

  tree.catalog_model(tree.models());
  // The same deps failed before the model was added, so decode_config has to look at the tree on
  // every call, not once when the deps are built.
  auto found = deps.decode_config("english");
  ASSERT_TRUE(found.has_value()) << found.error();
}

}  // namespace
}  // namespace hesk::app
