/*
 * Exercises the fake key source that stands in for a real keyboard. In tests that need a handler,
 * run() occupies a second thread and passes events to SwallowSome, while the test thread delivers
 * keys and looks at what reached the application. Grab requests and the text form of a chord are
 * checked without that thread.
 */
#include "platform/keyboard/fake/fake_key_event_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/base/spawn_thread.h"

namespace hesk::platform::fake {
namespace {

constexpr std::uint32_t kCtrl = 17;
constexpr std::uint32_t kAlt = 18;
constexpr std::uint32_t kLeftAlt = 164;
constexpr std::uint32_t kCaps = 20;
constexpr std::uint32_t kSpace = 32;
constexpr std::uint32_t kV = 86;

// Swallows V and Space, passes everything else.
class SwallowSome final : public KeyEventHandler {
 public:
  KeyVerdict on_key_event(const KeyHookEvent& event) noexcept override {
    return event.virtual_key == kV || event.virtual_key == kSpace ? KeyVerdict::Swallow : KeyVerdict::PassOn;
  }
};

class FakeSourceTest : public ::testing::Test {
 protected:
  // Returns once run() is under way, because a delivery made earlier gets no verdict at all.
  void start() {
    thread = support::spawn_thread("fake-keys", [this] { source.run(handler); });
    ASSERT_TRUE(source.wait_until_running());
  }
  // The thread uses both source and handler, so it has to be joined before either member is
  // destroyed. A test that never called start() has nothing to join.
  ~FakeSourceTest() override {
    source.close();
    if (thread.joinable()) (void)thread.join();
  }

  FakeKeyEventSource source;
  SwallowSome handler;
  support::ThreadHandle thread;
};

TEST_F(FakeSourceTest, DeliveryBeforeRunGivesNoVerdict) {
  EXPECT_EQ(source.deliver({KeyMessage::KeyDown, kV, false}), std::nullopt);
}

// When verdicts are honoured, the handler's answer decides. When they are not, V reaches the
// application despite its Swallow verdict unless a grab matches the keys held at that moment.
TEST_F(FakeSourceTest, WhatReachesTheApplicationDependsOnVerdictsAndGrabs) {
  struct Case {
    const char* name;
    bool honours;
    std::vector<KeyChord> grabs;
    std::vector<std::uint32_t> held;
    std::uint32_t key;
    bool reaches;
  };
  // The fields are the key, the modifiers that must be down, those that must be up, and a key that
  // must be held, with 0 for none.
  const KeyChord ctrl_alt_v{kV, {ModifierKey::Ctrl, ModifierKey::LeftAlt}, {}, 0};
  const KeyChord space_while_caps{kSpace, {}, {ModifierKey::Ctrl}, kCaps};
  const Case cases[] = {
      {"honoured swallow", true, {}, {}, kV, false},
      {"pass on", true, {}, {}, 65, true},
      {"observing, not grabbed", false, {}, {}, kV, true},
      {"observing, grabbed with its modifiers", false, {ctrl_alt_v}, {kCtrl, kAlt, kLeftAlt}, kV, false},
      {"observing, grabbed but modifiers missing", false, {ctrl_alt_v}, {kCtrl}, kV, true},
      {"observing, conditional grab while key down", false, {space_while_caps}, {kCaps}, kSpace, false},
      {"observing, conditional grab key up", false, {space_while_caps}, {}, kSpace, true},
      {"observing, conditional grab broken by Ctrl", false, {space_while_caps}, {kCaps, kCtrl}, kSpace, true},
  };
  start();
  std::size_t reached = 0;
  for (const Case& c : cases) {
    source.set_honours_verdicts(c.honours);
    source.grab_chords(c.grabs);
    // The cases share one source, so keys held for the previous case must be let go first.
    source.probe().release_all();
    for (auto key : c.held) source.probe().set_down(key, true);
    ASSERT_TRUE(source.deliver({KeyMessage::KeyDown, c.key, false}).has_value()) << c.name;
    // The list keeps growing across the cases, so each one is judged by the difference from the
    // last size: 1 if its key got through, 0 if not.
    std::size_t now = source.reached_application().size();
    EXPECT_EQ(now - reached, c.reaches ? 1u : 0u) << c.name;
    reached = now;
  }
}

TEST_F(FakeSourceTest, RefusedGrabsAreLeftOutOfTheAnswer) {
  source.refuse_grabs_on({kV});
  const KeyChord v{kV, {ModifierKey::Ctrl}, {}, 0};
  const KeyChord space{kSpace, {}, {}, 0};
  std::vector<KeyChord> wanted{v, space};
  EXPECT_EQ(source.grab_chords(wanted), std::vector<KeyChord>{space});
  // The request log keeps the full list as asked for, refused chord included.
  EXPECT_EQ(source.grab_requests(), std::vector<std::vector<KeyChord>>{wanted});
}

TEST(KeyChord, DescribeNamesKeyConditionsAndHeldKey) {
  EXPECT_EQ(
      describe(KeyChord{86, {ModifierKey::Ctrl, ModifierKey::LeftAlt}, {ModifierKey::Shift, ModifierKey::RightAlt}, 0}),
      "vk=86 down=[Ctrl,LeftAlt] up=[Shift,RightAlt]");
  EXPECT_EQ(describe(KeyChord{32, {}, {ModifierKey::AnyAlt}, 20}), "vk=32 down=[] up=[AnyAlt] while=20");
}

}  // namespace
}  // namespace hesk::platform::fake
