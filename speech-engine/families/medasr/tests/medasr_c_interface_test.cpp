// The road a program outside the engine takes: a medasr file through the public C header alone
// (load, session, run, the result getters and the frees).
#include "speech-engine/include/transcribe.h"
#include "testing/medasr_models/tiny_medasr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Expects one token for a whole second of audio: the tiny model is set up with a single CTC
// winner, and greedy CTC merges repeats of the same label.
TEST(MedAsrCInterface, LoadRunAndReadTheResultThroughThePublicHeader) {
  test_medasr::Geometry g;
  g.ctc_winner = test_medasr::Vocab::world;
  // The process id keeps test processes running at the same time from writing the same file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("medasr-c-" + std::to_string(getpid()) + ".gguf");
  ASSERT_TRUE(test_medasr::write_medasr(path.string(), test_medasr::make_tiny_medasr(g)));

  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  // Removed straight after the load, so the session and the runs below must work without the file.
  std::filesystem::remove(path);
  EXPECT_STREQ(transcribe_model_architecture(model), "medasr");
  transcribe_session_params session_params;
  transcribe_session_params_init(&session_params);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &session_params, &session), TRANSCRIBE_OK);

  std::vector<float> pcm(16000);
  // A steady tone of about 127 Hz at 16 kHz; the 16000 samples make one second.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  transcribe_run_params run;
  transcribe_run_params_init(&run);
  ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &run), TRANSCRIBE_OK);
  // Also shows that no leading space is left on the text.
  EXPECT_STREQ(transcribe_result_text(session), "world");
  EXPECT_EQ(transcribe_result_timestamp_kind(session), TRANSCRIBE_TIMESTAMPS_TOKEN);
  // This family reports tokens only, so words and segments stay empty even after a successful run.
  EXPECT_EQ(transcribe_result_n_words(session), 0);
  EXPECT_EQ(transcribe_result_n_segments(session), 0);
  ASSERT_EQ(transcribe_result_n_tokens(session), 1);
  transcribe_item item;
  transcribe_item_init(&item);
  ASSERT_EQ(transcribe_result_get_token(session, 0, &item), TRANSCRIBE_OK);
  EXPECT_EQ(item.u.token.id, test_medasr::Vocab::world);
  EXPECT_EQ(item.u.token.t0_ms, 0);
  // The token sits at encoder frame 0, and its end is one 40 ms frame later.
  EXPECT_EQ(item.u.token.t1_ms, 40);
  // With no words in the result, the token's word index is -1.
  EXPECT_EQ(item.u.token.word, -1);
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  EXPECT_EQ(transcribe_result_timings(session, &timings), TRANSCRIBE_OK);

  // Audio shorter than one analysis window is refused and leaves nothing to read.
  EXPECT_EQ(transcribe_run(session, pcm.data(), 100, &run), TRANSCRIBE_ERR_GGUF_LOAD);
  // The earlier "world" must be gone: a refused run may not leave the previous result readable.
  EXPECT_STREQ(transcribe_result_text(session), "");
  EXPECT_EQ(transcribe_result_n_tokens(session), 0);
  // The session refers to the model, so it is freed first.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace
