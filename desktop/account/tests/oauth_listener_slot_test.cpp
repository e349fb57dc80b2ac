// The single-listener slot: one entry at a time, and an ending listener touches only its own.

#include "desktop/account/oauth_listener_slot.h"

#include <gtest/gtest.h>

#include <memory>

namespace hesk::account {
namespace {

struct Listener {
  std::shared_ptr<detail::StopSignal> signal = std::make_shared<detail::StopSignal>();
  std::shared_ptr<shell::EnterpriseSignInGate> gate = std::make_shared<shell::EnterpriseSignInGate>();
};

TEST(OAuthListenerSlot, ANewListenerStopsTheOldOneAndTheOldOnesEndLeavesItAlone) {
  OAuthListenerSlot slot;
  Listener first;
  Listener second;
  const auto first_number = slot.install(detail::StopSender(first.signal), first.gate);
  EXPECT_TRUE(first.gate->is_open());
  EXPECT_FALSE(first.signal->raised());

  const auto second_number = slot.install(detail::StopSender(second.signal), second.gate);
  EXPECT_NE(first_number, second_number);
  EXPECT_TRUE(first.signal->raised()) << "the replaced listener is told to stop";
  EXPECT_FALSE(first.gate->is_open());

  // The first listener ends late: the second stays in, signalled by nobody, its gate open.
  EXPECT_FALSE(slot.release(first_number));
  EXPECT_TRUE(slot.occupied());
  EXPECT_FALSE(second.signal->raised());
  EXPECT_TRUE(second.gate->is_open());

  EXPECT_TRUE(slot.release(second_number));
  EXPECT_FALSE(slot.occupied());
  EXPECT_TRUE(second.signal->raised());
  EXPECT_FALSE(second.gate->is_open()) << "nobody waits for a token any more";
  EXPECT_FALSE(slot.release(second_number)) << "released once";
}

TEST(OAuthListenerSlot, StoppingTakesWhateverRunsAndIsHarmlessWhenNothingDoes) {
  OAuthListenerSlot slot;
  slot.stop_any();
  EXPECT_FALSE(slot.occupied());

  Listener running;
  const auto number = slot.install(detail::StopSender(running.signal), running.gate);
  slot.stop_any();
  EXPECT_TRUE(running.signal->raised());
  EXPECT_FALSE(running.gate->is_open());
  EXPECT_FALSE(slot.release(number));

  // Without a gate (a program that registered none) the slot works the same.
  Listener gateless;
  slot.install(detail::StopSender(gateless.signal), nullptr);
  slot.stop_any();
  EXPECT_TRUE(gateless.signal->raised());
}

TEST(StopSender, DroppingTheHandleStopsTheListenerAsSendingDoes) {
  auto signal = std::make_shared<detail::StopSignal>();
  { detail::StopSender dropped(signal); }
  EXPECT_TRUE(signal->raised());
}

}  // namespace
}  // namespace hesk::account
