// The family on a GPU-kind device (a fake one that computes with the CPU kernels but keeps its
// buffers apart): weights, caches and graphs placed there give the CPU's results, single and
// batched, with the BF16 matrices left unpromoted there.
#include "speech-engine/families/canary_qwen/tests/canary_qwen_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

namespace canary_qwen_test {
namespace {

using test_canary_qwen::make_tiny_canary_qwen;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

struct Outcome {
  std::vector<float> encoded;
  std::string text;
  std::vector<std::string> batch_texts;
};

Outcome run_on(transcribe_model* model, const std::vector<float>& audio) {
  Outcome out;
  SessionPtr session = open_session(model);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), nullptr),
            TRANSCRIBE_OK);
  out.encoded = as_canary(session.get()).enc_out;
  out.text = transcribe_result_text(session.get());
  EXPECT_EQ(run_batch(session.get(), {audio, test_audio(kSecond / 2, 9)}, default_run_params()), TRANSCRIBE_OK);
  for (const auto& record : as_canary(session.get()).batch_records) out.batch_texts.push_back(record.text);
  return out;
}

TEST(CanaryQwenDevice, GpuKindDeviceGivesTheCpuResults) {
  for (const ggml_type matrices : {GGML_TYPE_F32, GGML_TYPE_BF16}) {
    test_canary_qwen::Geometry g = rigged(test_canary_qwen::guten_morgen_rig());
    g.matrix_type = matrices;
    g.conv_type = GGML_TYPE_F16;
    const auto tiny = make_tiny_canary_qwen(g);
    const std::vector<float> audio = test_audio(kSecond);
    Outcome cpu;
    {
      TempDir dir;
      ModelPtr model = load_ok(dir, tiny);
      cpu = run_on(model.get(), audio);
    }
    ggml_fake_devices::DeviceConfig config;
    config.name = "CanaryQwenGpu0";
    config.registry_name = "CanaryQwenGpu";
    ggml_fake_devices::register_device(config);
    {
      TempDir dir;
      transcribe_model_params params;
      transcribe_model_params_init(&params);
      params.backend = TRANSCRIBE_BACKEND_AUTO;
      transcribe_status status = TRANSCRIBE_OK;
      ModelPtr model = load(dir, tiny, status, nullptr, &params);
      ASSERT_EQ(status, TRANSCRIBE_OK);
      EXPECT_STREQ(transcribe_model_backend_name(model.get()), "CanaryQwenGpu0");
      const Outcome gpu = run_on(model.get(), audio);
      // BF16 matrices are multiplied as BF16 on the device and as F32 copies on the CPU.
      const double tol = matrices == GGML_TYPE_BF16 ? 2e-2 : 1e-4;
      EXPECT_LE(worst_error(gpu.encoded, cpu.encoded, tol, tol), 1.0) << matrices;
      EXPECT_EQ(gpu.text, " Guten Morgen") << matrices;
      EXPECT_EQ(gpu.text, cpu.text) << matrices;
      EXPECT_EQ(gpu.batch_texts, cpu.batch_texts) << matrices;
    }
    ggml_fake_devices::reset();
  }
}

}  // namespace
}  // namespace canary_qwen_test
