// Two decoding states of one context decode at the same time, each on its own thread, through the
// public functions: every call must give what the same state gave when it ran alone. The context
// may hold only what is read; anything a compute writes belongs to the state.

#include "whisper-compat/tests/compat_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace compat_test {
namespace {

using transcribe::testing::TempDir;

constexpr int kStates = 2;
// Repeated calls make it likelier that the two threads really overlap, and show that a state used
// before still gives its first result.
constexpr int kCallsEach = 3;

struct StateFree {
  void operator()(whisper_state* state) const noexcept { whisper_free_state(state); }
};
using StatePtr = std::unique_ptr<whisper_state, StateFree>;

// What one decode produced, copied out of the state so that the next decode on that state cannot
// change it.
struct CallResult {
  int status = 0;
  std::vector<std::string> texts;
  std::vector<std::int64_t> times;       // t0 and t1 of each segment
  std::vector<whisper_token> token_ids;  // of every segment, in order

  // Compares member by member, so a field added here joins the comparison without further code.
  bool operator==(const CallResult&) const = default;
};

// Runs one greedy decode and reads everything back through the state's own getters, not the
// context's, since two threads share the context.
CallResult decode(whisper_context* ctx, whisper_state* state, const std::vector<float>& audio) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = 2;
  p.language = "en";
  p.print_progress = false;
  // Zero turns off the retries at higher temperatures, which would sample at random and make runs
  // hard to compare.
  p.temperature_inc = 0.0f;
  CallResult result;
  result.status = whisper_full_with_state(ctx, state, p, audio.data(), static_cast<int>(audio.size()));
  const int n_segments = whisper_full_n_segments_from_state(state);
  for (int s = 0; s < n_segments; ++s) {
    result.texts.emplace_back(whisper_full_get_segment_text_from_state(state, s));
    result.times.push_back(whisper_full_get_segment_t0_from_state(state, s));
    result.times.push_back(whisper_full_get_segment_t1_from_state(state, s));
    const int n_tokens = whisper_full_n_tokens_from_state(state, s);
    for (int t = 0; t < n_tokens; ++t) {
      result.token_ids.push_back(whisper_full_get_token_id_from_state(state, s, t));
    }
  }
  return result;
}

// Text for failure messages. Times take part in the comparison but are not printed, so two results
// that look alike here differ in their times.
std::string describe(const CallResult& result) {
  std::string out = "status " + std::to_string(result.status) + ",";
  for (const std::string& text : result.texts) out += " \"" + text + "\"";
  out += " tokens";
  for (whisper_token id : result.token_ids) out += " " + std::to_string(id);
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CallResult.
void PrintTo(const CallResult& result, std::ostream* out) { *out << describe(result); }

TEST(StatesOfOneContext, DecodeAtOnceAsEachDecodedAlone) {
  TempDir dir;
  ContextPtr ctx = load(write_model(dir, tiny_model(51864, 5, 64), "tiny.bin"));
  ASSERT_NE(ctx, nullptr);

  // Declared after ctx and therefore destroyed before it, so the states are freed while their
  // context still exists.
  std::vector<StatePtr> states;
  std::vector<std::vector<float>> audio;
  std::vector<CallResult> alone;
  for (int i = 0; i < kStates; ++i) {
    states.emplace_back(whisper_init_state(ctx.get()));
    ASSERT_NE(states.back(), nullptr);
    // Different lengths, 32000 and 40000 samples, give the states different work, so data leaking
    // from one to the other has a chance to show.
    audio.push_back(tones(2 * 16000 + 8000 * i));
    alone.push_back(decode(ctx.get(), states.back().get(), audio.back()));
    ASSERT_EQ(alone.back().status, 0) << describe(alone.back());
    ASSERT_FALSE(alone.back().token_ids.empty()) << "a decode that gives nothing shows no mix-up";
  }

  // Sized before the threads start: each thread appends to its own inner vector, and the outer one
  // does not move meanwhile.
  std::vector<std::vector<CallResult>> together(kStates);
  std::latch start(kStates);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStates; ++i) {
    // The index is captured by value because the loop changes it while threads start; the rest is
    // captured by reference and lives past the joins.
    threads.emplace_back([&, i] {
      const auto k = static_cast<std::size_t>(i);
      // Holds each thread until both have arrived, so neither finishes its calls before the other
      // has begun.
      start.arrive_and_wait();
      for (int call = 0; call < kCallsEach; ++call) {
        together[k].push_back(decode(ctx.get(), states[k].get(), audio[k]));
      }
    });
  }
  // Results are read only after the joins. No ASSERT may return between starting and joining,
  // since destroying a joinable std::thread ends the process.
  for (std::thread& thread : threads) thread.join();

  for (std::size_t i = 0; i < together.size(); ++i) {
    ASSERT_EQ(together[i].size(), static_cast<std::size_t>(kCallsEach));
    for (std::size_t call = 0; call < together[i].size(); ++call) {
      EXPECT_EQ(together[i][call], alone[i]) << "state " << i << ", call " << call;
    }
  }
}

}  // namespace
}  // namespace compat_test
