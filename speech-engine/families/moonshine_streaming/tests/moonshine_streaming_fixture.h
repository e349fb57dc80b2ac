#pragma once
// Shared by the moonshine_streaming tests: tiny models written to a temporary folder and loaded
// through the C entry, the family's model and session behind the C handles, and streams begun
// the way a caller of the session would.

#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_model.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_stream_ext.h"
#include "testing/moonshine_streaming_models/tiny_moonshine_streaming.h"

#include <cstdint>
#include <string>
#include <vector>

namespace moonshine_streaming_test {

using transcribe::testing::default_run_params;
using transcribe::testing::ModelPtr;
using transcribe::testing::open_session;
using transcribe::testing::SessionPtr;
using transcribe::testing::test_audio;
using transcribe::testing::worst_error;

using StreamingModel = transcribe::moonshine_streaming::MoonshineStreamingModel;
using StreamingSession = transcribe::moonshine_streaming::MoonshineStreamingSession;
using StreamExt = transcribe::moonshine_streaming::transcribe_moonshine_streaming_stream_ext;

StreamingModel& as_streaming(transcribe_model* model);
StreamingSession& as_streaming(transcribe_session* session);

// Writes the model (with `keys`, or its own keys) and loads it through transcribe_model_load_file.
ModelPtr load(const transcribe::testing::TempDir& dir, const test_moonshine_streaming::TinyMoonshineStreaming& model,
              transcribe_status& status, const test_moonshine_streaming::GgufKeys* keys = nullptr,
              const transcribe_model_params* params = nullptr);
// As load, expecting success.
ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_moonshine_streaming::TinyMoonshineStreaming& model,
                 const transcribe_model_params* params = nullptr);

// A rigged geometry that emits `script` and then the end token (or cycles, endless).
test_moonshine_streaming::Geometry rigged(std::vector<std::int32_t> script, bool endless = false);

// Begins a stream after the checks a run would pass, as a caller of the session does.
transcribe_status begin_stream(transcribe_session* session, const StreamExt* ext = nullptr,
                               const transcribe_run_params& params = default_run_params());

// The text of one transcribe_run over the audio (status in `status`).
std::string run_text(transcribe_session* session, const std::vector<float>& audio, transcribe_status& status);

transcribe_model_params gpu_params();
transcribe_model_params cpu_params();

// Registers one fake GPU for the life of the object, removing every fake device after.
class FakeGpu {
 public:
  FakeGpu();
  ~FakeGpu();
  FakeGpu(const FakeGpu&) = delete;
  FakeGpu& operator=(const FakeGpu&) = delete;
};

}  // namespace moonshine_streaming_test
