/*
 * Checks that insert_text_prefer_direct types the text and turns to the clipboard only for what
 * typing did not deliver. limit_call cuts typing short at a chosen injector call and event, and
 * FakeTarget shows what the field then holds. Whether the clipboard was used is judged from the
 * outcome and from the fake's recorded calls.
 */
#include <gtest/gtest.h>

#include <memory>

#include "paster/paster.h"
#include "paster/tests/clock_driver.h"
#include "paster/tests/fake_target.h"
#include "paster/typing.h"
#include "paster/utf16.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::paster {
namespace {

using platform::FakeClipboard;
using platform::FakeInputInjector;
using testing::FakeTarget;

// The target listens to input and reads clipboard, and the paster is built from all of them, so
// these two are declared last. A target keeps only one paste, so tests with several cases build a
// new rig for each.
struct Rig {
  Rig() : target(clock, input, clipboard, FakeTarget::Field::Pastes), paster(input, clipboard, clock, target) {}
  support::Result<InsertOutcome> insert(std::string text) {
    return testing::run_on_clock(*clock, [&] { return paster.insert_text_prefer_direct(text); });
  }
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  FakeInputInjector input{clock};
  FakeClipboard clipboard{clock};
  FakeTarget target;
  Paster paster;
};

TEST(InsertText, EmptyTextDoesNothing) {
  Rig rig;
  auto outcome = rig.insert("");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->used_clipboard);
  EXPECT_TRUE(rig.input.batches().empty());
  EXPECT_TRUE(rig.clipboard.calls().empty());
}

TEST(InsertText, TypingLeavesTheClipboardAlone) {
  Rig rig;
  auto outcome = rig.insert("hello\nworld");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->used_clipboard);
  // A confirmation comes from the poll after a paste, so typed text has none.
  EXPECT_FALSE(outcome->confirmation);
  EXPECT_EQ(rig.target.text(), "hello\nworld");
  EXPECT_TRUE(rig.clipboard.calls().empty());
}

TEST(InsertText, BlockedTypingFallsBackToPasteAndWarns) {
  support::log::testing::ScopedRecordingLogger logs;
  Rig rig;
  // The first argument picks the injector call, the second how many of its events get through.
  // Three units need a press and a release each, hence the 0/6 in the warning.
  rig.input.limit_call(0, 0);
  auto outcome = rig.insert("abc");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->used_clipboard);
  EXPECT_EQ(outcome->confirmation, PasteConfirmation::Seen);
  EXPECT_EQ(rig.target.text(), "abc");
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn,
                                   "[paster] direct typing failed (injected 0/6 key events (blocked by target?)); "
                                   "falling back to clipboard paste"));
}

// Whatever point typing stops at, the field ends up holding the text exactly once.
TEST(InsertText, PasteAfterPartialTypingAddsOnlyTheRest) {
  const std::string text =
      "ab\xF0\x9F\x98\x80"
      "c\nd\r\ne";
  // With two events per unit, an odd count stops between a press and its release. The loop ends
  // one event short of complete typing.
  const std::size_t events = typing_units(text).size() * 2;
  for (std::size_t injected = 0; injected < events; ++injected) {
    Rig rig;
    rig.input.limit_call(0, injected);
    auto outcome = rig.insert(text);
    ASSERT_TRUE(outcome) << injected;
    // The target shows CR LF as one line break, whether it was typed, pasted or split between the
    // two.
    EXPECT_EQ(rig.target.text(),
              "ab\xF0\x9F\x98\x80"
              "c\nd\ne")
        << "after " << injected << " events";
  }
}

// A target that refuses the batch after a pair's first half would show half a character, with
// the whole character pasted after it.
TEST(InsertText, TypingStopsBetweenWholeCharacters) {
  // 255 units take 510 events, so event 511 would be the press of the pair's first half.
  std::string text(255, 'x');
  text += "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::size_t call;
    std::size_t injected;
  };
  const Case cases[] = {
      {"second batch refused", 1, 0},
      {"target would take the first batch only up to the pair's first half", 0, 511},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.input.limit_call(c.call, c.injected);
    auto outcome = rig.insert(text);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(rig.target.text(), text) << c.name;
    // The raw units are needed because text() joins typed and pasted text and does not tell where
    // typing stopped.
    const std::vector<char16_t> units = rig.target.typed_units();
    ASSERT_FALSE(units.empty()) << c.name;
    EXPECT_FALSE(units.back() >= 0xD800 && units.back() <= 0xDBFF) << c.name << ": typing ended inside a pair";
  }
}

TEST(InsertText, PasteErrorIsTheResult) {
  Rig rig;
  // Both ways are blocked here: typing at its first event and the paste at opening the clipboard.
  // The caller gets the paste's error, not the one from typing.
  rig.input.limit_call(0, 0);
  rig.clipboard.busy_forever();
  auto outcome = rig.insert("abc");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "OpenClipboard failed after retries");
}

TEST(InsertText, LastReleaseLostNeedsNoPaste) {
  Rig rig;
  rig.input.limit_call(0, 5);  // "abc": the third press got through, its release did not
  auto outcome = rig.insert("abc");
  ASSERT_TRUE(outcome);
  // A unit counts as typed once its press is in. Five events hold three presses, so nothing is
  // left to paste; counting only finished pairs would add a second "c".
  EXPECT_FALSE(outcome->used_clipboard);
  EXPECT_EQ(rig.target.text(), "abc");
  EXPECT_TRUE(rig.clipboard.calls().empty());
}

}  // namespace
}  // namespace hesk::paster
