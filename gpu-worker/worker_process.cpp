/*
 * Joins a Whisper model slot to the worker's request loop. The setup carries callables instead of
 * finished objects, so the AVX2 check, the device probe and the decoder's construction happen when
 * they are called and not while the setup is built. The run function installs the logger before it
 * enters the loop, then flushes replies and log before it hands back the loop's status.
 */
#include "gpu-worker/worker_process.h"

#include <unistd.h>

#include "asr-core/whisper_wrapper.h"
#include "gpu-worker/fd_stream.h"
#include "gpu-worker/gpu_probe.h"
#include "support/log/console_sink.h"
#include "support/log/filter.h"
#include "support/log/logger.h"

namespace gpu_worker {
namespace {

// Loading and transcribing share the one slot, which lives as long as the decoder and stays bound
// to the device given at construction.
class WhisperDecoder : public WorkerDecoder {
 public:
  explicit WhisperDecoder(asr_core::ComputeDevice device) : slot_(device, asr_core::RealtimeSampling::GreedyOnly) {}

  std::expected<std::uint64_t, asr_core::AsrError> load(const DictationLocalAsrConfig& config) override {
    return slot_.load_whisper_model(config);
  }
  std::expected<Transcription, asr_core::AsrError> transcribe(std::span<const float> pcm,
                                                              const DictationLocalAsrConfig& config) override {
    TRY_ASSIGN(auto result, slot_.transcribe_with_retry(pcm, config));
    return Transcription{std::move(result.text), result.load_ms, result.inference_ms};
  }

 private:
  asr_core::WhisperModelSlot slot_;
};

}  // namespace

std::unique_ptr<WorkerDecoder> make_whisper_decoder(asr_core::ComputeDevice device) {
  return std::make_unique<WhisperDecoder>(device);
}

WorkerSetup machine_setup() {
  WorkerSetup setup;
  setup.has_avx2 = has_avx2;
  const SoftwareDevices software = software_devices_from(support::Env::process());
  // The software-device settings are captured by value, so the probe stays usable after this
  // function returns and judges by the same settings on each call.
  setup.probe = [software] { return probe_vulkan_devices(software); };
  setup.make_decoder = make_whisper_decoder;
  return setup;
}

int run_worker_process(const WorkerSetup& setup) {
  // Log lines go to standard error only: standard output carries nothing but reply frames.
  auto logger = std::make_shared<support::log::Logger>(support::log::filter_from_env(support::Env::process()),
                                                       std::vector{support::log::make_stderr_sink()});
  (void)support::log::install_logger(logger);
  FdSource requests(STDIN_FILENO);
  FdSink replies(STDOUT_FILENO);
  // The status is kept until both flushes are done; a failed flush of the replies does not change
  // it.
  int status = worker_main(requests, replies, setup);
  (void)replies.flush();
  logger->flush();
  return status;
}

}  // namespace gpu_worker
