// The worker program itself, started as a child with piped standard streams.

#include <gtest/gtest.h>

#include "asr-core/wav_decode.h"
#include "asr-core/whisper_wrapper.h"
#include "gpu-worker/tests/worker_child.h"
#include "gpu-worker/worker_loop.h"
#include "whisper-compat/tests/compat_fixture.h"

namespace gpu_worker {
namespace {

using testing::WorkerChild;

// The child runs with the default GpusOnly setting and sees no Vulkan driver but the software one,
// which it must refuse, so the result is the same on a machine with a real GPU. Both reasons pass
// because worker_main checks the processor before it probes: a machine without AVX2 answers with
// that reason instead.
TEST(WorkerBinary, WithoutAUsableGpuTheHandshakeIsNoGpuAndTheWorkerExits) {
  WorkerChild worker(TOLVANE_ASR_GPU_PATH);
  auto handshake = worker.read();
  ASSERT_TRUE(handshake) << handshake.error().text;
  const auto* no_gpu = std::get_if<NoGpu>(&*handshake);
  ASSERT_NE(no_gpu, nullptr);
  EXPECT_TRUE(no_gpu->reason == kNoGpuReason || no_gpu->reason == kNoAvx2Reason) << no_gpu->reason;
  EXPECT_EQ(worker.exit_code(), 0);
}

// Gives each test a small model file with random weights. The text decoded from it means nothing,
// so tests compare it with another decode of the same samples and not with a fixed sentence.
class FakeGpuWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    model_path_ = compat_test::write_model(dir_, compat_test::tiny_model(51864, 17, 64), "tiny.bin");
    config_.model = model_path_;
    config_.language = "en";
    config_.max_context_tokens = 8;
    config_.no_fallback = true;  // random weights fail every quality check; one pass is enough
  }

  transcribe::testing::TempDir dir_;
  std::string model_path_;
  DictationLocalAsrConfig config_;
};

TEST_F(FakeGpuWorker, ServesPrewarmAndTranscribeWithTheInProcessText) {
  WorkerChild worker(TOLVANE_ASR_GPU_FAKE_GPU_PATH);
  auto handshake = worker.read();
  ASSERT_TRUE(handshake) << handshake.error().text;
  ASSERT_TRUE(std::holds_alternative<Ready>(*handshake));
  EXPECT_EQ(std::get<Ready>(*handshake).device.name, "Fake GPU");

  worker.send(Prewarm{config_});
  auto prewarmed = worker.read();
  ASSERT_TRUE(prewarmed);
  ASSERT_TRUE(std::holds_alternative<Prewarmed>(*prewarmed));
  // The same model a second time must not be loaded again, which shows as a load time of exactly
  // 0.
  worker.send(Prewarm{config_});
  auto again = worker.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Prewarmed>(*again).load_ms, 0u);

  auto pcm = asr_core::decode_wav_to_16k_mono(compat_test::wav_bytes(compat_test::tones(16000)));
  ASSERT_TRUE(pcm);
  worker.send(Transcribe{77, *pcm, config_});
  auto reply = worker.read();
  ASSERT_TRUE(reply) << reply.error().text;

  // The profile must match the one WorkerChild puts in the child's environment, and both sides
  // must get the same samples and configuration. Otherwise the two transcripts could differ
  // without a fault in the worker.
  support::Env env = support::Env::hermetic();
  env.set("TOLVANE_DICTATION_DECODE_PROFILE", "realtime");
  asr_core::DecodeHost host = asr_core::default_decode_host();
  host.env = env;
  asr_core::WhisperModelSlot in_process(asr_core::ComputeDevice::cpu(), asr_core::RealtimeSampling::ByDevice, host);
  auto expected = in_process.transcribe_with_retry(*pcm, config_);
  ASSERT_TRUE(expected) << expected.error().display();
  const auto* done = std::get_if<Done>(&*reply);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->id, 77u);
  EXPECT_FALSE(done->output.transcript.empty());
  EXPECT_EQ(done->output.transcript, expected->text);
  EXPECT_EQ(done->output.model, "tiny.bin");
  EXPECT_EQ(done->output.language, "en");
  EXPECT_EQ(done->output.load_ms, 0u);  // prewarmed

  // An empty recording is answered with Failed under its own id and does not end the loop, so the
  // Shutdown that follows still gives status 0.
  worker.send(Transcribe{78, {}, config_});
  auto empty = worker.read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<Failed>(*empty).id, 78u);
  EXPECT_EQ(std::get<Failed>(*empty).error, asr_core::AsrError::empty_audio());

  worker.send(Shutdown{});
  EXPECT_EQ(worker.exit_code(), 0);
}

// Reading the handshake first makes sure the worker got past its device choice, so the closed pipe
// is what ends it.
TEST_F(FakeGpuWorker, EndOfInputEndsTheWorkerWithStatusZero) {
  WorkerChild worker(TOLVANE_ASR_GPU_FAKE_GPU_PATH);
  ASSERT_TRUE(worker.read());
  worker.close_input();
  EXPECT_EQ(worker.exit_code(), 0);
}

}  // namespace
}  // namespace gpu_worker
