// A tiny-sized random whisper model (d_model 384, 6 heads, 4 + 4 layers, 80 mel bins, the
// multilingual vocabulary of 51865, F16 matrices) on 30 s of audio: the text of the desktop
// program's own CPU decoder, then the text the real worker program answers with on its probed
// Vulkan device, with the times of both and whether the texts are equal. Too slow for a test on
// Mesa's software device (the encoder alone takes about a minute there), so it is a check run by
// hand:
//
//   TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE=1 LP_NUM_THREADS=7 build/bench/gpu-worker/vulkan_worker_tiny_check
//
// The worker is given the setting that lets it take the software device. When the texts differ,
// the first differing token of the two decodes is looked up in-process, with the top-2 logit
// margin of each device there, to tell a near tie of random weights from a numeric fault (this
// process needs the setting too, for the in-process GPU decode).
// Exit status 0 when the texts are equal, 1 when they differ, 2 when a run failed.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr-core/whisper_wrapper.h"
#include "gpu-worker/frames.h"
#include "gpu-worker/gpu_probe.h"
#include "gpu-worker/pipe_stream.h"
#include "support/process/child.h"
#include "testing/whisper_models/legacy_writer.h"
#include "testing/whisper_models/tiny_whisper.h"
#include "whisper-compat/include/whisper.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 30;
constexpr float kPositionScale = 16.0f;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The real tiny model's shapes, random F16 weights, and a vocabulary whose text pieces are
// distinct, so that a changed token changes the text.
std::string write_model(const std::filesystem::path& dir) {
  test_whisper::Geometry g = test_whisper::tiny_sized_geometry(GGML_TYPE_F16);
  g.seed = 5;
  test_whisper::TinyWhisper weights = test_whisper::make_tiny_whisper(g);
  // With the embedding tied to the output, random layers hand each step's token back as the best
  // next one; a stronger position embedding makes the best token change from step to step, so the
  // text is no run of one word (which the decoder would retry).
  if (test_whisper::Tensor* positions = weights.find("dec.pos_emb.weight")) {
    std::vector<float> values = positions->values;
    for (float& v : values) v *= kPositionScale;
    test_whisper::set_tensor(*positions, positions->type, positions->ne, values);
  }
  test_whisper::LegacyFile file = test_whisper::legacy_from(weights);
  file.vocab.resize(50257);
  for (std::size_t i = 26; i < file.vocab.size(); ++i) file.vocab[i] = " w" + std::to_string(i);
  const std::string path = (dir / "ggml-tiny-random.bin").string();
  return test_whisper::write_bytes_to(path, test_whisper::legacy_bytes(file)) ? path : std::string();
}

// A rising tone with a slow beat, so the frames of the window differ from one another.
std::vector<float> audio() {
  std::vector<float> pcm(static_cast<std::size_t>(kSeconds) * 16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double beat = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    pcm[i] = static_cast<float>(0.3 * beat * std::sin(2.0 * std::numbers::pi * (220.0 + 20.0 * t) * t));
  }
  return pcm;
}

asr_core::DictationLocalAsrConfig config_for(const std::string& model) {
  asr_core::DictationLocalAsrConfig config;
  config.model = model;
  config.language = "en";
  config.no_fallback = true;  // random weights fail every quality check; one pass is what is compared
  return config;
}

struct WorkerRun {
  std::string text;
  std::string device;
  std::string error;
  double seconds = 0.0;
  std::uint64_t load_ms = 0;
  std::uint64_t inference_ms = 0;
};

WorkerRun run_worker(const std::vector<float>& pcm, const asr_core::DictationLocalAsrConfig& config) {
  WorkerRun run;
  support::process::Command command(TOLVANE_ASR_GPU_PATH);
  command.stdin_mode(support::process::Stdio::Piped)
      .stdout_mode(support::process::Stdio::Piped)
      .stderr_mode(support::process::Stdio::Inherit)
      .env("TOLVANE_DICTATION_DECODE_PROFILE", "realtime")
      .env(gpu_worker::kSoftwareDeviceSetting, "1");
  auto child = support::process::spawn(command);
  if (!child) {
    run.error = "cannot start the worker: " + child.error();
    return run;
  }
  support::process::PipeReader out = *child->take_stdout();
  support::process::PipeWriter in = *child->take_stdin();
  // A guard against a hung worker: far beyond the minute or two the software device needs.
  const auto deadline = Clock::now() + std::chrono::minutes(20);
  gpu_worker::PipeFrameSource source(out);
  source.set_deadline(deadline);
  gpu_worker::PipeFrameSink sink(in);
  sink.set_deadline(deadline);
  auto handshake = gpu_worker::read_reply_frame(source);
  const auto* ready = handshake ? std::get_if<gpu_worker::Ready>(&*handshake) : nullptr;
  if (ready == nullptr) {
    run.error = "the worker did not report a GPU";
  } else {
    run.device = ready->device.name;
    const auto start = Clock::now();
    if (!gpu_worker::write_request_frame(sink, gpu_worker::Transcribe{1, pcm, config})) {
      run.error = "cannot send the request";
    } else {
      auto reply = gpu_worker::read_reply_frame(source);
      run.seconds = seconds_since(start);
      if (!reply) {
        run.error = "no answer: " + reply.error().text;
      } else if (const auto* done = std::get_if<gpu_worker::Done>(&*reply)) {
        run.text = done->output.transcript;
        run.load_ms = done->output.load_ms;
        run.inference_ms = done->output.inference_ms;
      } else if (const auto* failed = std::get_if<gpu_worker::Failed>(&*reply)) {
        run.error = "Failed: " + failed->error.display();
      } else {
        run.error = "an unexpected answer";
      }
    }
    (void)gpu_worker::write_request_frame(sink, gpu_worker::Shutdown{});
  }
  in.close();
  if (!child->wait_until(Clock::now() + std::chrono::seconds(30))) {
    (void)child->kill();
    (void)child->wait_until(Clock::now() + std::chrono::seconds(5));
  }
  return run;
}

// Each decoder step's two highest logits, as the sampler is handed them.
struct Step {
  int n_tokens = 0;
  whisper_token first = -1;
  whisper_token second = -1;
  float first_logit = 0.0f;
  float second_logit = 0.0f;
};

// The real library with every step of its decodes written down.
class RecordingLibrary final : public asr_core::WhisperLibrary {
 public:
  whisper_context* load(const std::string& path, bool use_gpu, int gpu_device, std::string& error) override {
    return real_->load(path, use_gpu, gpu_device, error);
  }
  void free(whisper_context* context) override { real_->free(context); }
  support::Result<std::vector<std::optional<std::string>>> decode(whisper_context* context,
                                                                  const whisper_full_params& params,
                                                                  std::span<const float> pcm,
                                                                  bool& state_failed) override {
    steps.clear();
    whisper_full_params recorded = params;
    recorded.logits_filter_callback = &RecordingLibrary::record;
    recorded.logits_filter_callback_user_data = this;
    return real_->decode(context, recorded, pcm, state_failed);
  }

  std::vector<Step> steps;

 private:
  static void record(whisper_context* ctx, whisper_state*, const whisper_token_data*, int n_tokens, float* logits,
                     void* data) {
    Step step;
    step.n_tokens = n_tokens;
    const int n_vocab = whisper_n_vocab(ctx);
    for (int i = 0; i < n_vocab; ++i) {
      if (step.first < 0 || logits[i] > step.first_logit) {
        step.second = step.first;
        step.second_logit = step.first_logit;
        step.first = i;
        step.first_logit = logits[i];
      } else if (step.second < 0 || logits[i] > step.second_logit) {
        step.second = i;
        step.second_logit = logits[i];
      }
    }
    static_cast<RecordingLibrary*>(data)->steps.push_back(step);
  }

  std::shared_ptr<asr_core::WhisperLibrary> real_ = asr_core::real_whisper_library();
};

std::vector<Step> recorded_steps(asr_core::ComputeDevice device, const std::vector<float>& pcm,
                                 const asr_core::DictationLocalAsrConfig& config, const asr_core::DecodeHost& host) {
  auto library = std::make_shared<RecordingLibrary>();
  asr_core::WhisperModelSlot slot(device, asr_core::RealtimeSampling::GreedyOnly, host, library);
  auto result = slot.transcribe_with_retry(pcm, config);
  if (!result) {
    std::printf("  the in-process decode failed: %s\n", result.error().display().c_str());
  }
  return library->steps;
}

// The same decode in this process on the CPU and on the first GPU (the worker's code path), and
// the first step whose best token differs.
void print_divergence(const std::vector<float>& pcm, const asr_core::DictationLocalAsrConfig& config,
                      const asr_core::DecodeHost& host) {
  const std::vector<Step> cpu = recorded_steps(asr_core::ComputeDevice::cpu(), pcm, config, host);
  const std::vector<Step> gpu = recorded_steps(asr_core::ComputeDevice::gpu(0), pcm, config, host);
  const std::size_t n = std::min(cpu.size(), gpu.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (cpu[i].first != gpu[i].first) {
      std::printf(
          "first differing step %zu of %zu / %zu:\n  CPU best %d (%.5f), second %d (%.5f), margin %.5f\n"
          "  GPU best %d (%.5f), second %d (%.5f), margin %.5f\n",
          i, cpu.size(), gpu.size(), cpu[i].first, cpu[i].first_logit, cpu[i].second, cpu[i].second_logit,
          cpu[i].first_logit - cpu[i].second_logit, gpu[i].first, gpu[i].first_logit, gpu[i].second,
          gpu[i].second_logit, gpu[i].first_logit - gpu[i].second_logit);
      return;
    }
  }
  std::size_t closest = 0;
  for (std::size_t i = 1; i < cpu.size(); ++i) {
    if (cpu[i].first_logit - cpu[i].second_logit < cpu[closest].first_logit - cpu[closest].second_logit) {
      closest = i;
    }
  }
  std::printf("the in-process decodes agree on the best token of all %zu common steps (%zu / %zu steps)\n", n,
              cpu.size(), gpu.size());
  if (!cpu.empty()) {
    std::printf("  the CPU's smallest top-2 margin: %.5f at step %zu\n",
                cpu[closest].first_logit - cpu[closest].second_logit, closest);
  }
}

int check(const std::filesystem::path& dir) {
  const std::string model = write_model(dir);
  if (model.empty()) {
    std::fprintf(stderr, "cannot write the model in %s\n", dir.c_str());
    return 2;
  }
  const std::vector<float> pcm = audio();
  const asr_core::DictationLocalAsrConfig config = config_for(model);

  // The same decoder settings as the worker's (greedy, one pass), on the processor.
  support::Env env = support::Env::hermetic();
  env.set("TOLVANE_DICTATION_DECODE_PROFILE", "realtime");
  asr_core::DecodeHost host = asr_core::default_decode_host();
  host.env = env;
  const auto cpu_start = Clock::now();
  asr_core::WhisperModelSlot cpu(asr_core::ComputeDevice::cpu(), asr_core::RealtimeSampling::GreedyOnly, host);
  auto expected = cpu.transcribe_with_retry(pcm, config);
  const double cpu_seconds = seconds_since(cpu_start);
  if (!expected) {
    std::fprintf(stderr, "the CPU decode failed: %s\n", expected.error().display().c_str());
    return 2;
  }
  std::printf("CPU: %.1f s (load %llu ms, decode %llu ms)\n  text: \"%s\"\n", cpu_seconds,
              static_cast<unsigned long long>(expected->load_ms),
              static_cast<unsigned long long>(expected->inference_ms), expected->text.c_str());
  std::fflush(stdout);

  const WorkerRun gpu = run_worker(pcm, config);
  if (!gpu.error.empty()) {
    std::printf("worker: %s\n", gpu.error.c_str());
    return 2;
  }
  std::printf("worker on %s: %.1f s to the answer (load %llu ms, decode %llu ms)\n  text: \"%s\"\n", gpu.device.c_str(),
              gpu.seconds, static_cast<unsigned long long>(gpu.load_ms),
              static_cast<unsigned long long>(gpu.inference_ms), gpu.text.c_str());
  const bool equal = gpu.text == expected->text;
  std::printf("texts equal: %s\n", equal ? "yes" : "no");
  if (!equal) {
    print_divergence(pcm, config, host);
  }
  return equal ? 0 : 1;
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vulkan-worker-tiny-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const int status = check(dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
