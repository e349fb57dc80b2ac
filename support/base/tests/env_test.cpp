/*
 * Checks the layers a read passes through: the object's own overlay first, then, for
 * Env::process(), the real environment, then the values stored from .env files; a hermetic Env has
 * the overlay alone. The stored file values are process-wide, so the test that adds them clears
 * them at its end. That test also uses a mutex, a condition variable and two flags to show that a
 * thread started earlier sees a value stored later.
 */
#include "support/base/env.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "support/base/spawn_thread.h"

namespace support {
namespace {

// Failure guard for waits on the other thread of a case; never reached when the code works.
constexpr auto kEnvThreadGuard = std::chrono::seconds(30);

TEST(Env, OverlaySetsAndUnsetsWithoutTheProcess) {
  Env env = Env::hermetic();
  // The last change to a name wins: TOLVANE_A is set and then unset, so it reads as unset and
  // vars() leaves it out.
  env.set("TOLVANE_A", "1").set("TOLVANE_B", "two").unset("TOLVANE_A");
  EXPECT_EQ(env.get("TOLVANE_A"), std::nullopt);
  EXPECT_EQ(env.get("TOLVANE_B"), "two");
  EXPECT_EQ(env.get("TOLVANE_C"), std::nullopt);
  EXPECT_EQ(env.lookup("TOLVANE_A").state, EnvLookup::State::Unset);
  EXPECT_EQ(env.vars(), (std::map<std::string, std::string>{{"TOLVANE_B", "two"}}));
  // The real environment saw none of it.
  EXPECT_EQ(std::getenv("TOLVANE_B"), nullptr);
}

TEST(Env, EmptyValueIsSetNotUnset) {
  Env env = Env::hermetic();
  env.set("X", "");
  EXPECT_EQ(env.get("X"), "");
  EXPECT_TRUE(env.lookup("X").is_set());
}

TEST(Env, TellsInvalidUnicodeApart) {
  Env env = Env::hermetic();
  // The byte 0xFF cannot occur in UTF-8, so get() hides this value while lookup() and get_bytes()
  // still return all three bytes.
  env.set("BAD", "ab\xFF");
  EnvLookup found = env.lookup("BAD");
  EXPECT_EQ(found.state, EnvLookup::State::NotUnicode);
  EXPECT_EQ(found.bytes, "ab\xFF");
  EXPECT_EQ(env.get("BAD"), std::nullopt);
  EXPECT_EQ(env.get_bytes("BAD"), "ab\xFF");
}

TEST(Env, ProcessEnvironmentShowsThroughUnlessOverlaid) {
  const char* path = std::getenv("PATH");
  Env env = Env::process();
  // Compared as raw bytes because a PATH need not be valid UTF-8, and get() would then give none.
  EXPECT_EQ(env.get_bytes("PATH"), path ? std::optional<std::string>(path) : std::nullopt);
  EXPECT_EQ(env.vars().contains("PATH"), path != nullptr);
  env.unset("PATH").set("TOLVANE_ONLY_HERE", "y");
  EXPECT_EQ(env.get("PATH"), std::nullopt);
  EXPECT_FALSE(env.vars().contains("PATH"));
  EXPECT_EQ(env.vars().at("TOLVANE_ONLY_HERE"), "y");
  // Names that cannot name a variable read as unset.
  EXPECT_EQ(env.get(""), std::nullopt);
  EXPECT_EQ(env.get("PATH=x"), std::nullopt);
}

TEST(Env, ParsesBooleanSwitches) {
  struct Case {
    const char* text;
    std::optional<bool> expected;
  };
  // Trimming removes only outer white space: "\toff\n" becomes "off", but "on off" keeps its inner
  // space and matches no word.
  const Case cases[] = {
      {"1", true},
      {"true", true},
      {"YES", true},
      {" On ", true},
      {"0", false},
      {"False", false},
      {"no", false},
      {"\toff\n", false},
      {"", std::nullopt},
      {"2", std::nullopt},
      {"y", std::nullopt},
      {"enabled", std::nullopt},
      {"on off", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_bool_switch(c.text), c.expected) << '"' << c.text << '"';
    Env env = Env::hermetic();
    env.set("S", c.text);
    EXPECT_EQ(env.get_bool("S"), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(Env::hermetic().get_bool("S"), std::nullopt);
}

TEST(EnvFileValues, RejectsBadNamesAndValues) {
  struct Case {
    // Name and value are std::string built with a length, so the bytes after an embedded NUL reach
    // the function.
    std::string name;
    std::string value;
    const char* error_part;
  };
  const Case cases[] = {
      {"", "v", "not a valid name"},
      {"A=B", "v", "not a valid name"},
      {std::string("A\0B", 3), "v", "not a valid name"},
      {"TOLVANE_NUL", std::string("a\0b", 3), "NUL byte"},
  };
  for (const auto& c : cases) {
    auto result = set_env_file_value(c.name, c.value);
    ASSERT_FALSE(result.has_value()) << c.error_part;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
  }
  // A refused value must leave nothing behind for later reads.
  EXPECT_EQ(Env::process().lookup("TOLVANE_NUL").state, EnvLookup::State::Unset);
}

// The program's start: a shared library has a thread running before the files are read, and
// every reader, on any thread, sees the values.
TEST(EnvFileValues, FillWhatTheEnvironmentLeavesUnsetWhileAnotherThreadRuns) {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false, stored = false;
  std::optional<std::string> seen_by_thread;
  auto thread = spawn_thread("env-reader", [&] {
    std::unique_lock lock(mutex);
    started = true;
    cv.notify_all();
    // The wait releases the mutex, which lets the main thread go on. On a timeout seen_by_thread
    // stays empty and the comparison below fails.
    if (cv.wait_for(lock, kEnvThreadGuard, [&] { return stored; })) {
      seen_by_thread = Env::process().get("TOLVANE_FROM_FILE");
    }
  });
  {
    std::unique_lock lock(mutex);
    // The reader sets started while holding the mutex and gives it up only by waiting, so once
    // this passes the reader is already in its wait.
    ASSERT_TRUE(cv.wait_for(lock, kEnvThreadGuard, [&] { return started; }));
  }
  ASSERT_TRUE(set_env_file_value("TOLVANE_FROM_FILE", "from-file").has_value());
  // HOME is set by the test main: the real environment wins over a file.
  const std::optional<std::string> home = Env::process().get("HOME");
  ASSERT_TRUE(home.has_value());
  ASSERT_TRUE(set_env_file_value("HOME", "/from/file").has_value());
  {
    std::lock_guard lock(mutex);
    // Set after the values are stored, and under the mutex so the reader cannot miss the change
    // between testing the flag and going to sleep.
    stored = true;
  }
  cv.notify_all();
  // The join orders the reader's write to seen_by_thread before the check below, which therefore
  // needs no lock.
  ASSERT_TRUE(thread.join().has_value());

  EXPECT_EQ(seen_by_thread, "from-file");
  EXPECT_EQ(Env::process().get("TOLVANE_FROM_FILE"), "from-file");
  EXPECT_EQ(Env::process().get("HOME"), home);
  const std::map<std::string, std::string> vars = Env::process().vars();
  EXPECT_EQ(vars.at("TOLVANE_FROM_FILE"), "from-file") << "a child gets what the program reads";
  EXPECT_EQ(vars.at("HOME"), *home);
  // An overlay still wins, a hermetic Env sees nothing of the files, and the C environment is
  // not written.
  EXPECT_EQ(Env::process().set("TOLVANE_FROM_FILE", "overlay").get("TOLVANE_FROM_FILE"), "overlay");
  // Unsetting in the overlay hides a file value as well as a real one.
  EXPECT_EQ(Env::process().unset("TOLVANE_FROM_FILE").get("TOLVANE_FROM_FILE"), std::nullopt);
  EXPECT_EQ(Env::hermetic().get("TOLVANE_FROM_FILE"), std::nullopt);
  EXPECT_EQ(std::getenv("TOLVANE_FROM_FILE"), nullptr);

  clear_env_file_values();
  EXPECT_EQ(Env::process().get("TOLVANE_FROM_FILE"), std::nullopt);
}

}  // namespace
}  // namespace support
