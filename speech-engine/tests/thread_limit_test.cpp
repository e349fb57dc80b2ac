// A thread count above the compute library's pool limit is cut to it for every family: the run
// comes back with a status (never an abort of the caller's process) and gives what one thread
// gives, as every thread count must. Each run stops after a few decode steps: with hundreds of
// threads every step costs a wake-up of them all, and the first steps already compute.

#include "speech-engine/core/model/session.h"
#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/include/transcribe.h"
#include "testing/family_models/tiny_family_models.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace transcribe::testing {
namespace {

struct Outcome {
  transcribe_status status = TRANSCRIBE_OK;
  std::string text;
  std::vector<std::int32_t> token_ids;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "status " << outcome.status << ", text \"" << outcome.text << "\", tokens";
  for (std::int32_t id : outcome.token_ids) *out << " " << id;
}

constexpr int kDecodeSteps = 3;

bool stop_after_steps(void* user_data) { return ++*static_cast<int*>(user_data) > kDecodeSteps; }

Outcome run_with_threads(transcribe_model* model, std::int32_t n_threads, const std::vector<float>& audio) {
  SessionPtr session = open_session(model, n_threads);
  if (session == nullptr) return Outcome{TRANSCRIBE_ERR_INVALID_ARGUMENT, {}, {}};
  int steps = 0;
  session->abort_callback = stop_after_steps;
  session->abort_user_data = &steps;
  Outcome outcome;
  const transcribe_run_params params = default_run_params();
  outcome.status = transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), &params);
  outcome.text = transcribe_result_text(session.get());
  for (std::int32_t i = 0; i < transcribe_result_n_tokens(session.get()); ++i) {
    transcribe_item item;
    transcribe_item_init(&item);
    outcome.token_ids.push_back(transcribe_result_get_token(session.get(), i, &item) == TRANSCRIBE_OK ? item.u.token.id
                                                                                                      : -1);
  }
  return outcome;
}

class ThreadLimit : public ::testing::TestWithParam<test_families::TinyFamilyModel> {};

TEST_P(ThreadLimit, CountsAboveThePoolLimitRunAsOneThreadDoes) {
  TempDir dir;
  const std::string path = dir.file("tiny.gguf");
  ASSERT_TRUE(GetParam().write(path));
  transcribe_model_params model_params;
  transcribe_model_params_init(&model_params);
  model_params.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* loaded = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), &model_params, &loaded), TRANSCRIBE_OK);
  ModelPtr model(loaded);
  const std::vector<float> audio = test_audio(8000);

  const Outcome one = run_with_threads(model.get(), 1, audio);
  ASSERT_TRUE(one.status == TRANSCRIBE_OK || one.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
              one.status == TRANSCRIBE_ERR_ABORTED)
      << ::testing::PrintToString(one);
  EXPECT_EQ(run_with_threads(model.get(), 513, audio), one);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, ThreadLimit, ::testing::ValuesIn(test_families::tiny_family_models()),
                         [](const ::testing::TestParamInfo<test_families::TinyFamilyModel>& info) {
                           return info.param.family;
                         });

}  // namespace
}  // namespace transcribe::testing
