/*
 * Takes a tiny model from description to usable handle: it is written as a file, loaded through
 * the C entry and, where a test needs internals, cast to the family's own types. run_batch repeats
 * the parameter check and then calls the session directly, while prompt_length rebuilds a prompt
 * from the model's own front end and tokenizer to tell tests how much context an utterance takes.
 */
#include "speech-engine/families/funasr_nano/tests/funasr_nano_fixture.h"

#include "speech-engine/core/run/run_path.h"
#include "speech-engine/families/funasr_nano/funasr_nano_encoder_graph.h"
#include "speech-engine/families/funasr_nano/funasr_nano_prompt.h"

#include <gtest/gtest.h>

namespace funasr_nano_test {

transcribe::funasr_nano::FunAsrNanoModel& as_funasr(transcribe_model* model) {
  // The pointer must not be null. A model of another family makes the reference cast throw
  // std::bad_cast instead of giving a bad reference.
  return dynamic_cast<transcribe::funasr_nano::FunAsrNanoModel&>(*model);
}

transcribe::funasr_nano::FunAsrNanoSession& as_funasr(transcribe_session* session) {
  return dynamic_cast<transcribe::funasr_nano::FunAsrNanoSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_funasr_nano::TinyFunAsrNano& model,
              transcribe_status& status, const test_funasr_nano::GgufKeys* keys,
              const transcribe_model_params* params) {
  // The name is fixed, so a second load into the same folder replaces the first file.
  const std::string path = dir.file("model.gguf");
  const bool written = keys != nullptr ? test_funasr_nano::write_funasr_nano(path, model, *keys)
                                       : test_funasr_nano::write_funasr_nano(path, model);
  EXPECT_TRUE(written);
  transcribe_model* raw = nullptr;
  // The status goes back to the caller unchecked, so tests can also expect a load to fail; raw
  // starts as null for that case.
  status = transcribe_model_load_file(path.c_str(), params, &raw);
  return ModelPtr(raw);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_funasr_nano::TinyFunAsrNano& model,
                 const test_funasr_nano::GgufKeys* keys) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status, keys);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

test_funasr_nano::Geometry rigged(std::vector<std::pair<std::string, std::string>> rig) {
  test_funasr_nano::Geometry g;
  g.rig = std::move(rig);
  return g;
}

transcribe_status run_batch(transcribe_session* session, const std::vector<std::vector<float>>& utterances,
                            const transcribe_run_params& params) {
  // Calling the session's method directly bypasses the C entry, so bad parameters have to be
  // stopped here.
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  // The pointers borrow the callers' buffers, which must stay alive until the call returns. An
  // empty utterance becomes null with count 0, keeping both arrays aligned with the input.
  std::vector<const float*> pcm;
  std::vector<std::int32_t> counts;
  for (const std::vector<float>& u : utterances) {
    pcm.push_back(u.empty() ? nullptr : u.data());
    counts.push_back(static_cast<std::int32_t>(u.size()));
  }
  return session->run_batch(pcm.data(), counts.data(), static_cast<std::int32_t>(utterances.size()), params);
}

std::int32_t prompt_length(transcribe_model* model, std::int32_t n_samples) {
  const auto& m = as_funasr(model);
  std::vector<float> features;
  const std::vector<float> audio = test_audio(n_samples);
  // Only the frame count matters here: it sets the number of audio tokens, which together with the
  // chat text gives the prompt its length. The features themselves are dropped.
  const int t_lfr = transcribe::sensevoice::compute_fbank(*m.frontend, audio.data(), audio.size(), features);
  transcribe::causal_lm::AudioPrompt prompt;
  EXPECT_EQ(transcribe::funasr_nano::build_prompt(
                m.tokenizer_, m.chat, nullptr, false,
                transcribe::funasr_nano::audio_token_count(t_lfr, m.hparams.ad_use_low_frame_rate), prompt),
            TRANSCRIBE_OK);
  return static_cast<std::int32_t>(prompt.tokens.size());
}

}  // namespace funasr_nano_test
