#include "speech-engine/families/parakeet/tests/parakeet_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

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

SessionPtr open_session(transcribe_model* model, std::int32_t n_threads, std::int32_t precision) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = n_threads;
  params.precision = precision;
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_session_init(model, &params, &session), TRANSCRIBE_OK);
  return SessionPtr(session);
}

std::vector<float> test_audio(std::int32_t n, std::uint32_t seed) {
  const std::vector<float> noise = test_whisper::random_values(static_cast<std::size_t>(n), seed, 0.05f);
  std::vector<float> samples(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    samples[static_cast<std::size_t>(i)] =
        static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.2 * std::sin(2 * M_PI * 1250.0 * t)) +
        noise[static_cast<std::size_t>(i)];
  }
  return samples;
}

transcribe_run_params default_run_params() {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  return params;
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

double worst_error(const std::vector<float>& actual, const std::vector<float>& expected, double abs_tol,
                   double rel_tol) {
  EXPECT_EQ(actual.size(), expected.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
    const double e = expected[i];
    const double err = std::fabs(static_cast<double>(actual[i]) - e) / (abs_tol + rel_tol * std::fabs(e));
    if (!(err <= worst)) worst = std::isnan(err) ? INFINITY : err;
  }
  return worst;
}

}  // namespace parakeet_test
