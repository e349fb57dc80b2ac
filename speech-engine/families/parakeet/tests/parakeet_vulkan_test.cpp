// The offline run on the Vulkan device (Mesa's software device here, which the tests' setting
// lists) against the same run on the CPU: every head, F32 and F16 weights, random heads that let
// the audio decide what is emitted.
#include "speech-engine/families/parakeet/tests/parakeet_fixture.h"

#include "ggml-compat/src/vulkan/vk_registry.h"
#include "ggml-compat/tests/helpers/vulkan_device.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parakeet_test {
namespace {

using test_parakeet::Geometry;
using test_parakeet::make_tiny_parakeet;
using transcribe::testing::TempDir;

struct OfflineRun {
  std::string backend;
  std::string text;
  std::vector<std::int32_t> tokens;
  std::vector<std::int64_t> times;  // t0 and t1 of every token
  std::vector<float> encoder;       // one row per encoder frame
};

OfflineRun run_on(const TempDir& dir, const test_parakeet::TinyParakeet& model, std::int32_t backend,
                  const std::vector<float>& audio) {
  OfflineRun out;
  transcribe_model_params params;
  transcribe_model_params_init(&params);
  params.backend = backend;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, nullptr, &params);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  if (!loaded) return out;
  out.backend = transcribe_model_backend_name(loaded.get());
  SessionPtr session = open_session(loaded.get());
  transcribe_run_params run = default_run_params();
  run.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), &run), TRANSCRIBE_OK);
  out.text = transcribe_result_text(session.get());
  for (std::int32_t i = 0; i < transcribe_result_n_tokens(session.get()); ++i) {
    transcribe_item item{};
    item.struct_size = sizeof item;
    EXPECT_EQ(transcribe_result_get_token(session.get(), i, &item), TRANSCRIBE_OK);
    out.tokens.push_back(item.u.token.id);
    out.times.push_back(item.u.token.t0_ms);
    out.times.push_back(item.u.token.t1_ms);
  }
  out.encoder = as_parakeet(session.get()).enc_host;
  return out;
}

TEST(ParakeetOnVulkan, TheOfflineRunGivesTheCpuText) {
  SKIP_WITHOUT_VULKAN_DEVICE();
  struct Case {
    const char* head;
    ggml_type type;
    double tolerance;  // of the encoder output
  };
  // F32 sums in another order; F16 weights meet activations rounded to half on both sides.
  const Case cases[] = {{"tdt", GGML_TYPE_F32, 1e-4},
                        {"rnnt", GGML_TYPE_F32, 1e-4},
                        {"ctc", GGML_TYPE_F32, 1e-4},
                        {"tdt", GGML_TYPE_F16, 2e-3},
                        {"ctc", GGML_TYPE_F16, 2e-3}};
  const std::vector<float> audio = speech_like_audio(24000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head) + " " + ggml_type_name(c.type));
    Geometry g;
    g.head = c.head;
    g.matrix_type = c.type;
    g.blank_bias = 0.9f;
    g.normalize = "none";  // the features' own level, so loud and quiet stretches differ
    const test_parakeet::TinyParakeet model = make_tiny_parakeet(g);
    TempDir dir;
    const OfflineRun cpu = run_on(dir, model, TRANSCRIBE_BACKEND_CPU, audio);
    const OfflineRun gpu = run_on(dir, model, TRANSCRIBE_BACKEND_VULKAN, audio);
    EXPECT_EQ(cpu.backend, "CPU");
    EXPECT_EQ(gpu.backend, ggml_backend_dev_name(ggml_test::first_vulkan_device()));
    EXPECT_FALSE(cpu.tokens.empty()) << "a head that only blanks would prove nothing";
    EXPECT_EQ(gpu.text, cpu.text);
    EXPECT_EQ(gpu.tokens, cpu.tokens);
    EXPECT_EQ(gpu.times, cpu.times);
    ASSERT_FALSE(cpu.encoder.empty());
    ASSERT_EQ(gpu.encoder.size(), cpu.encoder.size());
    EXPECT_LE(worst_error(gpu.encoder, cpu.encoder, c.tolerance, c.tolerance), 1.0);
  }
}

TEST(ParakeetOnVulkan, AStopInsideTheDevicesGraphAbortsAndTheNextRunMatchesAnUnstoppedOne) {
  SKIP_WITHOUT_VULKAN_DEVICE();
  Geometry g;
  g.head = "ctc";
  g.n_layers = 12;  // an encoder of several submissions, so the stop can come between two of them
  g.normalize = "none";
  TempDir dir;
  transcribe_model_params params;
  transcribe_model_params_init(&params);
  params.backend = TRANSCRIBE_BACKEND_VULKAN;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, make_tiny_parakeet(g), status, nullptr, &params);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(std::string(transcribe_model_backend_name(loaded.get())),
            ggml_backend_dev_name(ggml_test::first_vulkan_device()));
  // Only the device asks: the nodes the scheduler leaves on the CPU cannot give the stop.
  for (ggml_backend_t backend : loaded->backends.backends) {
    if (ggml_backend_is_cpu(backend)) ggml_backend_cpu_set_abort_callback(backend, nullptr, nullptr);
  }
  expect_a_stop_inside_a_graph_leaves_the_session_usable(loaded.get(), speech_like_audio(24000));
}

TEST(ParakeetOnVulkan, ALossTheDriverReportsFailsTheRunAndTheModelFreesCleanly) {
  SKIP_WITHOUT_VULKAN_DEVICE();
  ggml_backend_dev_t device = ggml_test::first_vulkan_device();
  Geometry g;
  g.head = "ctc";
  const test_parakeet::TinyParakeet model = make_tiny_parakeet(g);
  TempDir dir;
  transcribe_model_params params;
  transcribe_model_params_init(&params);
  params.backend = TRANSCRIBE_BACKEND_VULKAN;
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, nullptr, &params);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  ASSERT_NE(loaded, nullptr);
  SessionPtr session = open_session(loaded.get());
  ASSERT_NE(session, nullptr);
  const std::vector<float> audio = speech_like_audio(16000);
  const transcribe_run_params run = default_run_params();
  ggml_compat_vulkan_lose_at_next_wait(device);
  EXPECT_NE(transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), &run), TRANSCRIBE_OK);
  EXPECT_NE(transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), &run), TRANSCRIBE_OK);
  session.reset();
  loaded.reset();
  ggml_compat_vulkan_set_device_lost(device, false);
}

}  // namespace
}  // namespace parakeet_test
