// The engine log sink and the TRANSCRIBE_ switches.
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace transcribe {

namespace {

using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;

TEST(EngineLog, CallbackReceivesLevelAndFormattedText) {
  LogCapture log;
  transcribe_log(TRANSCRIBE_LOG_WARNING, "%s: %d files", "parakeet", 3);
  // An ASSERT, because the lines below index the first entry and must not run on an empty list.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_WARNING);
  EXPECT_EQ(log.lines()[0].text, "parakeet: 3 files");
}

// The buffer has 1024 bytes and vsnprintf keeps the last for the terminating null, so 1023 of the
// 5000 characters arrive, still as one message.
TEST(EngineLog, LongMessageIsCutTo1023Bytes) {
  LogCapture log;
  const std::string long_text(5000, 'x');
  transcribe_log(TRANSCRIBE_LOG_INFO, "%s", long_text.c_str());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, std::string(1023, 'x'));
}

// Installs three sinks in turn and captures standard error separately for each, so that output
// from one step cannot satisfy the check of the next.
TEST(EngineLog, SilentCallbackDiscardsAndThrowingCallbackLosesOnlyThatMessage) {
  set_log_callback(&log_silent, nullptr);
  ::testing::internal::CaptureStderr();
  transcribe_log(TRANSCRIBE_LOG_ERROR, "quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A lambda without captures converts to the plain function pointer that LogCallback requires;
  // adding a capture would not compile.
  set_log_callback([](int, const char*, void*) { throw std::runtime_error("sink down"); }, nullptr);
  ::testing::internal::CaptureStderr();
  transcribe_log(TRANSCRIBE_LOG_ERROR, "lost %d", 1);
  // The notice holds "lost 1" and not "lost %d", because the text is formatted before the callback
  // is tried.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "transcribe: log callback threw; message dropped: lost 1\n");

  // Besides setting up the last check, this leaves no callback installed, so the throwing one does
  // not outlive the test.
  set_log_callback(nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  transcribe_log(TRANSCRIBE_LOG_INFO, "plain");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "plain\n");
}

TEST(EnvSwitches, FlagIsOnWhenSetNonEmptyAndNotStartingWithZero) {
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  // Only the first character decides: "0abc" is off although more text follows, while " 0" is on
  // because it starts with a space.
  const Case cases[] = {
      {nullptr, false}, {"", false},   {"0", false},    {"00", false}, {"0abc", false},
      {"1", true},      {"yes", true}, {"false", true}, {" 0", true},
  };
  for (const Case& c : cases) {
    // Built inside the loop so that each row gets its own environment and the null row really sees
    // the variable unset.
    ScopedEnv env;
    if (c.value != nullptr) {
      env.set("TRANSCRIBE_PERF_DEBUG", c.value);
    }
    EXPECT_EQ(transcribe_env_flag("TRANSCRIBE_PERF_DEBUG"), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(EnvSwitches, GetenvNonemptyTreatsEmptyAsUnset) {
  ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", ""}, {"TRANSCRIBE_TEST_DEV_INIT_THROW", "Fake"}});
  EXPECT_EQ(transcribe_getenv_nonempty("TRANSCRIBE_DUMP_DIR"), nullptr);
  EXPECT_STREQ(transcribe_getenv_nonempty("TRANSCRIBE_TEST_DEV_INIT_THROW"), "Fake");
  EXPECT_EQ(transcribe_getenv_nonempty("TRANSCRIBE_NOT_SET"), nullptr);
}

TEST(EnvSwitches, FlashSwitchesForceWinsOverNoFlash) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool a_in, b_in;
    bool a_out, b_out;
  };
  // The starting values are chosen so that a wrong result shows: no-flash rows start with both on,
  // the force row with both off, and the first row with unequal values that would reveal a swap.
  // In the last row false and true become false and false, then true and true.
  const Case cases[] = {
      {"neither keeps defaults", {}, true, false, true, false},
      {"no flash turns both off", {{"TRANSCRIBE_NO_FLASH", "1"}}, true, true, false, false},
      {"no flash of 0 is off", {{"TRANSCRIBE_NO_FLASH", "0"}}, true, true, true, true},
      {"force turns both on", {{"TRANSCRIBE_FORCE_FLASH", "1"}}, false, false, true, true},
      {"both: force wins", {{"TRANSCRIBE_NO_FLASH", "1"}, {"TRANSCRIBE_FORCE_FLASH", "1"}}, false, true, true, true},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.env);
    bool a = c.a_in;
    bool b = c.b_in;
    transcribe_apply_flash_env(&a, &b);
    EXPECT_EQ(a, c.a_out) << c.name;
    EXPECT_EQ(b, c.b_out) << c.name;
  }
}

}  // namespace

}  // namespace transcribe
