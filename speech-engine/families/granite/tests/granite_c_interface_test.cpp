// The road a program outside the engine takes: a granite_speech file through the public C header
// alone (load, session, run, the result getters and the frees).
#include "speech-engine/include/transcribe.h"
#include "testing/granite_models/tiny_granite.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs the same audio twice through one session, first with default parameters and then asking for
// words, so the second result must fully replace the first.
TEST(GraniteCInterface, TranscribeWithAndWithoutWordTimestamps) {
  test_granite::Geometry g;
  g.rig = test_granite::timestamp_rig();
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("granite-c-" + std::to_string(getpid()) + ".gguf");
  ASSERT_TRUE(test_granite::write_granite(path.string(), test_granite::make_tiny_granite(g)));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  // Removed as soon as the load succeeds, so a later failed assertion leaves no file behind and
  // both runs work without the path.
  std::filesystem::remove(path);
  EXPECT_STREQ(transcribe_model_architecture(model), "granite_speech");
  transcribe_session_params session_params;
  transcribe_session_params_init(&session_params);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &session_params, &session), TRANSCRIBE_OK);

  std::vector<float> pcm(16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  transcribe_run_params run;
  transcribe_run_params_init(&run);
  ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &run), TRANSCRIBE_OK);
  // Without word timestamps the decoded markers and the leading space stay in the text, and the
  // whole forms one segment with no words.
  EXPECT_STREQ(transcribe_result_text(session), " hello [T:45] world [T:82]");
  ASSERT_EQ(transcribe_result_n_segments(session), 1);
  EXPECT_EQ(transcribe_result_n_words(session), 0);

  run.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &run), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session), "hello world");
  ASSERT_EQ(transcribe_result_n_words(session), 2);
  transcribe_item word;
  transcribe_item_init(&word);
  ASSERT_EQ(transcribe_result_get_word(session, 1, &word), TRANSCRIBE_OK);
  EXPECT_STREQ(word.text, "world");
  // A marker counts in steps of 10 ms and closes the word before it: [T:45] ends "hello" at 450
  // ms, where "world" begins, and [T:82] ends "world" at 820 ms.
  EXPECT_EQ(word.u.word.t0_ms, 450);
  EXPECT_EQ(word.u.word.t1_ms, 820);
  // The session goes first, as it was opened on the model.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace
