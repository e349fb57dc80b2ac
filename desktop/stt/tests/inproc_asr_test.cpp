/*
 * Runs the in-process speech engine against a scripted Whisper library and a manual clock, so
 * decoding, idle unloading and a failing decoder can be checked without a real model or a real
 * ten-minute wait. The fixture builds the engine from a factory for its model slot and keeps hold
 * of the library, whose recorded loads and passes show afterwards what the engine did. A script
 * has to be in place before the transcribe call that uses it. The clock may be moved only after
 * the engine's thread is seen waiting on it, since a deadline set later would count from the new
 * time.
 */
#include "desktop/stt/inproc_asr.h"

#include <gtest/gtest.h>

#include "asr-core/testing/scripted_whisper_library.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::stt {
namespace {

using namespace std::chrono_literals;
using asr_core::testing::ScriptedLibrary;

// Limit in real time for the engine's thread to reach the manual clock. A thread that never gets
// there fails the test instead of hanging it.
constexpr auto kRealBound = 30s;

// The value is in seconds with a floor of 30, so "5" gives 30 and "90" stays 90. Zero gives no
// time-out at all, while text that is not a number and negative values fall back to the default of
// 600 instead of the floor.
TEST(InprocIdle, TimeOutFromTheVariable) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::chrono::seconds> expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, 600s},   {"zero switches it off", "0", std::nullopt},
      {"five means thirty", "5", 30s}, {"thirty", " 30 ", 30s},
      {"ninety", "90", 90s},           {"not a number", "soon", 600s},
      {"negative", "-5", 600s},
  };
  for (const auto& c : cases) {
    support::Env env = support::Env::hermetic();
    if (c.value) env.set(std::string(kInprocIdleVariable), *c.value);
    EXPECT_EQ(inproc_idle_timeout(env), c.expected) << c.name;
  }
}

// The clock is shared by the engines a test starts, so its time adds up across cases. The library
// can be swapped between cases, but only before start().
class Inproc : public ::testing::Test {
 protected:
  std::unique_ptr<InprocAsr> start(std::vector<std::pair<std::string, std::string>> variables = {}) {
    support::Env env = support::Env::hermetic();
    for (auto& [name, value] : variables) env.set(name, value);
    // The factory captures this copy and not the fixture, so an engine keeps the library that was
    // current when it was started, even if a test replaces library_ later.
    auto library = library_;
    return std::make_unique<InprocAsr>(env, clock_, [library, env] {
      asr_core::DecodeHost host;
      host.env = env;
      // Fixed counts keep the core count of the machine running the test out of the decode setup.
      host.physical_cores = [] { return 2u; };
      host.available_parallelism = [] { return 2u; };
      return std::make_unique<asr_core::WhisperModelSlot>(asr_core::ComputeDevice::cpu(),
                                                          asr_core::RealtimeSampling::ByDevice, host, library);
    });
  }

  asr_core::DictationLocalAsrConfig config(std::string model = "/m/tiny.bin") {
    asr_core::DictationLocalAsrConfig config;
    config.model = std::move(model);
    config.language = "en";
    return config;
  }

  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<ScriptedLibrary> library_ = std::make_shared<ScriptedLibrary>();
};

// The text comes back trimmed, " words " as "words", and the model is reported by its file name,
// so "/m/tiny.bin" becomes "tiny.bin".
TEST_F(Inproc, TranscribesAndAnswersFailuresWithTheirText) {
  library_->script = {{std::string(" words ")}};
  auto asr = start();
  auto output = asr->transcribe(std::vector<float>(160, 0.0f), config());
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->transcript, "words");
  EXPECT_EQ(output->model, "tiny.bin");
  EXPECT_EQ(output->language, "en");

  EXPECT_EQ(asr->transcribe({}, config()).error(), "recording audio is empty");
  EXPECT_EQ(asr->transcribe(std::vector<float>(8, 0.0f), config("/m/missing.bin")).error(),
            "failed to load local speech model: no such model");
  // The two loads are tiny.bin and the failed try for missing.bin, as the library records attempts
  // and not just successes.
  EXPECT_EQ(library_->loads.size(), 2u);  // the empty request loaded nothing
}

// Eight times "so" counts as degenerate. In realtime a second pass runs and its text, "clean", is
// the answer; in accuracy the repeated text is kept after one pass and the second script entry
// stays unused.
TEST_F(Inproc, DegenerateRealtimeTextIsDecodedAgainOnlyInRealtime) {
  const std::string repeated = "so so so so so so so so";
  struct Case {
    const char* profile;
    std::size_t passes;
    std::string text;
  };
  const Case cases[] = {{"realtime", 2, "clean"}, {"accuracy", 1, repeated}};
  for (const auto& c : cases) {
    // A new library starts the pass count at zero for each profile. It has to come before start(),
    // which copies the pointer.
    library_ = std::make_shared<ScriptedLibrary>();
    library_->script = {{repeated}, {std::string("clean")}};
    auto asr = start({{"TOLVANE_DICTATION_DECODE_PROFILE", c.profile}});
    auto output = asr->transcribe(std::vector<float>(160, 0.0f), config());
    ASSERT_TRUE(output) << c.profile;
    EXPECT_EQ(output->transcript, c.text) << c.profile;
    EXPECT_EQ(library_->passes.size(), c.passes) << c.profile;
  }
}

TEST_F(Inproc, IdleUnloadFollowsTheTimeOut) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::chrono::seconds advance;
    bool unloaded;
  };
  const Case cases[] = {
      {"default: not yet at 599 s", std::nullopt, 599s, false},
      {"default: at 600 s", std::nullopt, 600s, true},
      {"5 means 30 s", "5", 30s, true},
  };
  for (const auto& c : cases) {
    support::log::testing::ScopedRecordingLogger logs;
    library_ = std::make_shared<ScriptedLibrary>();
    std::vector<std::pair<std::string, std::string>> variables;
    if (c.value) variables.emplace_back(std::string(kInprocIdleVariable), *c.value);
    auto asr = start(variables);
    ASSERT_TRUE(asr->transcribe(std::vector<float>(8, 0.0f), config())) << c.name;
    // The thread must have set its deadline before the clock moves. If the advance came first, the
    // deadline would lie 600 s after the new time and the model would not be unloaded.
    ASSERT_TRUE(clock_->wait_for_waiters(1, kRealBound)) << c.name;
    clock_->advance(c.advance);
    // Once the thread waits again it has dealt with the time-out (or had none to deal with).
    ASSERT_TRUE(clock_->wait_for_waiters(1, kRealBound)) << c.name;
    // A second request shows whether the model had to be read again.
    ASSERT_TRUE(asr->transcribe(std::vector<float>(8, 0.0f), config())) << c.name;
    // One load means the second request found the model still in memory; two mean it was dropped
    // and read again.
    EXPECT_EQ(library_->loads.size(), c.unloaded ? 2u : 1u) << c.name;
    EXPECT_EQ(logs.sink().contains(support::log::Level::Info, "[asr:inproc] unloaded warm model after idle timeout"),
              c.unloaded)
        << c.name;
  }
}

TEST_F(Inproc, NoUnloadWhenSwitchedOffAndNoLineWithoutAModel) {
  support::log::testing::ScopedRecordingLogger logs;
  {
    // The inner scope destroys this engine before the next one starts, so the waiter counted
    // further down can only belong to the second engine.
    auto asr = start({{std::string(kInprocIdleVariable), "0"}});
    ASSERT_TRUE(asr->transcribe(std::vector<float>(8, 0.0f), config()));
    EXPECT_EQ(clock_->waiter_count(), 0u);  // waiting without a limit: nothing on the clock
  }
  auto asr = start();
  ASSERT_TRUE(clock_->wait_for_waiters(1, kRealBound));
  clock_->advance(600s);  // nothing loaded yet
  ASSERT_TRUE(clock_->wait_for_waiters(1, kRealBound));
  // The failed prewarm is seen only through the warning checked below. The engine stays usable:
  // the next request loads the default model and succeeds.
  asr->prewarm(config("/m/missing.bin"));
  ASSERT_TRUE(asr->transcribe(std::vector<float>(8, 0.0f), config()));
  EXPECT_FALSE(logs.sink().contains(support::log::Level::Info, "unloaded warm model"));
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "[asr:inproc] prewarm failed"));
}

// An exception while decoding ends the decoder thread. The caller already waiting for an answer
// then gets an error from the closed channel, and later requests fail too instead of waiting for a
// thread that is gone.
TEST_F(Inproc, ADeadDecoderThreadIsAnErrorNotAHang) {
  library_->throw_on_decode = true;
  auto asr = start();
  auto first = asr->transcribe(std::vector<float>(8, 0.0f), config());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "in-process ASR engine stopped: channel is closed");
  // The thread may still be ending when the next request comes: that request is then dropped with
  // the queue instead of being refused at the door. Either way it is an error at once.
  auto next = asr->transcribe(std::vector<float>(8, 0.0f), config());
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().starts_with("in-process ASR engine is unavailable: ") ||
              next.error() == "in-process ASR engine stopped: channel is closed")
      << next.error();
}

}  // namespace
}  // namespace hesk::stt
