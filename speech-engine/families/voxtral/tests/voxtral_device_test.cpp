// The family on a GPU-kind device (a fake one that computes with the CPU kernels but keeps its
// buffers apart): weights, caches and graphs placed there give the CPU's results, single and
// batched.
#include "speech-engine/families/voxtral/tests/voxtral_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

namespace voxtral_test {
namespace {

using test_voxtral::make_tiny_voxtral;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// What is compared between devices: the encoder's output and the text of a single run, and the
// texts of a batch.
struct Outcome {
  std::vector<float> encoded;
  std::string text;
  std::vector<std::string> batch_texts;
};

// Uses EXPECT checks throughout, because a fatal gtest assertion cannot be used in a function that
// returns a value.
Outcome run_on(transcribe_model* model, const std::vector<float>& audio) {
  Outcome out;
  SessionPtr session = open_session(model);
  const transcribe_run_params params = translation("fr");
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), &params),
            TRANSCRIBE_OK);
  // Copied before run_batch uses the same session, so it belongs to the single run.
  out.encoded = as_voxtral(session.get()).audio;
  out.text = transcribe_result_text(session.get());
  EXPECT_EQ(run_batch(session.get(), {audio, test_audio(kSecond / 2, 9)}, default_run_params()), TRANSCRIBE_OK);
  for (const auto& record : as_voxtral(session.get()).batch_records) out.batch_texts.push_back(record.text);
  return out;
}

TEST(VoxtralDevice, GpuKindDeviceGivesTheCpuResults) {
  const auto tiny = make_tiny_voxtral(rigged(test_voxtral::greeting_rig()));
  const std::vector<float> audio = test_audio(kSecond);
  // Filled before the fake device is registered, so the reference values come from the CPU.
  Outcome cpu;
  {
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    cpu = run_on(model.get(), audio);
  }
  ggml_fake_devices::DeviceConfig config;
  config.name = "VoxtralGpu0";
  config.registry_name = "VoxtralGpu";
  ggml_fake_devices::register_device(config);
  {
    TempDir dir;
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    // AUTO has to choose the fake device by itself. The name check below confirms it; otherwise
    // the test could compare the CPU with itself.
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model = load(dir, tiny, status, nullptr, &params);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_backend_name(model.get()), "VoxtralGpu0");
    const Outcome gpu = run_on(model.get(), audio);
    // Encoder values may differ within the tolerances, whereas the texts must be identical.
    EXPECT_LE(worst_error(gpu.encoded, cpu.encoded, 1e-4, 1e-4), 1.0);
    EXPECT_EQ(gpu.text, "Good morning");
    EXPECT_EQ(gpu.text, cpu.text);
    EXPECT_EQ(gpu.batch_texts, cpu.batch_texts);
    // Agreement with the CPU would also hold if both were wrong in the same way, so the texts are
    // pinned as well.
    EXPECT_EQ(gpu.batch_texts, (std::vector<std::string>{"Guten Morgen", "Guten Morgen"}));
  }
  // Stands outside the block so that the model and its buffers are freed before the devices go
  // away.
  ggml_fake_devices::reset();
}

}  // namespace
}  // namespace voxtral_test
