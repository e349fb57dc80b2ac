// The family on a GPU-kind device (a fake one that computes with the CPU kernels but keeps its
// buffers apart): weights and graphs placed there give the CPU's results; the folded batch norms
// stay on the CPU back end.
#include "speech-engine/families/granite_nar/tests/granite_nar_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

namespace granite_nar_test {
namespace {

struct Outcome {
  std::vector<float> encoded;
  std::vector<float> audio;
  std::string text;
};

Outcome run_on(transcribe_model* model, const std::vector<float>& pcm) {
  SessionPtr session = open_session(model);
  EXPECT_EQ(run(session.get(), pcm), TRANSCRIBE_OK);
  const auto& s = as_nar(session.get());
  return {s.enc_out, s.audio_embeds, transcribe_result_text(session.get())};
}

TEST(GraniteNarDevice, GpuKindDeviceGivesTheCpuResults) {
  test_granite_nar::Geometry g;
  g.seed = 4;
  const auto tiny = test_granite_nar::make_tiny_granite_nar(g);
  const std::vector<float> pcm = test_audio(kSecond);
  Outcome cpu;
  {
    transcribe::testing::TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    ASSERT_TRUE(model);
    cpu = run_on(model.get(), pcm);
  }
  ggml_fake_devices::DeviceConfig config;
  config.name = "GraniteNarGpu0";
  config.registry_name = "GraniteNarGpu";
  ggml_fake_devices::register_device(config);
  {
    transcribe::testing::TempDir dir;
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model = load(dir, tiny, status, nullptr, &params);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_backend_name(model.get()), "GraniteNarGpu0");
    const auto& m = as_nar(model.get());
    EXPECT_EQ(ggml_backend_buffer_get_type(m.bn_buf), ggml_backend_get_default_buffer_type(m.backends.backends.back()));
    const Outcome gpu = run_on(model.get(), pcm);
    EXPECT_LE(worst_error(gpu.encoded, cpu.encoded, 1e-4, 1e-4), 1.0);
    EXPECT_LE(worst_error(gpu.audio, cpu.audio, 1e-4, 1e-4), 1.0);
    EXPECT_FALSE(cpu.text.empty());
    EXPECT_EQ(gpu.text, cpu.text);
  }
  ggml_fake_devices::reset();
}

}  // namespace
}  // namespace granite_nar_test
