/*
 * Runs the voice-activity model download against a fake source, first called directly and then
 * spawned on an executor. A fake built with a sentence fails with it; one built without succeeds.
 */
#include "desktop/stt/vad_model_download.h"

#include <gtest/gtest.h>

#include <memory>

#include "desktop/stt/testing/fake_vad_model_source.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::stt {
namespace {

using support::log::Level;

TEST(VadModelDownload, AFailureIsOneWarningWithItsSentenceAndASuccessSaysNothing) {
  support::log::testing::ScopedRecordingLogger logs;
  testing::FakeVadModelSource failing("the model store is not reachable");
  download_vad_model_task(failing);
  EXPECT_EQ(failing.requests(), 1);
  EXPECT_EQ(logs.sink().count(Level::Warn, "[stt] Silero VAD download failed: the model store is not reachable"), 1u);

  // Drops the first half's warning, so the empty log below speaks for the successful download
  // alone.
  logs.sink().clear();
  testing::FakeVadModelSource working;
  download_vad_model_task(working);
  EXPECT_EQ(working.requests(), 1);
  EXPECT_TRUE(logs.sink().events().empty());
}

TEST(VadModelDownload, TheSpawnedTaskRunsOnTheExecutor) {
  support::log::testing::ScopedRecordingLogger logs;
  support::Executor executor;
  auto source = std::make_shared<testing::FakeVadModelSource>("offline");
  auto handle = spawn_download_vad_model(executor, source);
  // The join comes before the checks because the request and the warning happen on the executor.
  ASSERT_TRUE(handle.join().has_value());
  EXPECT_EQ(source->requests(), 1);
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[stt] Silero VAD download failed: offline"));
  executor.shutdown();
}

}  // namespace
}  // namespace hesk::stt
