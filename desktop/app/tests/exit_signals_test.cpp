// Signals handed over to a thread of ours, and the previous handlers put back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app/exit_signals.h"
#include "support/base/spawn_thread.h"

namespace hesk::app {
namespace {

// A failure guard for a handoff that happens at once.
constexpr auto kExitBound = std::chrono::seconds(5);

struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;  // "<signal> on <thread>"

  void take(int signal) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(std::to_string(signal) + " on " + support::current_thread_name());
    }
    changed.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kExitBound, [&] { return seen.size() >= n; });
  }
};

TEST(ExitSignals, EachSignalReachesTheHandlerOnItsOwnThreadAndTheOldHandlersComeBack) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &before), 0);
  Received received;
  {
    auto watching = ExitSignals::install({SIGUSR1, SIGUSR2}, [&](int signal) { received.take(signal); });
    ASSERT_TRUE(watching) << watching.error();
    auto second = ExitSignals::install({SIGUSR1}, [](int) {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "exit signals are already being watched");

    ASSERT_EQ(std::raise(SIGUSR2), 0);
    ASSERT_TRUE(received.wait_for(1));
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    ASSERT_TRUE(received.wait_for(2));
  }
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.seen, (std::vector<std::string>{std::to_string(SIGUSR2) + " on exit-signals",
                                                     std::to_string(SIGUSR1) + " on exit-signals"}));
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // Once the set is gone another may be installed.
  EXPECT_TRUE(ExitSignals::install({SIGUSR1}, [](int) {}));
}

}  // namespace
}  // namespace hesk::app
