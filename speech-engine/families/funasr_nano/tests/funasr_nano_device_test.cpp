// The family on a GPU-kind device (a fake one that computes with the CPU kernels but keeps its
// buffers apart): weights, caches and graphs placed there give the CPU's results, single and
// batched.
#include "speech-engine/families/funasr_nano/tests/funasr_nano_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

namespace funasr_nano_test {
namespace {

using test_funasr_nano::make_tiny_funasr_nano;
using transcribe::testing::TempDir;
using transcribe::testing::worst_error;

// Plain copies that outlive the model and session, so the CPU results can be held against a later
// run on another device.
struct Outcome {
  std::vector<float> adapted;
  std::string text;
  std::vector<std::string> batch_texts;
};

Outcome run_on(transcribe_model* model, const std::vector<float>& audio) {
  Outcome out;
  SessionPtr session = open_session(model);
  const transcribe_run_params params = default_run_params();
  const transcribe_status status =
      transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), &params);
  // The unrigged decoder may never reach an end token, so a transcript cut at the limit is as
  // acceptable as a finished one.
  EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
  // Copied before the batch below, which reuses this session and may overwrite its state.
  out.adapted = as_funasr(session.get()).adaptor_out;
  out.text = transcribe_result_text(session.get());
  // A second utterance is needed, since a single one would not take the batched road.
  EXPECT_EQ(run_batch(session.get(), {audio, test_audio(kSecond / 2, 9)}, params), TRANSCRIBE_OK);
  for (const auto& record : as_funasr(session.get()).batch_records) out.batch_texts.push_back(record.text);
  return out;
}

TEST(FunAsrNanoDevice, GpuKindDeviceGivesTheCpuResults) {
  const auto tiny = make_tiny_funasr_nano(test_funasr_nano::Geometry{});
  const std::vector<float> audio = test_audio(kSecond);
  Outcome cpu;
  {
    // The CPU reference has to come before the fake device is registered, because automatic
    // selection would pick that device afterwards.
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    cpu = run_on(model.get(), audio);
  }
  ggml_fake_devices::DeviceConfig config;
  config.name = "FunAsrGpu0";
  config.registry_name = "FunAsrGpu";
  ggml_fake_devices::register_device(config);
  {
    TempDir dir;
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model = load(dir, tiny, status, nullptr, &params);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    // Proves that automatic selection chose the fake device; without this the test could compare
    // the CPU with itself.
    EXPECT_STREQ(transcribe_model_backend_name(model.get()), "FunAsrGpu0");
    const Outcome gpu = run_on(model.get(), audio);
    // The adaptor's floats are allowed a small numeric difference, while the texts below must be
    // identical.
    EXPECT_LE(worst_error(gpu.adapted, cpu.adapted, 1e-4, 1e-4), 1.0);
    // Two empty transcripts would also be equal, so the text must hold something.
    EXPECT_FALSE(gpu.text.empty());
    EXPECT_EQ(gpu.text, cpu.text);
    EXPECT_EQ(gpu.batch_texts, cpu.batch_texts);
    ASSERT_EQ(gpu.batch_texts.size(), 2u);
  }
  // Comes after the inner scope has closed, so the model placed on the device is released before
  // the device goes away.
  ggml_fake_devices::reset();
}

}  // namespace
}  // namespace funasr_nano_test
