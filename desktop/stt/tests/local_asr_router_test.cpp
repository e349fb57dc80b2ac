/*
 * Checks how the router picks between the GPU worker and the in-process decoder on the processor.
 * The worker is a fake program whose behaviour is set by an environment variable, and the
 * processor side runs on a scripted library, so the transcript, the recorded passes and the slot's
 * death count tell which side did the work. The router is handed the slot and the engine by the
 * test, which creates both first so that they outlive it, and the slot is started before anything
 * is routed.
 */
#include "desktop/stt/local_asr_router.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "asr-core/testing/scripted_whisper_library.h"
#include "desktop/stt/testing/installed_fake_worker.h"
#include "support/log/testing/recording_sink.h"
#include "whisper-compat/tests/compat_fixture.h"

namespace hesk::stt {
namespace {

using asr_core::testing::ScriptedLibrary;
using support::log::Level;

// Stands in for the degenerate-transcript check. A single letter or digit makes it false; for an
// empty text the loop never runs, so empty counts as only punctuation.
bool only_punctuation(std::string_view text) {
  for (char c : text) {
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold for bytes outside ASCII.
    if (std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

class Router : public ::testing::Test {
 protected:
  WorkerClientContext worker_context(const std::string& mode) {
    WorkerClientContext context;
    // The lambda below captures this local copy of the path, so the context does not depend on the
    // fixture.
    std::filesystem::path exe = installed_.program();
    context.current_exe = [exe] { return support::Result<std::filesystem::path>(exe); };
    context.worker_env = {{"TOLVANE_FAKE_GPU_WORKER", mode}};
    return context;
  }

  // The real clock will do here: with no idle variable set the time-out is 600 s, far beyond the
  // length of a test.
  std::unique_ptr<InprocAsr> inproc() {
    auto library = library_;
    support::Env env = support::Env::hermetic();
    return std::make_unique<InprocAsr>(env, support::real_clock(), [library, env] {
      asr_core::DecodeHost host;
      host.env = env;
      host.physical_cores = [] { return 1u; };
      host.available_parallelism = [] { return 1u; };
      return std::make_unique<asr_core::WhisperModelSlot>(asr_core::ComputeDevice::cpu(),
                                                          asr_core::RealtimeSampling::ByDevice, host, library);
    });
  }

  // Dependencies under which routing can succeed; passing false takes away only AVX2. The model
  // path need not exist, because the scripted library answers for it.
  LocalAsrRouterDeps deps(bool avx2 = true) {
    LocalAsrRouterDeps deps;
    deps.has_avx2 = [avx2] { return avx2; };
    deps.decode_config = [](std::string_view language) {
      asr_core::DictationLocalAsrConfig config;
      config.model = "/models/whisper.bin";
      config.language = std::string(language);
      return support::Result<asr_core::DictationLocalAsrConfig>(config);
    };
    deps.is_degenerate_transcript = only_punctuation;
    return deps;
  }

  // 16000 samples are one second at 16 kHz. The fake worker answers with the number of samples it
  // got, hence "heard 16000" in the test below.
  std::string one_second_wav() { return compat_test::wav_bytes(std::vector<float>(16000, 0.05f)); }

  testing::InstalledFakeWorker installed_;
  std::shared_ptr<ScriptedLibrary> library_ = std::make_shared<ScriptedLibrary>();
};

TEST_F(Router, AHealthyWorkerDecodesAndTheProcessorIsNotUsed) {
  GpuWorkerSlot slot(worker_context("ready"));
  slot.start();
  auto cpu = inproc();
  LocalAsrRouter router(deps(), slot, *cpu);
  auto output = router.route_local_asr(one_second_wav(), "en");
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->transcript, "heard 16000");
  EXPECT_EQ(output->language, "en");
  // No pass on the scripted library proves that the text came from the worker.
  EXPECT_TRUE(library_->passes.empty());
}

TEST_F(Router, DeathsFailOverToTheProcessorThenQuarantine) {
  support::log::testing::ScopedRecordingLogger logs;
  library_->script = {{std::string("from the cpu")}, {std::string("again the cpu")}, {std::string("cpu only")}};
  GpuWorkerSlot slot(worker_context("die"));
  slot.start();
  auto cpu = inproc();
  LocalAsrRouter router(deps(), slot, *cpu);

  const char* expected[] = {"from the cpu", "again the cpu", "cpu only"};
  // The first call kills the worker (1 death) and the second kills its replacement (2), both
  // answered by the processor. The second death brings the quarantine, so the third call goes to
  // the processor without trying a worker and the count stays at 2.
  const std::uint32_t deaths[] = {1, 2, 2};
  for (int call = 0; call < 3; ++call) {
    auto output = router.route_local_asr(one_second_wav(), "en");
    ASSERT_TRUE(output) << call << ": " << output.error();
    EXPECT_EQ(output->transcript, expected[call]) << call;
    EXPECT_EQ(slot.deaths(), deaths[call]) << call;
  }
  EXPECT_TRUE(slot.quarantined());
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[asr] GPU worker died; failing over to CPU, will retry"));
  EXPECT_TRUE(logs.sink().contains(Level::Error, "[asr] GPU quarantined for session; CPU only"));
}

TEST_F(Router, RefusalsAndRejectedTranscripts) {
  GpuWorkerSlot slot(worker_context("no-gpu"));
  slot.start();
  auto cpu = inproc();
  {
    // The recording is a good one, so the missing AVX2 alone causes this refusal.
    LocalAsrRouter router(deps(false), slot, *cpu);
    EXPECT_EQ(router.route_local_asr(one_second_wav(), "en").error(), kNoAvx2Sentence);
  }
  LocalAsrRouter router(deps(), slot, *cpu);
  // Nine bytes are answered as an empty recording, while the 64 bytes on the next line are enough
  // to be looked at as WAV and fail there.
  EXPECT_EQ(router.route_local_asr("too short", "en").error(), "recording audio is empty");
  EXPECT_EQ(router.route_local_asr(std::string(64, 'x'), "en").error(), "invalid WAV audio: not a valid WAV file");
  library_->script = {{std::string("...!")}};
  EXPECT_EQ(router.route_local_asr(one_second_wav(), "en").error(), "local speech returned no usable transcript");
  // The one pass belongs to "...!". The three refusals before it never reached the decoder, and
  // the rejected transcript was not decoded a second time.
  EXPECT_EQ(library_->passes.size(), 1u);
}

// The outcome follows the predicate passed in: "a." is kept because of its one letter, and the
// empty text is rejected just like "?!".
TEST(CheckLocalTranscript, RejectsOnlyWhatTheCheckRejects) {
  struct Case {
    const char* transcript;
    bool kept;
  };
  const Case cases[] = {{"hello there", true}, {"?!", false}, {"", false}, {"a.", true}};
  for (const auto& c : cases) {
    asr_core::LocalAsrOutput output;
    output.transcript = c.transcript;
    auto checked = check_local_transcript(output, only_punctuation);
    EXPECT_EQ(checked.has_value(), c.kept) << c.transcript;
    if (!c.kept) {
      EXPECT_EQ(checked.error(), "local speech returned no usable transcript") << c.transcript;
    }
  }
}

}  // namespace
}  // namespace hesk::stt
