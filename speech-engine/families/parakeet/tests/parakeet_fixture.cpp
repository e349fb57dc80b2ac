#include "speech-engine/families/parakeet/tests/parakeet_fixture.h"

#include <gtest/gtest.h>

namespace parakeet_test {

transcribe::parakeet::ParakeetModel& as_parakeet(transcribe_model* model) {
  return dynamic_cast<transcribe::parakeet::ParakeetModel&>(*model);
}

transcribe::parakeet::ParakeetSession& as_parakeet(transcribe_session* session) {
  return dynamic_cast<transcribe::parakeet::ParakeetSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_parakeet::TinyParakeet& model,
              transcribe_status& status, const test_parakeet::GgufKeys* keys, const transcribe_model_params* params) {
  const std::string path = dir.file("tiny-parakeet.gguf");
  const bool written =
      keys != nullptr ? test_parakeet::write_parakeet(path, model, *keys) : test_parakeet::write_parakeet(path, model);
  EXPECT_TRUE(written);
  transcribe_model* loaded = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &loaded);
  return ModelPtr(loaded);
}

ModelPtr load_ok(const transcribe::testing::TempDir& dir, const test_parakeet::TinyParakeet& model) {
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr loaded = load(dir, model, status);
  EXPECT_EQ(status, TRANSCRIBE_OK);
  return loaded;
}

std::vector<float> speech_like_audio(std::int32_t n, std::uint32_t seed) {
  std::vector<float> audio = test_audio(n, seed);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    if ((i / 3000) % 2 == 1) audio[i] *= 0.01f;
  }
  return audio;
}

test_parakeet::Geometry rigged(const std::string& head, std::vector<test_parakeet::RigStep> script,
                               std::int32_t blank_duration) {
  test_parakeet::Geometry g;
  g.head = head;
  g.rigged = true;
  g.script = std::move(script);
  g.blank_duration = blank_duration;
  return g;
}

}  // namespace parakeet_test
