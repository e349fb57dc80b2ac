// The program's on-device speech state: the prewarm and the dictation share one engine thread
// and its model slot, whichever comes first.

#include "desktop/app/program_local_asr.h"

#include <atomic>

#include <gtest/gtest.h>

#include "asr-core/testing/scripted_whisper_library.h"
#include "desktop/dictation/dictation_wav.h"
#include "desktop/stt/speech_readiness.h"
#include "desktop/stt/tests/stt_fixture.h"
#include "support/time/manual_clock.h"

namespace hesk::app {
namespace {

class ProgramLocalAsrTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProgramLocalAsr> make_local_asr() {
    stt::LocalAsrRouterDeps deps;
    deps.has_avx2 = [] { return true; };
    deps.decode_config = [](std::string_view) -> support::Result<asr_core::DictationLocalAsrConfig> {
      asr_core::DictationLocalAsrConfig config;
      config.model = "/m/tiny.bin";
      config.language = "en";
      return config;
    };
    deps.is_degenerate_transcript = [](std::string_view) { return false; };
    deps.clock = clock_;
    LocalAsrParts parts;
    // No worker can start here, so the GPU stays out of use and the processor takes everything.
    parts.worker_context = [clock = clock_] {
      stt::WorkerClientContext context;
      context.clock = clock;
      context.current_exe = []() -> support::Result<std::filesystem::path> {
        return std::unexpected(std::string("no executable in this test"));
      };
      return context;
    };
    parts.inproc_slot = [library = library_, made = made_] {
      ++*made;
      asr_core::DecodeHost host;
      host.env = support::Env::hermetic();
      host.physical_cores = [] { return 2u; };
      host.available_parallelism = [] { return 2u; };
      return std::make_unique<asr_core::WhisperModelSlot>(asr_core::ComputeDevice::cpu(),
                                                          asr_core::RealtimeSampling::ByDevice, host, library);
    };
    return std::make_shared<ProgramLocalAsr>(std::move(deps), std::move(parts));
  }

  // The program's prewarm over `local`, with the stored choice on the on-device whisper path and
  // the decode settings naming `model`.
  stt::SpeechPrewarm prewarm_over(const std::shared_ptr<ProgramLocalAsr>& local, std::string model = "/m/tiny.bin") {
    folder_.store_prefs("local", "oriserve");
    stt::SttSetupPolicy policy = stt::build_stt_setup_policy(16ull << 30);
    policy.setup_kind = stt::SttSetupKind::LocalRequired;
    stt::SpeechPathWiring wiring;
    wiring.folders = std::shared_ptr<const core::FolderProvider>(&folder_.folders, [](const core::FolderProvider*) {});
    wiring.policy = std::make_shared<stt::SttSetupPolicy>(policy);
    wiring.cloud.env = std::make_shared<support::Env>(support::Env::hermetic());
    wiring.local_whisper_model_present = [] { return true; };
    wiring.local_whisper_decode_config =
        [model](std::string_view) -> support::Result<asr_core::DictationLocalAsrConfig> {
      asr_core::DictationLocalAsrConfig config;
      config.model = model;
      config.language = "hi";
      return config;
    };
    wire_local_asr_hooks(wiring, local);
    return stt::SpeechPrewarm(stt::speech_prewarm_deps(wiring));
  }

  std::string speech_wav() const { return dictation::encode_dictation_wav(std::vector<float>(16000, 0.1f)); }

  stt::testing::SttFolder folder_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<asr_core::testing::ScriptedLibrary> library_ = std::make_shared<asr_core::testing::ScriptedLibrary>();
  std::shared_ptr<std::atomic<int>> made_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ProgramLocalAsrTest, ThePrewarmLoadsIntoTheSlotTheNextDictationDecodesOn) {
  library_->script = {{std::string(" send the notes ")}};
  auto local = make_local_asr();
  // Another file than the dictation's, so the slot's loads tell the two apart.
  prewarm_over(local, "/m/prewarmed.bin").prewarm_dictation_asr();

  // The dictation queues behind the prewarm on the same engine thread: when it answers, the
  // prewarm's load has happened first, in the one slot there is.
  auto heard = local->route_local_asr(speech_wav(), "en");
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->transcript, "send the notes");
  EXPECT_EQ(made_->load(), 1);
  EXPECT_EQ(library_->loads, (std::vector<std::string>{"/m/prewarmed.bin", "/m/tiny.bin"}));
  EXPECT_EQ(library_->passes.size(), 1u);
}

TEST_F(ProgramLocalAsrTest, AFirstDictationAndLaterPrewarmsStartTheEnginesOnce) {
  library_->script = {{std::string(" hello ")}};
  auto local = make_local_asr();
  ASSERT_TRUE(local->route_local_asr(speech_wav(), "en"));
  stt::SpeechPrewarm prewarm = prewarm_over(local);
  prewarm.prewarm_dictation_asr();
  prewarm.prewarm_dictation_asr();
  library_->script = {{std::string(" again ")}};
  auto second = local->route_local_asr(speech_wav(), "en");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->transcript, "again");
  EXPECT_EQ(made_->load(), 1);
  EXPECT_EQ(library_->loads.size(), 1u);
}

}  // namespace
}  // namespace hesk::app
