/*
 * Exercises a handle to the running program as a shared reference: copies reach the same managed
 * states and the same shell, and a weak handle yields nothing once the program is gone. Tests that
 * need a program build their own AppFixture, so no state or event carries over.
 */
#include "desktop/shell/app_handle.h"

#include <gtest/gtest.h>

#include <optional>

#include "desktop/shell/testing/app_fixture.h"
#include "support/base/panic.h"

namespace hesk::shell {
namespace {

struct Counter {
  int value = 0;
};

TEST(AppHandle, CopiesShareTheStatesAndTheShell) {
  testing::AppFixture fixture;
  ASSERT_TRUE(fixture.states->manage(std::make_shared<Counter>()));
  AppHandle copy = fixture.app;
  // Written through the copy and read through the original, so a handle that cloned its states
  // would still read 0.
  copy.state<Counter>()->value = 7;
  EXPECT_EQ(fixture.app.state<Counter>()->value, 7);
  EXPECT_EQ(&copy.shell(), fixture.shell.get());
}

TEST(AppHandle, EventsReachTheShellsBus) {
  testing::AppFixture fixture;
  fixture.app.events().emit("app-state", support::json::Object{});
  ASSERT_EQ(fixture.shell->emitted().size(), 1u);
  EXPECT_EQ(fixture.shell->emitted()[0].name, "app-state");
}

TEST(AppHandle, AMissingStateIsNullOnlyThroughTryState) {
  testing::AppFixture fixture;
  EXPECT_EQ(fixture.app.try_state<Counter>(), nullptr);
  EXPECT_THROW(fixture.app.state<Counter>(), support::Panic);
}

TEST(AppHandle, AWeakHandleGivesTheHandleOnlyWhileTheProgramHoldsIt) {
  std::optional<testing::AppFixture> fixture(std::in_place);
  WeakAppHandle weak(fixture->app);
  auto locked = weak.lock();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(&locked->shell(), fixture->shell.get());
  // This handle is dropped first, so that the fixture's own are the last ones when the weak one is
  // tried again.
  locked.reset();
  fixture.reset();
  EXPECT_FALSE(weak.lock().has_value());
}

TEST(AppHandle, RefusesAMissingService) { EXPECT_THROW(AppHandle(AppServices{}), support::Panic); }

}  // namespace
}  // namespace hesk::shell
