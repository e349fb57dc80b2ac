// The worker on the Vulkan device: Mesa's software device, which the tests' setting lets both the
// probe and the tensor runtime take. The real program answers a Transcribe with the text of the
// CPU decode; a lost device, at the load or in the decode, is a Failed answer, not an abort.

#include <gtest/gtest.h>

#include "asr-core/whisper_wrapper.h"
#include "ggml-compat/src/vulkan/vk_registry.h"
#include "ggml-compat/tests/helpers/vulkan_device.h"
#include "gpu-worker/protocol.h"
#include "gpu-worker/tests/frame_test_support.h"
#include "gpu-worker/tests/worker_child.h"
#include "gpu-worker/worker_loop.h"
#include "gpu-worker/worker_process.h"
#include "whisper-compat/tests/compat_fixture.h"

namespace gpu_worker {
namespace {

class WorkerOnVulkan : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_VULKAN_DEVICE();
    model_path_ = compat_test::write_model(dir_, compat_test::tiny_model(51864, 17, 64), "tiny.bin");
    config_.model = model_path_;
    config_.language = "en";
    config_.max_context_tokens = 8;
    config_.no_fallback = true;  // random weights fail every quality check; one pass is enough
  }

  // The text the desktop program's own CPU decoder gives.
  std::string cpu_text() {
    support::Env env = support::Env::hermetic();
    env.set("TOLVANE_DICTATION_DECODE_PROFILE", "realtime");
    asr_core::DecodeHost host = asr_core::default_decode_host();
    host.env = env;
    asr_core::WhisperModelSlot in_process(asr_core::ComputeDevice::cpu(), asr_core::RealtimeSampling::ByDevice, host);
    auto expected = in_process.transcribe_with_retry(pcm_, config_);
    EXPECT_TRUE(expected) << expected.error().display();
    return expected ? expected->text : std::string();
  }

  transcribe::testing::TempDir dir_;
  std::string model_path_;
  DictationLocalAsrConfig config_;
  const std::vector<float> pcm_ = compat_test::tones(16000);
};

TEST_F(WorkerOnVulkan, TheProgramAnswersTranscribeOnTheSoftwareDeviceWithTheCpuText) {
  if (!std::filesystem::exists(testing::kSoftwareIcd)) {
    SKIP_WITHOUT_SYSTEM_PART("Mesa's software Vulkan driver is not installed (scripts/install-deps)");
  }
  const std::string expected = cpu_text();
  ASSERT_FALSE(expected.empty());

  testing::WorkerChild worker(TOLVANE_ASR_GPU_PATH, testing::ChildDevices::SoftwareForTests);
  auto handshake = worker.read();
  ASSERT_TRUE(handshake) << handshake.error().text;
  const auto* ready = std::get_if<Ready>(&*handshake);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->device.index, 0u);
  EXPECT_FALSE(ready->device.discrete);
  EXPECT_FALSE(ready->device.name.empty());

  worker.send(Transcribe{41, pcm_, config_});
  auto reply = worker.read();
  ASSERT_TRUE(reply) << reply.error().text;
  const auto* done = std::get_if<Done>(&*reply);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->id, 41u);
  EXPECT_EQ(done->output.transcript, expected);
  EXPECT_EQ(done->output.model, "tiny.bin");

  worker.send(Shutdown{});
  EXPECT_EQ(worker.exit_code(), 0);
}

// The device a GPU device number names: the n-th GPU or integrated GPU of the list.
ggml_backend_dev_t gpu_device_numbered(std::uint32_t n) {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
    if ((type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) && n-- == 0) return device;
  }
  return nullptr;
}

// When the device is lost: before the first load, after it, or in the middle of a decode, where
// the driver reports the loss at the end of a submission.
enum class Loss { BeforeLoad, AfterLoad, DuringDecode };

// The machine's decoder on its Vulkan device, which it marks lost at the given moment, as a driver
// that falls over would leave it.
class LosingDecoder : public WorkerDecoder {
 public:
  LosingDecoder(asr_core::ComputeDevice device, Loss loss)
      : decoder_(make_whisper_decoder(device)), device_(gpu_device_numbered(device.gpu_device())), loss_(loss) {}
  ~LosingDecoder() override {
    if (device_ != nullptr) ggml_compat_vulkan_set_device_lost(device_, false);
  }

  std::expected<std::uint64_t, asr_core::AsrError> load(const DictationLocalAsrConfig& config) override {
    lose_if(loss_ == Loss::BeforeLoad);
    auto loaded = decoder_->load(config);
    lose_if(loss_ == Loss::AfterLoad);
    return loaded;
  }
  std::expected<Transcription, asr_core::AsrError> transcribe(std::span<const float> pcm,
                                                              const DictationLocalAsrConfig& config) override {
    lose_if(loss_ == Loss::BeforeLoad);
    if (loss_ == Loss::DuringDecode && device_ != nullptr) ggml_compat_vulkan_lose_at_next_wait(device_);
    return decoder_->transcribe(pcm, config);
  }

 private:
  void lose_if(bool lose) {
    if (lose && device_ != nullptr) ggml_compat_vulkan_set_device_lost(device_, true);
  }

  std::unique_ptr<WorkerDecoder> decoder_;
  ggml_backend_dev_t device_;
  Loss loss_;
};

TEST_F(WorkerOnVulkan, ALostDeviceIsAFailedAnswerAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    Loss loss;
    asr_core::AsrErrorKind kind;
  };
  const Case cases[] = {{"lost before the load", Loss::BeforeLoad, asr_core::AsrErrorKind::ModelLoad},
                        {"lost after the load", Loss::AfterLoad, asr_core::AsrErrorKind::Inference},
                        {"lost during the decode", Loss::DuringDecode, asr_core::AsrErrorKind::Inference}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerSetup setup = machine_setup();
    setup.has_avx2 = [] { return true; };
    std::optional<asr_core::ComputeDevice> used;
    setup.make_decoder = [&](asr_core::ComputeDevice device) {
      used = device;
      return std::make_unique<LosingDecoder>(device, c.loss);
    };
    std::string requests = *request_frame_bytes(Prewarm{config_});
    requests += *request_frame_bytes(Transcribe{7, pcm_, config_});
    requests += *request_frame_bytes(Transcribe{8, pcm_, config_});
    testing::StringSource source(std::move(requests));
    testing::StringSink sink;
    EXPECT_EQ(worker_main(source, sink, setup), 0);
    ASSERT_TRUE(used.has_value());
    ASSERT_TRUE(used->is_gpu());
    ASSERT_NE(gpu_device_numbered(used->gpu_device()), nullptr);

    std::vector<FromWorker> replies;
    testing::StringSource read_back(sink.bytes);
    while (auto reply = read_reply_frame(read_back)) replies.push_back(std::move(*reply));
    // Ready; Prewarmed only when the load came before the loss; then both requests fail.
    const size_t failures_from = c.loss == Loss::BeforeLoad ? 1 : 2;
    ASSERT_EQ(replies.size(), failures_from + 2);
    EXPECT_TRUE(std::holds_alternative<Ready>(replies[0]));
    for (size_t i = failures_from; i < replies.size(); ++i) {
      const auto* failed = std::get_if<Failed>(&replies[i]);
      ASSERT_NE(failed, nullptr) << "reply " << i;
      EXPECT_EQ(failed->id, 7 + (i - failures_from));
      EXPECT_EQ(failed->error.kind(), c.kind) << failed->error.display();
    }
  }
}

}  // namespace
}  // namespace gpu_worker
