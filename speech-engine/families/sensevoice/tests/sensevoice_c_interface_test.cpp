// The road a program outside the engine takes: a sensevoice file through the public C header alone
// (load, session, run, the result getters and the frees).
#include "speech-engine/include/transcribe.h"
#include "testing/sensevoice_models/tiny_sensevoice.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(SenseVoiceCInterface, LoadRunAndReadTheResultThroughThePublicHeader) {
  test_sensevoice::Geometry g;
  g.rigged = true;
  // The process id in the name keeps two test processes running at the same time from writing the
  // same file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("sensevoice-c-" + std::to_string(getpid()) + ".gguf");
  ASSERT_TRUE(test_sensevoice::write_sensevoice(path.string(), test_sensevoice::make_tiny_sensevoice(g)));

  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  // The file goes away right after the load, so everything below has to work from the loaded model
  // alone.
  std::filesystem::remove(path);
  EXPECT_STREQ(transcribe_model_architecture(model), "sensevoice");
  transcribe_session_params session_params;
  transcribe_session_params_init(&session_params);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &session_params, &session), TRANSCRIBE_OK);

  // At 16 samples per millisecond, 24000 samples last 1500 ms, which is the segment end expected
  // below.
  std::vector<float> pcm(24000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  transcribe_run_params run;
  transcribe_run_params_init(&run);
  run.itn = 2;
  ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &run), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session), "hello");
  EXPECT_STREQ(transcribe_result_language(session), "en");
  EXPECT_EQ(transcribe_result_timestamp_kind(session), TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(transcribe_result_n_words(session), 0);
  ASSERT_EQ(transcribe_result_n_segments(session), 1);
  // One item type serves segments and tokens; the getter that filled it decides whether u.segment
  // or u.token may be read.
  transcribe_item item;
  transcribe_item_init(&item);
  ASSERT_EQ(transcribe_result_get_segment(session, 0, &item), TRANSCRIBE_OK);
  EXPECT_EQ(item.u.segment.t0_ms, 0);
  EXPECT_EQ(item.u.segment.t1_ms, 1500);
  // The count takes in tokens that the text leaves out: the text is a single word, yet there are
  // five tokens.
  EXPECT_EQ(item.u.segment.n_tokens, 5);
  ASSERT_EQ(transcribe_result_n_tokens(session), 5);
  transcribe_item token;
  transcribe_item_init(&token);
  ASSERT_EQ(transcribe_result_get_token(session, 3, &token), TRANSCRIBE_OK);
  // The result has no words, so a token has no word index to point to and carries -1.
  EXPECT_EQ(token.u.token.word, -1);
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  EXPECT_EQ(transcribe_result_timings(session, &timings), TRANSCRIBE_OK);

  // Audio shorter than one analysis window is refused and leaves nothing to read.
  EXPECT_EQ(transcribe_run(session, pcm.data(), 100, &run), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The earlier run left "hello" in this same session, so the empty string shows that a refused
  // run also drops the old result.
  EXPECT_STREQ(transcribe_result_text(session), "");
  EXPECT_EQ(transcribe_result_n_tokens(session), 0);
  // The session was opened on the model, so it is freed first.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace
