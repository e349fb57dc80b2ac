// Sessions of one loaded model run at the same time, each on its own thread: every run must give
// what the same session gave when it ran alone, for every family of the engine. Whatever a compute
// writes (work memory, graph allocation, scheduler state) has to belong to the session for this to
// hold; a model that kept any of it would crash here or mix the sessions' results.

#include "speech-engine/core/testing/engine_test_support.h"
#include "speech-engine/core/testing/family_test_support.h"
#include "speech-engine/include/transcribe.h"
#include "testing/family_models/tiny_family_models.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace transcribe::testing {
namespace {

// Three sessions of two compute threads each ask for up to six at once, and four runs each make
// twelve concurrent-phase runs per family.
constexpr int kSessions = 3;
constexpr int kRunsEach = 4;
constexpr std::int32_t kThreadsPerSession = 2;
constexpr std::int32_t kSamples = 16000;

// What one run gave, copied out of the session so that it can be compared after later runs.
// Equality is memberwise and exact, token times included.
struct RunResult {
  transcribe_status status = TRANSCRIBE_OK;
  std::string text;
  std::vector<std::int32_t> token_ids;
  std::vector<std::int64_t> token_times;  // t0 and t1 of each token, in order

  bool operator==(const RunResult&) const = default;
};

// Token times are left out of this text, so two results that compare unequal but print alike
// differ in their times.
std::string describe(const RunResult& result) {
  std::string out = "status " + std::to_string(result.status) + ", text \"" + result.text + "\", tokens";
  for (std::int32_t id : result.token_ids) out += " " + std::to_string(id);
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RunResult.
void PrintTo(const RunResult& result, std::ostream* out) { *out << describe(result); }

// Runs the session once and reads the result back whatever the status, so a failed run can be
// compared and printed too.
RunResult run_once(transcribe_session* session, const std::vector<float>& audio) {
  RunResult result;
  const transcribe_run_params params = default_run_params();
  result.status = transcribe_run(session, audio.data(), static_cast<std::int32_t>(audio.size()), &params);
  const char* text = transcribe_result_text(session);
  // Assigning a null pointer to a std::string is undefined, so a missing text becomes an empty
  // one.
  result.text = text != nullptr ? text : "";
  const std::int32_t n_tokens = transcribe_result_n_tokens(session);
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    transcribe_item item;
    transcribe_item_init(&item);
    if (transcribe_result_get_token(session, i, &item) != TRANSCRIBE_OK) {
      // An unreadable token still takes a place in the ids but adds no times, so from there on the
      // two lists no longer line up.
      result.token_ids.push_back(-1);
      continue;
    }
    result.token_ids.push_back(item.u.token.id);
    result.token_times.push_back(item.u.token.t0_ms);
    result.token_times.push_back(item.u.token.t1_ms);
  }
  return result;
}

// A failed load is recorded with EXPECT because ASSERT can only leave a function that returns
// void; the caller has to check for null.
ModelPtr load_on_cpu(const std::string& path) {
  transcribe_model_params params;
  transcribe_model_params_init(&params);
  params.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), &params, &model), TRANSCRIBE_OK);
  return ModelPtr(model);
}

class SessionsOfOneModel : public ::testing::TestWithParam<test_families::TinyFamilyModel> {};

TEST_P(SessionsOfOneModel, RunAtOnceAsEachRanAlone) {
  TempDir dir;
  const std::string path = dir.file("tiny.gguf");
  ASSERT_TRUE(GetParam().write(path));
  ModelPtr model = load_on_cpu(path);
  ASSERT_NE(model, nullptr);

  // Declared after the model, so the sessions are destroyed before the model they were opened on.
  std::vector<SessionPtr> sessions;
  std::vector<std::vector<float>> audio;
  std::vector<RunResult> alone;
  // The reference runs go one after another and finish before any thread starts. The same sessions
  // are used again below, so a session must also give equal results when it is reused.
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(open_session(model.get(), kThreadsPerSession));
    ASSERT_NE(sessions.back(), nullptr);
    // The second argument is 11, 18 and 25 for the three sessions, so that they do not all work on
    // the same input and a mix-up can show.
    audio.push_back(test_audio(kSamples, 11 + 7 * static_cast<std::uint32_t>(i)));
    alone.push_back(run_once(sessions.back().get(), audio.back()));
    // A truncated output is as good a reference as a complete one, because the concurrent runs
    // must repeat the status as well.
    ASSERT_TRUE(alone.back().status == TRANSCRIBE_OK || alone.back().status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
        << "session " << i << " alone: " << describe(alone.back());
    ASSERT_FALSE(alone.back().token_ids.empty() && alone.back().text.empty())
        << "session " << i << ": a run that gives nothing shows no mix-up";
  }

  // Sized before the threads start: each thread appends only to its own inner vector and the outer
  // one never moves, so no lock is needed.
  std::vector<std::vector<RunResult>> together(kSessions);
  // Holds each thread until all have arrived, so that the runs overlap. The count must equal the
  // number of threads; with a larger one they would wait forever.
  std::latch start(kSessions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    // The index is captured by value because the loop variable changes while the threads run; the
    // rest is captured by reference and outlives them through the joins below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int run = 0; run < kRunsEach; ++run) {
        together[static_cast<std::size_t>(i)].push_back(
            run_once(sessions[static_cast<std::size_t>(i)].get(), audio[static_cast<std::size_t>(i)]));
      }
    });
  }
  // Joining makes the threads' writes visible to the checks below, and destroying a thread that is
  // still joinable would end the process.
  for (std::thread& thread : threads) thread.join();

  for (std::size_t i = 0; i < together.size(); ++i) {
    ASSERT_EQ(together[i].size(), static_cast<std::size_t>(kRunsEach));
    for (std::size_t run = 0; run < together[i].size(); ++run) {
      EXPECT_EQ(together[i][run], alone[i]) << "session " << i << ", run " << run;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, SessionsOfOneModel, ::testing::ValuesIn(test_families::tiny_family_models()),
                         [](const ::testing::TestParamInfo<test_families::TinyFamilyModel>& info) {
                           // The family becomes the last part of the test's name, so it must be
                           // unique and hold only characters GoogleTest accepts there.
                           return info.param.family;
                         });

}  // namespace
}  // namespace transcribe::testing
