// The family on a GPU-kind device (a fake one that computes with the CPU kernels but keeps its
// buffers apart): weights, caches, the delay scale and graphs placed there give the CPU's
// results, for a run, a batch and a stream.
#include "speech-engine/families/voxtral_realtime/tests/voxtral_realtime_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

namespace voxtral_realtime_test {
namespace {

using test_voxtral_realtime::make_tiny_voxtral_realtime;
using transcribe::testing::TempDir;

// What one model gives on the three roads. The encoder values are compared within a tolerance and
// the texts exactly.
struct Outcome {
  std::vector<float> encoded;
  std::string text;
  std::vector<std::string> batch_texts;
  std::string stream_text;
};

// Uses one session for the run, the batch and the stream in turn. The encoded audio and the text
// are copied out straight after the run, before the later calls can overwrite them in the session.
Outcome run_on(transcribe_model* model, const std::vector<float>& audio) {
  Outcome out;
  SessionPtr session = open_session(model);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), nullptr),
            TRANSCRIBE_OK);
  out.encoded = as_realtime(session.get()).audio;
  out.text = transcribe_result_text(session.get());
  EXPECT_EQ(run_batch(session.get(), {audio, test_audio(kSecond / 2, 9)}, default_run_params()), TRANSCRIBE_OK);
  for (const auto& record : as_realtime(session.get()).batch_records) out.batch_texts.push_back(record.text);
  EXPECT_EQ(begin_stream(session.get(), default_run_params(), nullptr), TRANSCRIBE_OK);
  // The whole clip is fed in one call, and the text is read only after the finish call has
  // completed the stream.
  EXPECT_EQ(session->stream_feed(audio.data(), static_cast<std::int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(session->stream_finish(nullptr), TRANSCRIBE_OK);
  out.stream_text = session->text;
  return out;
}

// The CPU outcome is taken before the fake device is registered, so automatic selection cannot
// have placed that first model on it.
TEST(VoxtralRealtimeDevice, GpuKindDeviceGivesTheCpuResults) {
  test_voxtral_realtime::Geometry g;
  g.seed = 3;
  const auto tiny = make_tiny_voxtral_realtime(g);
  const std::vector<float> audio = test_audio(kSecond);
  Outcome cpu;
  {
    TempDir dir;
    ModelPtr model = load_ok(dir, tiny);
    cpu = run_on(model.get(), audio);
  }
  ggml_fake_devices::DeviceConfig config;
  config.name = "RealtimeGpu0";
  config.registry_name = "RealtimeGpu";
  ggml_fake_devices::register_device(config);
  {
    TempDir dir;
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_AUTO;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr model = load(dir, tiny, status, nullptr, &params);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    // Shows that the automatic choice really took the fake device; otherwise the comparison below
    // could be the CPU against itself.
    EXPECT_STREQ(transcribe_model_backend_name(model.get()), "RealtimeGpu0");
    const Outcome gpu = run_on(model.get(), audio);
    EXPECT_LE(worst_error(gpu.encoded, cpu.encoded, 1e-4, 1e-4), 1.0);
    // Two empty texts would also be equal, so the reference must hold something.
    EXPECT_FALSE(cpu.text.empty());
    EXPECT_EQ(gpu.text, cpu.text);
    EXPECT_EQ(gpu.batch_texts, cpu.batch_texts);
    EXPECT_EQ(gpu.stream_text, cpu.stream_text);
  }
  // Comes after the inner block, whose end releases the model and its temporary folder while the
  // device is still registered.
  ggml_fake_devices::reset();
}

}  // namespace
}  // namespace voxtral_realtime_test
