// The family's only user road: a rigged file loaded, a session begun and one utterance run
// through the C header alone, its transcript, segment and refusals read back with the getters.
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/include/transcribe.h"
#include "testing/canary_qwen_models/tiny_canary_qwen.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CanaryQwenC, LoadSessionRunAndGettersThroughTheCHeader) {
  transcribe::testing::TempDir dir;
  test_canary_qwen::Geometry g;
  g.rig = test_canary_qwen::guten_morgen_rig();
  const std::string path = dir.file("rigged.gguf");
  ASSERT_TRUE(test_canary_qwen::write_canary_qwen(path, test_canary_qwen::make_tiny_canary_qwen(g)));

  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_architecture(model), "canary_qwen");
  transcribe_session_params session_params;
  transcribe_session_params_init(&session_params);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &session_params, &session), TRANSCRIBE_OK);

  const std::vector<float> audio(24000, 0.01f);  // 1.5 s
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<std::int32_t>(audio.size()), &params), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session), " Guten Morgen");
  ASSERT_EQ(transcribe_result_n_segments(session), 1);
  transcribe_item segment;
  transcribe_item_init(&segment);
  ASSERT_EQ(transcribe_result_get_segment(session, 0, &segment), TRANSCRIBE_OK);
  EXPECT_EQ(segment.u.segment.t0_ms, 0);
  EXPECT_EQ(segment.u.segment.t1_ms, 1500);
  EXPECT_EQ(transcribe_result_n_tokens(session), 0);

  // What the capabilities lack is refused before the family sees the run.
  transcribe_run_params translate;
  transcribe_run_params_init(&translate);
  translate.task = TRANSCRIBE_TASK_TRANSLATE;
  EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<std::int32_t>(audio.size()), &translate),
            TRANSCRIBE_ERR_UNSUPPORTED_TASK);
  transcribe_run_params words;
  transcribe_run_params_init(&words);
  words.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<std::int32_t>(audio.size()), &words),
            TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);

  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace
