// The worker program itself, started as a child with piped standard streams.

#include <gtest/gtest.h>

#include <chrono>

#include "asr-core/wav_decode.h"
#include "asr-core/whisper_wrapper.h"
#include "gpu-worker/frames.h"
#include "gpu-worker/pipe_stream.h"
#include "gpu-worker/worker_loop.h"
#include "support/process/child.h"
#include "whisper-compat/tests/compat_fixture.h"

namespace gpu_worker {
namespace {

// A guard against a hung child, not a wait the test relies on.
constexpr auto kGuard = std::chrono::seconds(60);

class WorkerChild {
 public:
  explicit WorkerChild(const char* program) {
    support::process::Command command(program);
    command.stdin_mode(support::process::Stdio::Piped)
        .stdout_mode(support::process::Stdio::Piped)
        .stderr_mode(support::process::Stdio::Null)
        .env("TOLVANE_DICTATION_DECODE_PROFILE", "realtime")
        // The software device only, so that a machine with a real GPU still sees no usable one.
        .env("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")
        .env("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
    auto child = support::process::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    stdout_.emplace(*child_->take_stdout());
    stdin_.emplace(*child_->take_stdin());
  }
  ~WorkerChild() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait_until(deadline());
    }
  }

  std::expected<FromWorker, FrameError> read() {
    PipeFrameSource source(*stdout_);
    source.set_deadline(deadline());
    return read_reply_frame(source);
  }
  void send(const ToWorker& request) {
    PipeFrameSink sink(*stdin_);
    sink.set_deadline(deadline());
    ASSERT_TRUE(write_request_frame(sink, request));
  }
  void close_input() { stdin_->close(); }
  std::optional<std::int32_t> exit_code() {
    auto status = child_->wait_until(deadline());
    if (!status) return std::nullopt;
    return status->code();
  }

 private:
  static support::SteadyTime deadline() { return std::chrono::steady_clock::now() + kGuard; }

  std::optional<support::process::Child> child_;
  std::optional<support::process::PipeReader> stdout_;
  std::optional<support::process::PipeWriter> stdin_;
};

TEST(WorkerBinary, WithoutAUsableGpuTheHandshakeIsNoGpuAndTheWorkerExits) {
  WorkerChild worker(TOLVANE_ASR_GPU_PATH);
  auto handshake = worker.read();
  ASSERT_TRUE(handshake) << handshake.error().text;
  const auto* no_gpu = std::get_if<NoGpu>(&*handshake);
  ASSERT_NE(no_gpu, nullptr);
  EXPECT_TRUE(no_gpu->reason == kNoGpuReason || no_gpu->reason == kNoAvx2Reason) << no_gpu->reason;
  EXPECT_EQ(worker.exit_code(), 0);
}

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
  worker.send(Prewarm{config_});
  auto again = worker.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Prewarmed>(*again).load_ms, 0u);

  auto pcm = asr_core::decode_wav_to_16k_mono(compat_test::wav_bytes(compat_test::tones(16000)));
  ASSERT_TRUE(pcm);
  worker.send(Transcribe{77, *pcm, config_});
  auto reply = worker.read();
  ASSERT_TRUE(reply) << reply.error().text;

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

  worker.send(Transcribe{78, {}, config_});
  auto empty = worker.read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<Failed>(*empty).id, 78u);
  EXPECT_EQ(std::get<Failed>(*empty).error, asr_core::AsrError::empty_audio());

  worker.send(Shutdown{});
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST_F(FakeGpuWorker, EndOfInputEndsTheWorkerWithStatusZero) {
  WorkerChild worker(TOLVANE_ASR_GPU_FAKE_GPU_PATH);
  ASSERT_TRUE(worker.read());
  worker.close_input();
  EXPECT_EQ(worker.exit_code(), 0);
}

}  // namespace
}  // namespace gpu_worker
