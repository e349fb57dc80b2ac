// The road a program outside the engine takes: a voxtral file through the public C header alone
// (load, session, run for transcription and translation, the result getters and the frees).
#include "speech-engine/include/transcribe.h"
#include "testing/voxtral_models/tiny_voxtral.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The engine is reached only through the public header; the model helper does no more than write
// the file to load.
TEST(VoxtralCInterface, TranscribeAndTranslateThroughThePublicHeader) {
  test_voxtral::Geometry g;
  g.rig = test_voxtral::greeting_rig();
  // The process id keeps test processes that run at the same time from writing to one another's
  // file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("voxtral-c-" + std::to_string(getpid()) + ".gguf");
  ASSERT_TRUE(test_voxtral::write_voxtral(path.string(), test_voxtral::make_tiny_voxtral(g)));

  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  // Nothing below needs the file, so the runs also show that a loaded model does not depend on it.
  std::filesystem::remove(path);
  EXPECT_STREQ(transcribe_model_architecture(model), "voxtral");
  transcribe_session_params session_params;
  transcribe_session_params_init(&session_params);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &session_params, &session), TRANSCRIBE_OK);

  // 16000 samples are one second, which is why the segment is expected to end at 1000 ms.
  std::vector<float> pcm(16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  struct Case {
    int32_t task;
    const char* language;
    const char* target;
    const char* text;
  };
  // The task alone decides the text: both languages may be null, and naming them changes nothing
  // in the result.
  const Case cases[] = {{TRANSCRIBE_TASK_TRANSCRIBE, nullptr, nullptr, "Guten Morgen"},
                        {TRANSCRIBE_TASK_TRANSCRIBE, "de", nullptr, "Guten Morgen"},
                        {TRANSCRIBE_TASK_TRANSLATE, "de", "en", "Good morning"},
                        {TRANSCRIBE_TASK_TRANSLATE, nullptr, nullptr, "Good morning"}};
  // One session serves all four runs, so each result must replace the one before, and the segment
  // count stays at 1.
  for (const Case& c : cases) {
    transcribe_run_params run;
    transcribe_run_params_init(&run);
    run.task = c.task;
    run.language = c.language;
    run.target_language = c.target;
    ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &run), TRANSCRIBE_OK) << c.text;
    EXPECT_STREQ(transcribe_result_text(session), c.text);
    // The language getter gives an empty string even in the cases where the caller named "de".
    EXPECT_STREQ(transcribe_result_language(session), "");
    EXPECT_EQ(transcribe_result_n_tokens(session), 0);
    ASSERT_EQ(transcribe_result_n_segments(session), 1);
    transcribe_item segment;
    transcribe_item_init(&segment);
    ASSERT_EQ(transcribe_result_get_segment(session, 0, &segment), TRANSCRIBE_OK);
    EXPECT_EQ(segment.u.segment.t0_ms, 0);
    EXPECT_EQ(segment.u.segment.t1_ms, 1000);
  }
  // The session goes first, since it was created from the model.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace
