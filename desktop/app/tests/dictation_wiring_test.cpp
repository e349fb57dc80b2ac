// The program's own dictation wiring, as start-up builds it.

#include <gtest/gtest.h>

#include "desktop/app/dictation_wiring.h"
#include "desktop/dictation/dictation_wav.h"
#include "desktop/stt/dictation_stt.h"
#include "support/runtime/executor.h"
#include "support/time/manual_clock.h"

namespace hesk::app {
namespace {

TEST(ProgramDictationWiring, AMeetingTakeIsRefusedWithASentenceWhileNoMeetingEngineExists) {
  auto clock = std::make_shared<support::ManualClock>();
  auto services = std::make_shared<StartupServices>();
  ProgramDictation dictation = program_dictation(services, nullptr, std::make_shared<support::BlockingPool>(), clock);
  ASSERT_TRUE(dictation.services);
  ASSERT_TRUE(dictation.services->speech);
  const std::string wav = dictation::encode_dictation_wav(std::vector<float>(1600, 0.1f));
  // An empty seam here threw std::bad_function_call, which lost the take with no voice-error.
  support::Result<dictation::DictationSttResult> heard =
      dictation.services->speech->transcribe_dictation(wav, "en", /*meeting_chunk=*/true);
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error(), stt::kLocalModelRequiredSentence);
}

}  // namespace
}  // namespace hesk::app
