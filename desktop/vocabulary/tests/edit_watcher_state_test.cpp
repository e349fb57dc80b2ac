#include "desktop/shell/state/edit_watcher_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/shell/testing/app_fixture.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::shell {
namespace {

using support::log::Level;

class EditWatcherStateTest : public ::testing::Test {
 protected:
  // Leaves the lock poisoned, as a holder that panicked would.
  void poison() {
    try {
      auto guard = state.watcher.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state.watcher.is_poisoned());
  }
  std::optional<std::uint64_t> registered_generation() {
    auto guard = state.watcher.lock();
    if (!*guard) return std::nullopt;
    return (*guard)->generation;
  }

  support::log::testing::ScopedRecordingLogger logger;
  EditWatcherState state;
};

TEST_F(EditWatcherStateTest, FirstStartGetsGenerationOneWithoutALogLine) {
  WatcherHandle first = state.start();
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(registered_generation(), 1u);
  EXPECT_FALSE(logger.sink().contains(Level::Info, "[edit-watch]"));
}

TEST_F(EditWatcherStateTest, SecondStartCancelsTheFirstAndRaisesTheGeneration) {
  WatcherHandle first = state.start();
  WatcherHandle second = state.start();
  EXPECT_TRUE(first.cancel.is_cancelled());
  EXPECT_FALSE(first.finalize.is_cancelled());
  EXPECT_FALSE(second.cancel.is_cancelled());
  EXPECT_EQ(second.generation, first.generation + 1);
  EXPECT_EQ(registered_generation(), second.generation);
  EXPECT_EQ(logger.sink().count(Level::Info, "[edit-watch] cancelling previous watcher"), 1u);
}

TEST_F(EditWatcherStateTest, AnOlderWatchersEndNeverClearsANewerHandle) {
  WatcherHandle first = state.start();
  WatcherHandle second = state.start();
  state.clear(first.generation);
  EXPECT_EQ(registered_generation(), second.generation);
  state.clear(second.generation);
  EXPECT_EQ(registered_generation(), std::nullopt);
}

TEST_F(EditWatcherStateTest, FinalizeAndCancelRaiseTheirOwnToken) {
  WatcherHandle finalized = state.start();
  state.finalize("new recording");
  EXPECT_TRUE(finalized.finalize.is_cancelled());
  EXPECT_FALSE(finalized.cancel.is_cancelled());
  EXPECT_EQ(registered_generation(), std::nullopt);
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[edit-watch] finalizing watcher — new recording"));

  WatcherHandle cancelled = state.start();
  state.cancel("tray polish (Option+1) triggered");
  EXPECT_TRUE(cancelled.cancel.is_cancelled());
  EXPECT_FALSE(cancelled.finalize.is_cancelled());
  EXPECT_EQ(registered_generation(), std::nullopt);
  EXPECT_TRUE(
      logger.sink().contains(Level::Info, "[edit-watch] cancelling watcher — tray polish (Option+1) triggered"));
}

TEST_F(EditWatcherStateTest, FinalizeAndCancelWithNothingRunningLogNothing) {
  state.finalize("new recording");
  state.cancel("tray polish (Option+1) triggered");
  EXPECT_TRUE(logger.sink().events().empty());
  EXPECT_EQ(registered_generation(), std::nullopt);
}

TEST_F(EditWatcherStateTest, APoisonedLockIsTakenOverByStartButNotByClear) {
  WatcherHandle first = state.start();
  poison();
  // The data is used as it was left: the first watcher is still found and cancelled.
  WatcherHandle second = state.start();
  EXPECT_TRUE(first.cancel.is_cancelled());
  EXPECT_EQ(second.generation, 2u);
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[edit-watch] watcher state lock poisoned; recovering"));
  state.clear(second.generation);
  EXPECT_EQ(registered_generation(), second.generation);
}

TEST(EditWatchFromTheApp, TheRegisteredStateIsReachedThroughTheHandle) {
  testing::AppFixture fx;
  cancel_edit_watch(fx.app, "no state registered");  // must simply do nothing
  auto state = std::make_shared<EditWatcherState>();
  fx.states->manage(state);
  WatcherHandle running = state->start();
  finalize_edit_watch(fx.app, "new recording");
  EXPECT_TRUE(running.finalize.is_cancelled());
}

}  // namespace
}  // namespace hesk::shell
