// The decoding steps on a GPU back end: one step graph per attempt over a fixed key window of the
// cache, checked against the host steps (a one-token graph per step) of the same run on the CPU
// back end. Fake GPU devices compute with the CPU kernels, so both modes must agree token for
// token while the scheduler really splits graphs between the fake device and the CPU.

#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/families/whisper/tests/whisper_fixture.h"
#include "speech-engine/families/whisper/whisper_decode.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace whisper_test {
namespace {

using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;
namespace w = transcribe::whisper;

// A 32-frame window keeps the encoder cheap; 520 decoder positions leave room for a whole
// 512-key window after a short prefix.
constexpr std::int32_t kWindowSamples = 32 * 160;
constexpr std::int32_t kWindowFrames = 32;
constexpr std::int32_t kTextCtx = 520;
constexpr std::int32_t kMaxSteps = 256;

// Perf slots of the step phase.
constexpr std::size_t kStepBuild = 12;
constexpr std::size_t kStepCompute = 14;
constexpr std::size_t kStepCpu = 16;

// A fake GPU device for the lifetime of one test; declared before the models on it so that they
// are freed first.
class FakeGpu {
 public:
  explicit FakeGpu(const char* registry) {
    ggml_fake_devices::DeviceConfig config;
    config.name = std::string(registry) + "0";
    config.registry_name = registry;
    device_ = ggml_fake_devices::register_device(config);
  }
  ~FakeGpu() { ggml_fake_devices::reset(); }
  FakeGpu(const FakeGpu&) = delete;
  FakeGpu& operator=(const FakeGpu&) = delete;

  ggml_fake_devices::DeviceStats stats() const { return ggml_fake_devices::stats(device_); }

 private:
  ggml_backend_dev_t device_ = nullptr;
};

// Dumping reads its folder once per process; forget that state around a test that turns it on.
class DumpState {
 public:
  DumpState() { transcribe::detail::reset_dump_state_for_testing(); }
  ~DumpState() { transcribe::detail::reset_dump_state_for_testing(); }
  DumpState(const DumpState&) = delete;
  DumpState& operator=(const DumpState&) = delete;
};

// What a run left in its session, for comparing one mode with another.
struct Outcome {
  transcribe_status status = -1;
  std::string text;
  std::vector<transcribe::transcribe_segment> segments;
  std::vector<w::WhisperWindowStats> windows;
  std::int32_t n_past = 0;  // positions filled by the last attempt
  std::int32_t step_builds = 0;
  std::int32_t step_computes = 0;
  std::int32_t step_choices = 0;
  std::int64_t step_window = -1;     // keys of the last step graph; -1 without one
  std::int64_t host_step_mask = -1;  // keys of the last one-token graph's mask; -1 without one
};

struct RunRequest {
  std::int32_t timestamps = 1;
  std::vector<std::int32_t> prompt;
  float temperature_increment = 0.0f;
  float logprob_threshold = -1.0f;
};

class WhisperStepMode : public ::testing::Test {
 protected:
  void SetUp() override {
    test_whisper::Geometry geometry;
    geometry.n_text_ctx = kTextCtx;
    weights_ = test_whisper::make_tiny_whisper(geometry);
    test_whisper::GgufKeys keys = test_whisper::whisper_gguf_keys(weights_);
    // The "<|de|>" id stands in for the previous-text token, which the tiny vocabulary lacks.
    // End-of-text is suppressed so that every attempt runs until the step limit or the end of
    // the decoder context.
    keys.set("stt.frontend.n_samples", static_cast<std::uint32_t>(kWindowSamples))
        .set("stt.frontend.nb_max_frames", static_cast<std::uint32_t>(kWindowFrames))
        .set("tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(weights_.eot_id))
        .set("stt.whisper.prev_sot_token_id", static_cast<std::uint32_t>(weights_.sot_id + 2))
        .set("stt.whisper.suppress_tokens", std::vector<std::int32_t>{1, 2, weights_.eot_id});
    path_ = dir_.file("tiny.gguf");
    ASSERT_TRUE(test_whisper::write_gguf(path_, keys, weights_.tensors));
  }

  ModelPtr load_on(std::int32_t backend) const {
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    params.backend = backend;
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path_.c_str(), &params, &model), TRANSCRIBE_OK);
    return ModelPtr(model);
  }

  static Outcome run(transcribe_model* model, std::int32_t threads, const RunRequest& request) {
    SessionPtr session = open_session(model, threads);
    auto& s = as_whisper(session.get());
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = request.temperature_increment;
    ext.logprob_threshold = request.logprob_threshold;
    ext.seed = 11;
    ext.max_prompt_tokens = static_cast<std::int32_t>(request.prompt.size()) + 1;
    ext.prompt_tokens = request.prompt.empty() ? nullptr : request.prompt.data();
    ext.n_prompt_tokens = request.prompt.size();
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.timestamps = request.timestamps;
    params.language = "en";
    params.ext = &ext;
    const std::vector<float> pcm = two_tone_audio(3000);
    Outcome out;
    out.status = transcribe_run(session.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params);
    out.text = s.text;
    out.segments = s.segments;
    out.windows = s.windows;
    out.n_past = s.kv.n_past;
    out.step_builds = s.perf[kStepBuild].count;
    out.step_computes = s.perf[kStepCompute].count;
    out.step_choices = s.perf[kStepCpu].count;
    // The last graph built is still described in the compute context.
    if (const ggml_tensor* mask = ggml_get_tensor(s.compute_ctx, "step.mask"); mask != nullptr) {
      out.step_window = mask->ne[0];
    }
    if (const ggml_tensor* mask = ggml_get_tensor(s.compute_ctx, "dec.causal_mask"); mask != nullptr) {
      out.host_step_mask = mask->ne[0];
    }
    return out;
  }

  // Same tokens: same text, segments, positions reached and quality figures.
  static void expect_same_result(const Outcome& got, const Outcome& want, const std::string& what) {
    ASSERT_EQ(got.status, TRANSCRIBE_OK) << what;
    ASSERT_EQ(want.status, TRANSCRIBE_OK) << what;
    EXPECT_FALSE(want.text.empty()) << what;
    EXPECT_EQ(got.text, want.text) << what;
    EXPECT_EQ(got.n_past, want.n_past) << what;
    ASSERT_EQ(got.segments.size(), want.segments.size()) << what;
    for (std::size_t i = 0; i < got.segments.size(); ++i) {
      EXPECT_EQ(got.segments[i].text, want.segments[i].text) << what << " segment " << i;
      EXPECT_EQ(got.segments[i].t0_ms, want.segments[i].t0_ms) << what << " segment " << i;
      EXPECT_EQ(got.segments[i].t1_ms, want.segments[i].t1_ms) << what << " segment " << i;
    }
    ASSERT_EQ(got.windows.size(), want.windows.size()) << what;
    for (std::size_t i = 0; i < got.windows.size(); ++i) {
      EXPECT_EQ(got.windows[i].fallback_index, want.windows[i].fallback_index) << what;
      EXPECT_NEAR(got.windows[i].avg_logprob, want.windows[i].avg_logprob, 1e-4) << what;
      EXPECT_NEAR(got.windows[i].compression_ratio, want.windows[i].compression_ratio, 1e-5) << what;
      EXPECT_NEAR(got.windows[i].no_speech_prob, want.windows[i].no_speech_prob, 1e-5) << what;
    }
  }

  static std::int32_t attempts(const Outcome& out) {
    std::int32_t n = 0;
    for (const w::WhisperWindowStats& stats : out.windows) {
      n += stats.fallback_index + 1;
    }
    return n;
  }

  std::vector<std::int32_t> long_prompt(std::size_t n) const {
    std::vector<std::int32_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) {
      ids[i] = static_cast<std::int32_t>(3 + i % 20);  // plain letters, below end-of-text
    }
    return ids;
  }

  TempDir dir_;
  test_whisper::TinyWhisper weights_;
  std::string path_;
};

TEST(WhisperStepWindow, DoublesFromTwoHundredFiftySixUpToTheContext) {
  struct Case {
    const char* name;
    std::int32_t prefix;
    std::int32_t n_ctx;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"empty prefix", 0, 2048, 256},
      {"short prefix", 4, 2048, 512},
      {"prefix that exactly fills 512", 256, 2048, 512},
      {"one more", 257, 2048, 1024},
      {"capped at the usual context", 4, 448, 448},
      {"long prefix on the usual context", 300, 448, 448},
      {"context below 256", 3, 16, 16},
      {"context exactly the window", 4, 512, 512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w::step_kv_window(c.prefix, c.n_ctx), c.expected) << c.name;
  }
}

TEST_F(WhisperStepMode, GpuStepGraphMatchesTheHostSteps) {
  struct Case {
    const char* name;
    const char* registry;
    std::int32_t backend;
    RunRequest request;
    std::int32_t prefix_length;
    std::int64_t expected_window;
  };
  // Prefixes: start, language, task (and no-timestamps without timestamps); a prompt adds the
  // previous-text token and its ids.
  const Case cases[] = {
      {"timestamps", "Vulkan", TRANSCRIBE_BACKEND_VULKAN, {1, {}, 0.0f, -1.0f}, 3, 512},
      {"no timestamps", "Vulkan", TRANSCRIBE_BACKEND_VULKAN, {0, {}, 0.0f, -1.0f}, 4, 512},
      {"prompt beyond the context: window capped",
       "Vulkan",
       TRANSCRIBE_BACKEND_VULKAN,
       {0, long_prompt(300), 0.0f, -1.0f},
       305,
       kTextCtx},
      {"every temperature of the schedule", "Vulkan", TRANSCRIBE_BACKEND_VULKAN, {1, {}, 0.2f, 0.0f}, 3, 512},
      {"Metal pads the prompt keys", "Metal", TRANSCRIBE_BACKEND_METAL, {1, {}, 0.0f, -1.0f}, 3, 512},
  };
  for (const Case& c : cases) {
    Outcome host;
    {
      ModelPtr cpu = load_on(TRANSCRIBE_BACKEND_CPU);
      ASSERT_NE(cpu, nullptr) << c.name;
      host = run(cpu.get(), 1, c.request);
    }
    ASSERT_EQ(host.status, TRANSCRIBE_OK) << c.name;
    // Host mode builds a graph for every step.
    EXPECT_EQ(host.step_builds, host.step_computes) << c.name;
    EXPECT_EQ(host.step_window, -1) << c.name;

    // The attempt runs to the step limit, or stops where the decoder context ends.
    const std::int32_t reached = std::min(c.prefix_length + kMaxSteps, kTextCtx);
    EXPECT_EQ(host.n_past, reached) << c.name;

    FakeGpu gpu(c.registry);
    ModelPtr model = load_on(c.backend);
    ASSERT_NE(model, nullptr) << c.name;
    ASSERT_EQ(as_whisper(model.get()).backends.primary_kind, c.backend) << c.name;
    std::vector<Outcome> by_threads;
    for (std::int32_t threads : {1, 4}) {
      const std::string what = std::string(c.name) + " (" + std::to_string(threads) + " threads)";
      const int computes_before = gpu.stats().graph_computes;
      const Outcome got = run(model.get(), threads, c.request);
      expect_same_result(got, host, what);
      // One step graph per attempt, computed once per step.
      EXPECT_EQ(got.step_builds, attempts(got)) << what;
      EXPECT_EQ(got.step_computes, host.step_computes) << what;
      EXPECT_EQ(got.step_choices, got.step_computes) << what;
      EXPECT_EQ(got.step_window, c.expected_window) << what;
      EXPECT_GE(gpu.stats().graph_computes - computes_before, got.step_computes) << what;
      EXPECT_EQ(gpu.stats().refused_graphs, 0) << what;
      by_threads.push_back(got);
    }
    EXPECT_EQ(by_threads[0].text, by_threads[1].text) << c.name;
    ASSERT_EQ(by_threads[0].windows.size(), by_threads[1].windows.size()) << c.name;
    EXPECT_EQ(std::memcmp(&by_threads[0].windows[0].avg_logprob, &by_threads[1].windows[0].avg_logprob, sizeof(float)),
              0)
        << c.name;
  }
}

TEST_F(WhisperStepMode, DumpingKeepsTheHostStepsOnAGpu) {
  struct Case {
    const char* name;
    const char* registry;
    std::int32_t backend;
    bool padded_keys;  // Metal with flash attention pads the key length to 32
  };
  const Case cases[] = {
      {"Vulkan", "Vulkan", TRANSCRIBE_BACKEND_VULKAN, false},
      {"Metal", "Metal", TRANSCRIBE_BACKEND_METAL, true},
  };
  const RunRequest request;
  Outcome host;
  {
    ModelPtr cpu = load_on(TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(cpu, nullptr);
    host = run(cpu.get(), 1, request);
  }
  for (const Case& c : cases) {
    TempDir dumps;
    DumpState dump_state;
    ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    FakeGpu gpu(c.registry);
    ModelPtr model = load_on(c.backend);
    ASSERT_NE(model, nullptr) << c.name;
    const Outcome got = run(model.get(), 2, request);
    expect_same_result(got, host, c.name);
    EXPECT_EQ(got.step_builds, got.step_computes) << c.name;
    EXPECT_GT(got.step_builds, 1) << c.name;
    EXPECT_EQ(got.step_window, -1) << c.name;
    // The last step wrote position n_past - 1, so its graph saw n_past keys.
    const std::int64_t keys = got.n_past;
    const std::int64_t padded = std::min<std::int64_t>(kTextCtx, (keys + 31) / 32 * 32);
    EXPECT_EQ(got.host_step_mask, c.padded_keys ? padded : -1) << c.name;
    // The 20th step's logits are among the dumps of host mode.
    bool gen20 = false;
    for (const auto& entry : std::filesystem::directory_iterator(dumps.path())) {
      gen20 = gen20 || entry.path().filename().string().find("gen20") != std::string::npos;
    }
    EXPECT_TRUE(gen20) << c.name;
  }
}

}  // namespace
}  // namespace whisper_test
