/*
 * Checks the rules of the registry with small local types: one object per type, the first one
 * stays, null is refused, and lookup goes by the exact type. Each test makes its own ManagedState,
 * so no registration carries over to the next. The last test also replaces the panic hook and has
 * to put it back.
 */
#include "support/events/managed_state.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/base/panic.h"

namespace support {
namespace {

struct BackendHandle {
  int pid = 0;
};
struct MeetingMode {
  bool on = false;
};
struct NeverRegistered {};
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

TEST(ManagedState, SecondRegistrationOfATypeIsRefusedAndTheFirstStays) {
  ManagedState states;
  auto first = std::make_shared<BackendHandle>(BackendHandle{11});
  EXPECT_TRUE(states.manage(first));
  EXPECT_FALSE(states.manage(std::make_shared<BackendHandle>(BackendHandle{22})));
  // Compares pointers, so an equal copy of the first object would not pass.
  EXPECT_EQ(states.try_state<BackendHandle>(), first);
  EXPECT_EQ(states.state<BackendHandle>()->pid, 11);
  // Another type is a separate slot.
  EXPECT_TRUE(states.manage(std::make_shared<MeetingMode>()));
  EXPECT_TRUE(states.is_managed<MeetingMode>());
}

TEST(ManagedState, NullIsNeverRegistered) {
  ManagedState states;
  EXPECT_FALSE(states.manage(std::shared_ptr<BackendHandle>()));
  EXPECT_FALSE(states.is_managed<BackendHandle>());
  // The refused null left no entry behind, so the slot is still free.
  EXPECT_TRUE(states.manage(std::make_shared<BackendHandle>()));
}

TEST(ManagedState, LookupIsByTheRegisteredTypeExactly) {
  ManagedState states;
  // Naming Base makes typeid(Base) the key although the object is a Derived. Left to deduction, T
  // would be Derived and the two lookups below would swap results.
  ASSERT_TRUE(states.manage<Base>(std::make_shared<Derived>()));
  EXPECT_NE(states.try_state<Base>(), nullptr);
  EXPECT_EQ(states.try_state<Derived>(), nullptr);
}

TEST(ManagedState, MissingStateIsNullOrAPanicThatNamesTheType) {
  ManagedState states;
  EXPECT_EQ(states.try_state<NeverRegistered>(), nullptr);
  // The hook ignores the report, and the Panic still reaches the catch below. If nothing were
  // thrown, `message` would stay empty and both searches would fail.
  set_panic_hook([](const PanicInfo&) {});
  std::string message;
  try {
    (void)states.state<NeverRegistered>();
  } catch (const Panic& p) {
    message = p.info().payload.value_or("");
  }
  reset_panic_hook_for_tests();
  EXPECT_NE(message.find("NeverRegistered"), std::string::npos) << message;
  EXPECT_NE(message.find("state not managed"), std::string::npos) << message;
}

}  // namespace
}  // namespace support
