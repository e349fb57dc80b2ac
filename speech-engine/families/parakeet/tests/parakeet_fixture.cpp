/*
 * Writes tiny models to disk, loads them through the C entry and gives the tests typed access to
 * what comes back. It also checks that a run stopped midway leaves its session usable: the abort
 * callback first counts its calls, that count places the stop, and a last run is compared with the
 * first. The callback's counter lives outside the session and is reset between runs.
 */
#include "speech-engine/families/parakeet/tests/parakeet_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace parakeet_test {

// The cast to a reference throws std::bad_cast for another family's object, so a mix-up fails at
// once. The pointer must not be null.
transcribe::parakeet::ParakeetModel& as_parakeet(transcribe_model* model) {
  return dynamic_cast<transcribe::parakeet::ParakeetModel&>(*model);
}

transcribe::parakeet::ParakeetSession& as_parakeet(transcribe_session* session) {
  return dynamic_cast<transcribe::parakeet::ParakeetSession&>(*session);
}

ModelPtr load(const transcribe::testing::TempDir& dir, const test_parakeet::TinyParakeet& model,
              transcribe_status& status, const test_parakeet::GgufKeys* keys, const transcribe_model_params* params) {
  // The file name is fixed, so a second load into the same folder overwrites the first file; tests
  // that keep both models use two folders.
  const std::string path = dir.file("tiny-parakeet.gguf");
  const bool written =
      keys != nullptr ? test_parakeet::write_parakeet(path, model, *keys) : test_parakeet::write_parakeet(path, model);
  EXPECT_TRUE(written);
  transcribe_model* loaded = nullptr;
  status = transcribe_model_load_file(path.c_str(), params, &loaded);
  // Ownership passes to the ModelPtr even after a failed load, where loaded is expected to be
  // null. The caller decides from status.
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
    // Samples 0 to 2999 stay loud, 3000 to 5999 are scaled to a hundredth, and so on in turn.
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

namespace {

// The session holds the address of this object, so a run can be re-armed by assigning a new value
// to the same variable.
struct CountingStop {
  int calls = 0;
  int stop_at = 0;  // 0: never

  static bool ask(void* data) {
    auto* self = static_cast<CountingStop*>(data);
    ++self->calls;
    // Once the limit is reached, later calls also answer true, so a stop cannot be missed by a
    // caller that asks again.
    return self->stop_at > 0 && self->calls >= self->stop_at;
  }
};

struct Outcome {
  transcribe_status status = TRANSCRIBE_OK;
  std::string text;
  std::vector<std::int32_t> tokens;
  std::vector<std::int64_t> times;  // t0 and t1 of every token
  std::vector<float> encoder;       // the encoder's output rows
};

Outcome run_once(transcribe_session* session, const std::vector<float>& audio) {
  transcribe_run_params params = default_run_params();
  params.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
  Outcome out;
  out.status = transcribe_run(session, audio.data(), static_cast<std::int32_t>(audio.size()), &params);
  out.text = transcribe_result_text(session);
  for (const transcribe::transcribe_token& token : session->tokens) {
    out.tokens.push_back(token.id);
    out.times.push_back(token.t0_ms);
    out.times.push_back(token.t1_ms);
  }
  out.encoder = as_parakeet(session).enc_host;
  return out;
}

}  // namespace

void expect_a_stop_inside_a_graph_leaves_the_session_usable(transcribe_model* model, const std::vector<float>& audio) {
  SessionPtr session = open_session(model);
  ASSERT_NE(session, nullptr);
  CountingStop stop;
  session->abort_callback = &CountingStop::ask;
  session->abort_user_data = &stop;

  const Outcome clean = run_once(session.get(), audio);
  ASSERT_EQ(clean.status, TRANSCRIBE_OK);
  ASSERT_FALSE(clean.tokens.empty()) << "an empty result would prove nothing";

  // The stop is placed by a second unstopped run's count: a device asks before each submission
  // and again each time a wait for one outlasts its slice, and on a device's first run the driver
  // builds its shaders as they are first dispatched, so that run waits longer and asks more often
  // than any later one would.
  stop = CountingStop{};
  ASSERT_EQ(run_once(session.get(), audio).status, TRANSCRIBE_OK);
  // Ten counted calls give a stop at call 6. The floor of 2 matters when only one call was
  // counted, where 1 / 2 + 1 would stop at the very first question.
  stop = CountingStop{0, std::max(stop.calls / 2 + 1, 2)};
  const Outcome stopped = run_once(session.get(), audio);
  EXPECT_EQ(stopped.status, TRANSCRIBE_ERR_ABORTED) << "stop at call " << stop.stop_at;
  EXPECT_TRUE(session->aborted);

  // The counter must be reset before this run; with the old limit it would be stopped again.
  stop = CountingStop{};
  const Outcome again = run_once(session.get(), audio);
  EXPECT_EQ(again.status, TRANSCRIBE_OK);
  EXPECT_FALSE(session->aborted);
  EXPECT_EQ(again.text, clean.text);
  EXPECT_EQ(again.tokens, clean.tokens);
  EXPECT_EQ(again.times, clean.times);
  EXPECT_EQ(again.encoder, clean.encoder);
}

}  // namespace parakeet_test
