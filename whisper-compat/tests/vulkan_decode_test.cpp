// Contexts that ask for the GPU on the Vulkan device (Mesa's software device here, which the
// tests' setting lists): the encoder output and the greedy tokens of the CPU run, a lost device
// given back as a failed load or decode instead of an abort, and an abort that stops the graph on
// the device.

#include "whisper-compat/detail/context.h"
#include "whisper-compat/detail/network.h"
#include "whisper-compat/tests/compat_fixture.h"

#include "speech-engine/include/transcribe.h"
#include "whisper-compat/cli/cli_run.h"

#include "ggml-backend.h"
#include "ggml-compat/src/vulkan/fence_wait.h"
#include "ggml-compat/src/vulkan/vk_registry.h"
#include "ggml-compat/tests/helpers/vulkan_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace compat_test {
namespace {

using transcribe::testing::TempDir;

ContextPtr load_on(const std::string& path, bool use_gpu, int gpu_device = 0) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.gpu_device = gpu_device;
  params.flash_attn = false;  // as the dictation decoders load
  return ContextPtr(whisper_init_from_file_with_params(path.c_str(), params));
}

whisper_full_params greedy() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.no_timestamps = true;
  p.temperature_inc = 0.0f;
  p.print_progress = false;
  p.n_threads = 2;
  return p;
}

// The failure paths need no whole window and no long text: a short audio context (the audio is
// 1.5 s, 75 positions) and a short text context (a dozen tokens) keep each run on the software
// device short.
constexpr int kShortAudioCtx = 96;

test_whisper::TinyWhisper short_model() { return tiny_model(51864, 5, 16); }

whisper_full_params short_greedy() {
  whisper_full_params p = greedy();
  p.audio_ctx = kShortAudioCtx;
  return p;
}

std::vector<whisper_token> tokens_of(whisper_context* ctx) {
  std::vector<whisper_token> ids;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    for (int j = 0; j < whisper_full_n_tokens(ctx, i); ++j) {
      ids.push_back(whisper_full_get_token_id(ctx, i, j));
    }
  }
  return ids;
}

// The encoder output of the first window of `audio`.
std::vector<float> encoder_output(whisper_context& ctx, const std::vector<float>& audio) {
  whisper_state& state = *ctx.state;
  whisper_compat::set_threads(state, 2);
  if (!whisper_compat::compute_mel(ctx, state, audio.data(), static_cast<int>(audio.size()), 2) ||
      !whisper_compat::encode_window(ctx, state, 0, ctx.header.n_audio_ctx, 1)) {
    return {};
  }
  std::vector<float> out(static_cast<size_t>(ggml_nelements(state.ws->enc_out)));
  ggml_backend_tensor_get(state.ws->enc_out, out.data(), 0, ggml_nbytes(state.ws->enc_out));
  return out;
}

struct WeightCase {
  const char* name;
  ggml_type type;
  double tolerance;  // of the encoder output, relative to its largest magnitude
};

// F32 sums in another order; F16 weights meet activations rounded to half on both sides; the CPU
// quantises the activations of Q8_0 weights too, the device does not.
const WeightCase kWeightCases[] = {
    {"f32", GGML_TYPE_F32, 1e-5}, {"f16", GGML_TYPE_F16, 1e-3}, {"q8_0", GGML_TYPE_Q8_0, 3e-2}};

test_whisper::TinyWhisper model_of(const WeightCase& c, std::uint32_t seed) {
  test_whisper::TinyWhisper model = tiny_model(51864, seed, 64);
  if (c.type != GGML_TYPE_F32) {
    test_whisper::Geometry g = model.geometry;
    g.matrix_type = c.type;
    model = test_whisper::make_tiny_whisper(g);
  }
  return model;
}

class WhisperOnVulkan : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_VULKAN_DEVICE(); }

  TempDir dir_;
  const std::vector<float> audio_ = tones(24000);
};

TEST_F(WhisperOnVulkan, AGpuRequestComputesOnTheVulkanDeviceAndOtherRequestsOnTheCpu) {
  const std::string path = write_model(dir_, tiny_model(51864, 5, 64), "tiny.bin");
  int gpus = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    gpus += type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU ? 1 : 0;
  }
  struct Case {
    const char* name;
    bool use_gpu;
    int gpu_device;
    const char* backend;
  };
  const Case cases[] = {{"GPU use on, the first GPU", true, 0, "Vulkan0"},
                        {"GPU use off", false, 0, "CPU"},
                        {"a device number past the listed GPUs", true, gpus, "CPU"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = load_on(path, c.use_gpu, c.gpu_device);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(transcribe_model_backend_name(ctx->engine), c.backend);
  }
}

TEST_F(WhisperOnVulkan, TheEncoderGivesTheCpuOutput) {
  for (const WeightCase& c : kWeightCases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_model(dir_, model_of(c, 7), std::string("enc_") + c.name + ".bin");
    ContextPtr cpu = load_on(path, false);
    ContextPtr gpu = load_on(path, true);
    ASSERT_TRUE(cpu && gpu);
    ASSERT_STREQ(transcribe_model_backend_name(gpu->engine), "Vulkan0");
    const std::vector<float> expected = encoder_output(*cpu, audio_);
    const std::vector<float> actual = encoder_output(*gpu, audio_);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(actual.size(), expected.size());
    float scale = 0.0f;
    for (float v : expected) {
      scale = std::max(scale, std::abs(v));
    }
    ASSERT_GT(scale, 0.0f);
    size_t worst = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
      if (std::abs(actual[i] - expected[i]) > std::abs(actual[worst] - expected[worst])) {
        worst = i;
      }
    }
    EXPECT_NEAR(actual[worst], expected[worst], c.tolerance * scale) << "element " << worst << " of " << actual.size();
  }
}

TEST_F(WhisperOnVulkan, GreedyDecodingGivesTheCpuTokens) {
  for (const WeightCase& c : kWeightCases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_model(dir_, model_of(c, 13), std::string("dec_") + c.name + ".bin");
    ContextPtr cpu = load_on(path, false);
    ContextPtr gpu = load_on(path, true);
    ASSERT_TRUE(cpu && gpu);
    ASSERT_EQ(whisper_full(cpu.get(), greedy(), audio_.data(), static_cast<int>(audio_.size())), 0);
    ASSERT_EQ(whisper_full(gpu.get(), greedy(), audio_.data(), static_cast<int>(audio_.size())), 0);
    const std::vector<whisper_token> expected = tokens_of(cpu.get());
    EXPECT_GT(expected.size(), 3u);
    EXPECT_EQ(tokens_of(gpu.get()), expected);
  }
}

TEST_F(WhisperOnVulkan, ALostDeviceFailsTheLoadOrTheDecodeWithoutAborting) {
  const std::string path = write_model(dir_, short_model(), "tiny.bin");
  ggml_backend_dev_t device = ggml_test::first_vulkan_device();

  ggml_compat_vulkan_set_device_lost(device, true);
  EXPECT_EQ(load_on(path, true), nullptr);
  ggml_compat_vulkan_set_device_lost(device, false);

  ContextPtr ctx = load_on(path, true);
  ASSERT_NE(ctx, nullptr);
  ggml_compat_vulkan_set_device_lost(device, true);
  const int lost = whisper_full(ctx.get(), short_greedy(), audio_.data(), static_cast<int>(audio_.size()));
  ggml_compat_vulkan_set_device_lost(device, false);
  EXPECT_NE(lost, 0);
  EXPECT_EQ(whisper_full(ctx.get(), short_greedy(), audio_.data(), static_cast<int>(audio_.size())), 0);
}

TEST_F(WhisperOnVulkan, SlowWaitsKeepTheDecodeGoingAndALossTheDriverReportsFailsItCleanly) {
  const std::string path = write_model(dir_, short_model(), "tiny.bin");
  ggml_backend_dev_t device = ggml_test::first_vulkan_device();
  ContextPtr cpu = load_on(path, false);
  ContextPtr gpu = load_on(path, true);
  ASSERT_TRUE(cpu && gpu);
  ASSERT_EQ(whisper_full(cpu.get(), short_greedy(), audio_.data(), static_cast<int>(audio_.size())), 0);
  EXPECT_GT(tokens_of(cpu.get()).size(), 3u);

  // Every wait runs out of its slice before the device is done, as a long encoder on a slow device.
  ggml_compat_vulkan_set_fence_slice(device, 1);
  const int slow = whisper_full(gpu.get(), short_greedy(), audio_.data(), static_cast<int>(audio_.size()));
  ggml_compat_vulkan_set_fence_slice(device, ggml_compat::vulkan::kFenceSliceNs);
  ASSERT_EQ(slow, 0);
  EXPECT_EQ(tokens_of(gpu.get()), tokens_of(cpu.get()));

  // A loss the driver reports in the middle of the run fails it; the context then frees cleanly.
  ggml_compat_vulkan_lose_at_next_wait(device);
  EXPECT_NE(whisper_full(gpu.get(), short_greedy(), audio_.data(), static_cast<int>(audio_.size())), 0);
  gpu.reset();
  ggml_compat_vulkan_set_device_lost(device, false);
}

// The call's abort callback reaches the graphs on the device: asked while the encoder runs, it
// stops the run there, and the next run on the same context gives the CPU's tokens.
TEST_F(WhisperOnVulkan, AnAbortStopsTheEncoderOnTheDeviceAndTheNextRunGivesTheCpuTokens) {
  const std::string path = write_model(dir_, short_model(), "tiny.bin");
  ContextPtr cpu = load_on(path, false);
  ContextPtr gpu = load_on(path, true);
  ASSERT_TRUE(cpu && gpu);
  ASSERT_EQ(whisper_full(cpu.get(), short_greedy(), audio_.data(), static_cast<int>(audio_.size())), 0);

  whisper_full_params aborting = short_greedy();
  int asks = 0;
  aborting.abort_callback = [](void* data) { return ++*static_cast<int*>(data) == 1; };
  aborting.abort_callback_user_data = &asks;
  EXPECT_EQ(whisper_full(gpu.get(), aborting, audio_.data(), static_cast<int>(audio_.size())), -6);
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(gpu->state->timings.n_encode, 0);  // stopped inside the encoder, not after it

  EXPECT_EQ(whisper_full(gpu.get(), short_greedy(), audio_.data(), static_cast<int>(audio_.size())), 0);
  EXPECT_EQ(asks, 1);  // the callback left with its call
  EXPECT_EQ(tokens_of(gpu.get()), tokens_of(cpu.get()));
}

// whisper-cli's run with the GPU on: slow waits still give the CPU's text, and a loss the driver
// reports in the middle of the decode ends the run with its failure status, not a crash.
TEST_F(WhisperOnVulkan, WhisperCliFinishesSlowRunsAndEndsALostDeviceRunWithItsStatus) {
  const std::string model = write_model(dir_, short_model(), "tiny.bin");
  const std::string wav = dir_.file("tones.wav");
  std::ofstream(wav, std::ios::binary) << wav_bytes(audio_);
  ggml_backend_dev_t device = ggml_test::first_vulkan_device();
  struct Run {
    int status = 0;
    std::string out;
    std::string err;
  };
  auto run = [&](bool gpu) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::vector<std::string> args = {"whisper-cli",
                                     "-m",
                                     model,
                                     "-f",
                                     wav,
                                     "-nt",
                                     "-bs",
                                     "1",
                                     "-nf",
                                     "-t",
                                     "2",
                                     "-ac",
                                     std::to_string(kShortAudioCtx)};
    if (!gpu) args.push_back("-ng");
    Run r;
    r.status = whisper_cli::run_cli(args, out, err);
    for (auto [file, text] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
      std::fflush(file);
      std::rewind(file);
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text->append(buffer, n);
      std::fclose(file);
    }
    whisper_log_set(nullptr, nullptr);
    return r;
  };
  const Run cpu = run(false);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  ASSERT_FALSE(cpu.out.empty());

  ggml_compat_vulkan_set_fence_slice(device, 1);
  const Run slow = run(true);
  ggml_compat_vulkan_set_fence_slice(device, ggml_compat::vulkan::kFenceSliceNs);
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(slow.out, cpu.out);

  ggml_compat_vulkan_lose_at_next_wait(device);
  const Run lost = run(true);
  ggml_compat_vulkan_set_device_lost(device, false);
  EXPECT_EQ(lost.status, 10) << lost.err;
  EXPECT_NE(lost.err.find("failed to process audio"), std::string::npos) << lost.err;
}

}  // namespace
}  // namespace compat_test
