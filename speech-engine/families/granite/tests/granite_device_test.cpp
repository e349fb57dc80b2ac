// The family on a GPU-kind device (a fake one that computes with the CPU kernels but keeps its
// buffers apart): weights, caches and graphs placed there give the CPU's results, single and
// batched; the folded batch norms stay on the CPU back end.
#include "speech-engine/families/granite/tests/granite_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

namespace granite_test {
namespace {

// What one device produced, copied out so that it outlives the session and model and can be
// compared with the other device's.
struct Outcome {
  std::vector<float> audio;
  std::string text;
  std::vector<std::string> batch_texts;
};

// Uses EXPECT throughout, since gtest's ASSERT macros need a function returning void. The audio
// and text of the single run are copied before the batch starts on the same session. The batch
// pairs the full clip with one of 8000 samples, so utterances of unequal length are covered.
Outcome run_on(transcribe_model* model, const std::vector<float>& pcm) {
  Outcome out;
  SessionPtr session = open_session(model);
  transcribe_run_params params = default_run_params();
  params.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params), TRANSCRIBE_OK);
  out.audio = as_granite(session.get()).audio;
  out.text = transcribe_result_text(session.get());
  EXPECT_EQ(run_batch(session.get(), {pcm, test_audio(kSecond / 2, 9)}, default_run_params()), TRANSCRIBE_OK);
  for (const auto& record : as_granite(session.get()).batch_records) out.batch_texts.push_back(record.text);
  return out;
}

// The CPU reference is computed before the fake device is registered, so that run can't land on
// it.
TEST(GraniteDevice, GpuKindDeviceGivesTheCpuResults) {
  const auto tiny = test_granite::make_tiny_granite(rigged(test_granite::timestamp_rig()));
  const std::vector<float> pcm = test_audio(kSecond);
  Outcome cpu;
  {
    transcribe::testing::TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    ASSERT_TRUE(model);
    cpu = run_on(model.get(), pcm);
  }
  ggml_fake_devices::DeviceConfig config;
  config.name = "GraniteGpu0";
  config.registry_name = "GraniteGpu";
  ggml_fake_devices::register_device(config);
  {
    transcribe::testing::TempDir dir;
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model = load(dir, tiny, status, nullptr, &params);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    // AUTO leaves the choice to the loader; the name proves the fake device was picked and that
    // CPU isn't being compared with CPU.
    EXPECT_STREQ(transcribe_model_backend_name(model.get()), "GraniteGpu0");
    const auto& m = as_granite(model.get());
    // The last back end in the list is the CPU one, so its buffer type is what the batch-norm
    // buffer must have.
    EXPECT_EQ(ggml_backend_buffer_get_type(m.bn_buffer),
              ggml_backend_get_default_buffer_type(m.backends.backends.back()));
    const Outcome gpu = run_on(model.get(), pcm);
    // Embeddings may differ within a tolerance, while the texts below must match exactly.
    EXPECT_LE(worst_error(gpu.audio, cpu.audio, 1e-4, 1e-4), 1.0);
    EXPECT_EQ(gpu.text, "hello world");
    EXPECT_EQ(gpu.text, cpu.text);
    EXPECT_EQ(gpu.batch_texts, cpu.batch_texts);
    // Guards the comparison above, which two empty lists would also pass.
    EXPECT_EQ(gpu.batch_texts.size(), 2u);
  }
  // Runs after the inner scope has freed the model and its session, so nothing still uses the
  // device when it goes.
  ggml_fake_devices::reset();
}

}  // namespace
}  // namespace granite_test
