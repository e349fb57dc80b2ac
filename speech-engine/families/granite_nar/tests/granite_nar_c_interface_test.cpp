// The road a program outside the engine takes: a granite_speech_nar file through the public C
// header alone (load, session, run, the result getters and the frees).
#include "speech-engine/include/transcribe.h"
#include "testing/granite_nar_models/tiny_granite_nar.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The steps build on each other, so ASSERT stops the test wherever a later call would use a handle
// or an item that was not produced.
TEST(GraniteNarCInterface, TranscribesThroughThePublicHeader) {
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("granite-nar-c-" + std::to_string(getpid()) + ".gguf");
  ASSERT_TRUE(test_granite_nar::write_granite_nar(
      path.string(), test_granite_nar::make_tiny_granite_nar(test_granite_nar::hello_world_rig())));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  // The path is gone before the session is opened, so everything below has to work from the loaded
  // model alone.
  std::filesystem::remove(path);
  EXPECT_STREQ(transcribe_model_architecture(model), "granite_speech_nar");
  transcribe_session_params session_params;
  transcribe_session_params_init(&session_params);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &session_params, &session), TRANSCRIBE_OK);

  // One sample more than a second: 16001 samples at 16 kHz are 1000.06 ms, and the segment below
  // must end at the whole 1000 ms.
  std::vector<float> pcm(16001);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  transcribe_run_params run;
  transcribe_run_params_init(&run);
  ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &run), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session), " world");
  ASSERT_EQ(transcribe_result_n_segments(session), 1);
  EXPECT_EQ(transcribe_result_n_words(session), 0);
  transcribe_item segment;
  transcribe_item_init(&segment);
  ASSERT_EQ(transcribe_result_get_segment(session, 0, &segment), TRANSCRIBE_OK);
  EXPECT_STREQ(segment.text, " world");
  EXPECT_EQ(segment.u.segment.t0_ms, 0);
  EXPECT_EQ(segment.u.segment.t1_ms, 1000);

  // Translation is not among the capabilities: refused before the family runs.
  run.task = TRANSCRIBE_TASK_TRANSLATE;
  // The same session and audio as the run that succeeded, so the task is the only thing that can
  // cause the refusal.
  EXPECT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &run),
            TRANSCRIBE_ERR_UNSUPPORTED_TASK);
  // The session was opened on the model, so it is freed first.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace
