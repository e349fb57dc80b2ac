// The road a program outside the engine takes: a voxtral_realtime file through the public C header
// alone (load, session, run, the result getters and the frees).
#include "speech-engine/include/transcribe.h"
#include "testing/voxtral_realtime_models/tiny_voxtral_realtime.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Results are read through the getters alone, so the test holds the public functions to their
// contract without reaching into the session. The rigged model is what makes the transcript a
// fixed string.
TEST(VoxtralRealtimeCInterface, TranscribeThroughThePublicHeader) {
  test_voxtral_realtime::Geometry g;
  g.rig = test_voxtral_realtime::greeting_rig();
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("voxtral-realtime-c-" + std::to_string(getpid()) + ".gguf");
  ASSERT_TRUE(test_voxtral_realtime::write_voxtral_realtime(path.string(),
                                                            test_voxtral_realtime::make_tiny_voxtral_realtime(g)));

  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  // The file is removed before the session is opened, so nothing after this can open it again by
  // its path.
  std::filesystem::remove(path);
  EXPECT_STREQ(transcribe_model_architecture(model), "voxtral_realtime");
  transcribe_session_params session_params;
  transcribe_session_params_init(&session_params);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &session_params, &session), TRANSCRIBE_OK);

  std::vector<float> pcm(16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  // The default parameters and step decoding (family option 0) give the same transcript.
  for (const int32_t drafts : {-1, 0, 8}) {
    transcribe_run_params run;
    transcribe_run_params_init(&run);
    run.family_option = drafts;
    ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &run), TRANSCRIBE_OK) << drafts;
    EXPECT_STREQ(transcribe_result_text(session), "Guten Morgen") << drafts;
    EXPECT_STREQ(transcribe_result_language(session), "");
    EXPECT_EQ(transcribe_result_n_tokens(session), 0);
    ASSERT_EQ(transcribe_result_n_segments(session), 1);
    transcribe_item segment;
    transcribe_item_init(&segment);
    ASSERT_EQ(transcribe_result_get_segment(session, 0, &segment), TRANSCRIBE_OK);
    EXPECT_EQ(segment.u.segment.t0_ms, 0);
    // 16000 samples at 16 kHz are 16000 * 1000 / 16000 = 1000 ms.
    EXPECT_EQ(segment.u.segment.t1_ms, 1000);
  }
  // The session is freed first because it was created from the model.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace
