// The family on a GPU-kind device (a fake one that computes with the CPU kernels but keeps its
// buffers apart): weights, caches and graphs placed there give the CPU's results, single and
// batched.
#include "speech-engine/families/qwen3_asr/tests/qwen3_asr_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

namespace qwen3_asr_test {
namespace {

using test_qwen3_asr::make_tiny_qwen3_asr;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// What one device produced, kept as plain values so that the CPU's outcome survives the closing of
// its model.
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
  // Taken before the batch below runs in the same session, which could replace the encoder output
  // and the text of the single run.
  out.encoded = as_qwen(session.get()).enc_out;
  out.text = transcribe_result_text(session.get());
  EXPECT_EQ(run_batch(session.get(), {audio, test_audio(kSecond / 2, 9)}, default_run_params()), TRANSCRIBE_OK);
  for (const auto& record : as_qwen(session.get()).batch_records) out.batch_texts.push_back(record.text);
  return out;
}

TEST(Qwen3AsrDevice, GpuKindDeviceGivesTheCpuResults) {
  const auto tiny = make_tiny_qwen3_asr(rigged(test_qwen3_asr::german_rig()));
  const std::vector<float> audio = test_audio(kSecond);
  Outcome cpu;
  {
    // The CPU run comes before the fake device is registered; afterwards an automatic choice of
    // backend would pick that device. The scope closes this model first.
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    cpu = run_on(model.get(), audio);
  }
  ggml_fake_devices::DeviceConfig config;
  config.name = "QwenAsrGpu0";
  config.registry_name = "QwenAsrGpu";
  ggml_fake_devices::register_device(config);
  {
    TempDir dir;
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model = load(dir, tiny, status, nullptr, &params);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    // Makes sure the automatic choice landed on the fake device; otherwise the comparisons below
    // would set the CPU against itself.
    EXPECT_STREQ(transcribe_model_backend_name(model.get()), "QwenAsrGpu0");
    const Outcome gpu = run_on(model.get(), audio);
    EXPECT_LE(worst_error(gpu.encoded, cpu.encoded, 1e-4, 1e-4), 1.0);
    EXPECT_EQ(gpu.text, " Guten Morgen");
    EXPECT_EQ(gpu.text, cpu.text);
    EXPECT_EQ(gpu.batch_texts, cpu.batch_texts);
    // Equal lists could both be empty, so the count is checked as well.
    EXPECT_EQ(gpu.batch_texts.size(), 2u);
  }
  // Comes after the inner scope has closed the model, because its weights and caches lie in this
  // device's buffers.
  ggml_fake_devices::reset();
}

}  // namespace
}  // namespace qwen3_asr_test
