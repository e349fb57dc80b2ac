// The whisper prewarm against a real GPU worker slot with the stand-in worker program: a worker
// that acknowledges, one that never does (20 s on the manual clock, then a warning; the worker
// stays and no death is counted), and no worker at all (the in-process thread is prewarmed).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/stt/gpu_worker_slot.h"
#include "desktop/stt/speech_readiness.h"
#include "desktop/stt/testing/installed_fake_worker.h"
#include "support/base/spawn_thread.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::stt {
namespace {

using support::log::Level;

class PrewarmWorker : public ::testing::Test {
 protected:
  WorkerClientContext context(const std::string& mode) {
    WorkerClientContext context;
    context.clock = clock_;
    std::filesystem::path exe = installed_.program();
    context.current_exe = [exe] { return support::Result<std::filesystem::path>(exe); };
    context.worker_env = {{"TOLVANE_FAKE_GPU_WORKER", mode}};
    return context;
  }

  // Cloud and Nemotron both answer no, which leaves the on-device whisper branch. The hooks hold
  // `slot` by reference, so the slot must outlive the SpeechPrewarm built from them; the tests
  // declare the slot first for that reason.
  SpeechPrewarmDeps deps(GpuWorkerSlot& slot) {
    SpeechPrewarmDeps deps;
    deps.readiness.cloud_whisper_selected = [] { return false; };
    deps.readiness.nemotron_selected = [] { return false; };
    deps.readiness.local_whisper_decode_config =
        [](std::string_view language) -> support::Result<asr_core::DictationLocalAsrConfig> {
      asr_core::DictationLocalAsrConfig config;
      config.model = "/models/whisper.bin";
      config.language = std::string(language);
      return config;
    };
    // An empty environment leaves the prewarm switch unset, which counts as on.
    deps.env = std::make_shared<support::Env>(support::Env::hermetic());
    deps.start_local_asr = [&slot] { slot.start(); };
    // Fixed to true so the outcome does not depend on the machine; without AVX2 neither prewarm
    // would run.
    deps.has_avx2 = [] { return true; };
    deps.prewarm_gpu_worker = [&slot](const asr_core::DictationLocalAsrConfig& c) { return slot.prewarm(c); };
    deps.prewarm_inproc = [this](const asr_core::DictationLocalAsrConfig&) { ++inproc_prewarms_; };
    return deps;
  }

  testing::InstalledFakeWorker installed_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  int inproc_prewarms_ = 0;
};

TEST_F(PrewarmWorker, AcknowledgedPrewarmStaysOnTheWorker) {
  support::log::testing::ScopedRecordingLogger logs;
  GpuWorkerSlot slot(context("ready"));
  SpeechPrewarm prewarm(deps(slot));
  // The slot was not started by hand: the prewarm starts it through start_local_asr before it
  // offers the model.
  prewarm.prewarm_dictation_asr();
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[asr:worker] GPU model warm"));
  EXPECT_EQ(inproc_prewarms_, 0);
  slot.stop();
}

TEST_F(PrewarmWorker, UnacknowledgedPrewarmWarnsAfterTwentySecondsAndKeepsTheWorker) {
  support::log::testing::ScopedRecordingLogger logs;
  GpuWorkerSlot slot(context("hang"));
  // Started before the prewarm, so the only wait on the clock is the acknowledgement's.
  slot.start();
  ASSERT_TRUE(slot.has_worker());
  SpeechPrewarmDeps started = deps(slot);
  // The slot is already running, so the prewarm's own start becomes a no-op.
  started.start_local_asr = [] {};
  SpeechPrewarm prewarm(std::move(started));
  auto thread = support::spawn_thread("test-prewarm", [&] { prewarm.prewarm_dictation_asr(); });
  // The clock may move only once the prewarm is waiting on it. An earlier advance would pass
  // before the wait began, and the 20 seconds would then never run out.
  ASSERT_TRUE(clock_->wait_for_waiters(1, std::chrono::seconds(20)));
  // The two advances bracket the limit: at 19 s there is no warning yet, and one more second
  // reaches 20 s and ends the wait.
  clock_->advance(std::chrono::seconds(19));
  EXPECT_FALSE(logs.sink().contains(Level::Warn, "[asr:worker] prewarm ack not received"));
  clock_->advance(std::chrono::seconds(1));
  // The warning is written on the prewarm thread, so the log and the plain int counter are read
  // after the join.
  ASSERT_TRUE(thread.join());
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[asr:worker] prewarm ack not received"));
  EXPECT_TRUE(slot.has_worker());
  EXPECT_EQ(slot.deaths(), 0u);
  EXPECT_FALSE(slot.quarantined());
  // A worker that stays silent still counts as having taken the prewarm, so there is no fallback
  // to the in-process thread.
  EXPECT_EQ(inproc_prewarms_, 0);
  slot.stop();
}

TEST_F(PrewarmWorker, WithoutAWorkerTheInProcessThreadIsPrewarmed) {
  GpuWorkerSlot slot(context("no-gpu"));
  SpeechPrewarm prewarm(deps(slot));
  prewarm.prewarm_dictation_asr();
  // The "no-gpu" worker leaves the slot quarantined, its prewarm declines, and the model goes to
  // the in-process hook once.
  EXPECT_TRUE(slot.quarantined());
  EXPECT_EQ(inproc_prewarms_, 1);
}

}  // namespace
}  // namespace hesk::stt
