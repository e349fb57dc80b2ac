/*
 * Checks Paster::paste_text from end to end: save the clipboard, stage the new text, send Ctrl+V,
 * pause, poll the field until the text shows or time runs out, then put the old contents back. The
 * fakes stamp their calls from one manual clock, so the tests can compare exact times between
 * input and clipboard. FakeTarget plays both the application and the reader, except in the hung
 * field test, which uses a real UiaWorker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "paster/paster.h"
#include "paster/tests/clock_driver.h"
#include "paster/tests/fake_target.h"
#include "paster/uia_worker.h"
#include "paster/utf16.h"
#include "platform/accessibility/fake/fake_accessibility.h"
#include "support/base/spawn_thread.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::paster {
namespace {

using namespace std::chrono_literals;
using platform::FakeClipboard;
using platform::FakeInputInjector;
using testing::FakeTarget;
using Bytes = std::vector<std::uint8_t>;

// Failure guard for waits on other threads; never a pause in a passing test.
constexpr auto kPasteBound = 20s;

long ms(support::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The target registers with input and keeps a reference to clipboard, and the paster is built from
// all of them, so both are declared after what they use. Each case needs a new rig, since a target
// holds only one paste.
struct PasteRig {
  explicit PasteRig(FakeTarget::Field field, support::Duration delay = {})
      : target(clock, input, clipboard, field, delay), paster(input, clipboard, clock, target) {}

  support::Result<PasteConfirmation> paste(std::string text, bool select_all = false) {
    return testing::run_on_clock(*clock, [&] { return paster.paste_text(text, select_all); });
  }
  // Clock time of the restore: the last open of the clipboard, which follows the paste chord.
  std::optional<support::SteadyTime> restore_time() {
    // Without a chord the last open belongs to the snapshot or the staging, so there is no restore
    // to report.
    if (target.paste_chords().empty()) return std::nullopt;
    std::optional<support::SteadyTime> last;
    // This needs a clipboard that held something before the paste. With nothing to put back there
    // is no restore, and the last open would be the one for staging, before the chord.
    for (const auto& call : clipboard.calls()) {
      if (call.what == "open") last = call.at;
    }
    return last;
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& c : clipboard.calls()) out.push_back(c.what);
    return out;
  }

  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  const support::SteadyTime start = clock->now();
  FakeInputInjector input{clock};
  FakeClipboard clipboard{clock};
  FakeTarget target;
  Paster paster;
};

TEST(Paste, SnapshotPasteAndRestoreHappenInOrder) {
  PasteRig rig(FakeTarget::Field::Pastes);
  rig.clipboard.put(1, Bytes{1, 2, 3});
  rig.clipboard.put(13, clipboard_text_bytes("old"));
  rig.clipboard.put(7, Bytes{});  // a format whose data has size 0

  auto pasted = rig.paste("new");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, PasteConfirmation::Seen);
  EXPECT_EQ(rig.target.text(), "new");
  // The clipboard is closed between staging and restore, so the target can open it when Ctrl+V
  // arrives. Format 7 is read but never set again, because a restore skips entries without data.
  EXPECT_EQ(rig.calls(), (std::vector<std::string>{"open", "formats", "get 1", "get 13", "get 7", "close",  // snapshot
                                                   "open", "empty", "set 13", "close",                      // stage
                                                   "open", "empty", "set 1", "set 13", "close"}));          // restore
  const std::vector<std::pair<std::uint32_t, Bytes>> restored = {{1, {1, 2, 3}}, {13, clipboard_text_bytes("old")}};
  EXPECT_EQ(rig.clipboard.contents(), restored);
  EXPECT_FALSE(rig.clipboard.is_open());
}

TEST(Paste, ConfirmationPollDecidesWhenTheClipboardComesBack) {
  struct Case {
    const char* name;
    FakeTarget::Field field;
    support::Duration delay;
    PasteConfirmation confirmation;
    long restore_after_chord_ms;  // 40 ms pause, then the poll
  };
  // The fake answers at once, so reads fall at 40, 65, 90, 115 and 140 ms after the chord, 25 ms
  // apart. Text that shows at 110 ms is therefore seen at 115. A field that cannot be read is
  // given up after 300 ms of polling (40 + 300 = 340), a readable one that never shows the text
  // after 800 ms (40 + 800 = 840).
  const Case cases[] = {
      {"text shows at once", FakeTarget::Field::Pastes, {}, PasteConfirmation::Seen, 40},
      {"text shows after 100 ms of polling", FakeTarget::Field::PastesLate, 140ms, PasteConfirmation::Seen, 140},
      {"text shows between two reads", FakeTarget::Field::PastesLate, 110ms, PasteConfirmation::Seen, 115},
      {"value cannot be read", FakeTarget::Field::Unreadable, {}, PasteConfirmation::Unreadable, 340},
      {"paste never shows", FakeTarget::Field::IgnoresPaste, {}, PasteConfirmation::NotSeen, 840},
      {"field stores line feeds as CR LF", FakeTarget::Field::ReformatsLines, {}, PasteConfirmation::Seen, 40},
  };
  for (const auto& c : cases) {
    PasteRig rig(c.field, c.delay);
    rig.clipboard.put(13, clipboard_text_bytes("old"));
    // The line feed matters for the last case: the field then holds "line\r\nbreak", which must
    // still count as the pasted text.
    auto pasted = rig.paste("line\nbreak");
    ASSERT_TRUE(pasted) << c.name;
    EXPECT_EQ(*pasted, c.confirmation) << c.name;
    auto chords = rig.target.paste_chords();
    ASSERT_EQ(chords.size(), 1u) << c.name;
    auto restored = rig.restore_time();
    ASSERT_TRUE(restored) << c.name;
    EXPECT_EQ(ms(*restored - chords.front()), c.restore_after_chord_ms) << c.name;
    // The old text must be back whatever the poll decided, including when the paste was not seen.
    EXPECT_EQ(rig.clipboard.contents(),
              (std::vector<std::pair<std::uint32_t, Bytes>>{{13, clipboard_text_bytes("old")}}))
        << c.name;
  }
}

TEST(Paste, EveryPollReadIsAFastAnyProcessReadWithinThePasteLimit) {
  // A field that never shows the text keeps the poll going to its end, so many reads are checked
  // instead of one.
  PasteRig rig(FakeTarget::Field::IgnoresPaste);
  ASSERT_TRUE(rig.paste("x"));
  const auto requests = rig.target.read_requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r, (FakeTarget::ReadRequest{true, std::nullopt, 60ms}));
}

// The production reader is the accessibility worker: a field whose accessibility provider hangs
// costs each poll read 60 ms, however long the provider takes.
TEST(Paste, HungFieldReadGivesUpAfter60Ms) {
  auto clock = std::make_shared<support::ManualClock>();
  FakeInputInjector input{clock};
  FakeClipboard clipboard{clock};
  clipboard.put(13, clipboard_text_bytes("old"));  // so that a restore follows the poll
  auto accessibility = std::make_shared<platform::FakeAccessibility>(clock);
  auto field = accessibility->element();
  // The field already holds the text to be pasted, so any read that got through would report it as
  // seen. Each call costs an hour on the manual clock, far beyond the 60 ms limit.
  field->set_value("x").set_call_cost(1h);
  accessibility->focus(field);
  // The worker shares the manual clock here, because its 60 ms limit is what is being measured.
  UiaWorker worker(accessibility, clock);
  Paster paster(input, clipboard, clock, worker);

  std::optional<support::Result<PasteConfirmation>> result;
  std::atomic<bool> done{false};
  // run_on_clock does not fit, as it expects one fixed number of waiters: the pause after Ctrl+V
  // has one, the polling after it has two.
  support::ThreadHandle pasting = support::spawn_thread("pasting", [&] {
    result.emplace(paster.paste_text("x", false));
    done = true;
  });
  // The pause after Ctrl+V; nothing has asked the worker yet.
  ASSERT_TRUE(clock->wait_for_waiters(1, kPasteBound));
  // One jump is exact here, since the paster's pause is the only thing waiting on the clock.
  clock->advance(40ms);
  // From the first read on, the worker sits inside the hung field for good, so a second waiter
  // means the paster is waiting too: only then does the clock move.
  const auto guard = std::chrono::steady_clock::now() + kPasteBound;
  while (!done.load() && std::chrono::steady_clock::now() < guard) {
    // The wait is kept short because once the paste is done only the worker still waits; a second
    // waiter never comes, and the loop has to look at done again.
    if (clock->wait_for_waiters(2, 2ms) && !done.load()) clock->advance(1ms);
  }
  ASSERT_TRUE(done.load()) << "the paste waited on the hung field";
  (void)pasting.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, PasteConfirmation::Unreadable);
  // Reads end at 60, 145, 230 and 315 ms of the poll (each 60 ms, with 25 ms pauses between);
  // the last one is past the 300 ms given to a field that cannot be read.
  const auto chord = input.batches().at(1).at;
  std::optional<support::SteadyTime> restored;
  for (const auto& call : clipboard.calls()) {
    if (call.what == "open") restored = call.at;
  }
  ASSERT_TRUE(restored);
  // 40 ms of pause plus the 315 ms at which the last read ends.
  EXPECT_EQ(ms(*restored - chord), 355);

  // Let the worker out of the field so it can stop.
  field->set_call_cost({});
  // The cost is already cleared, so later calls return at once. The full hour covers the call that
  // is still waiting, which started before this point.
  clock->advance(1h);
}

TEST(Paste, NotSeenIsLoggedAsAWarning) {
  support::log::testing::ScopedRecordingLogger logs;
  PasteRig rig(FakeTarget::Field::IgnoresPaste);
  // A paste that is not seen still counts as a success; only the warning and the confirmation
  // value tell it apart.
  ASSERT_TRUE(rig.paste("x"));
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "[paster] pasted text did not appear"));
}

TEST(Paste, SelectAllComesFirstWithItsPause) {
  PasteRig rig(FakeTarget::Field::Pastes);
  rig.clipboard.put(13, clipboard_text_bytes("old"));
  ASSERT_TRUE(rig.paste("x", true));
  auto batches = rig.input.batches();
  // Each chord takes four batches with the press of its letter second, so 0 to 3 select all and 4
  // to 7 paste.
  ASSERT_EQ(batches.size(), 8u);
  EXPECT_EQ(batches[1].events[0].virtual_key, 65);
  EXPECT_EQ(batches[5].events[0].virtual_key, 86);
  // Batches 0 and 4 start the two chords. The 20 ms between them give the target time to select
  // before the paste replaces the selection.
  EXPECT_EQ(ms(batches[4].at - batches[0].at), 20);
  ASSERT_TRUE(rig.restore_time());
  EXPECT_EQ(ms(*rig.restore_time() - batches[4].at), 40);
}

TEST(Paste, EmptyClipboardKeepsThePastedText) {
  PasteRig rig(FakeTarget::Field::Pastes);
  ASSERT_TRUE(rig.paste("kept"));
  // The snapshot was empty, so the restore does nothing and the staged text stays.
  EXPECT_EQ(rig.clipboard.contents(),
            (std::vector<std::pair<std::uint32_t, Bytes>>{{13, clipboard_text_bytes("kept")}}));
}

TEST(Paste, HeldClipboardFailsAfterRetriesWithoutPasting) {
  PasteRig rig(FakeTarget::Field::Pastes);
  rig.clipboard.put(13, clipboard_text_bytes("theirs"));
  rig.clipboard.busy_forever();
  auto pasted = rig.paste("mine");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "OpenClipboard failed after retries");
  // The very first open, for the snapshot, uses up the whole retry schedule: 225 ms to the sixth
  // attempt and 90 ms after it. Nothing has been changed or typed by then.
  EXPECT_EQ(ms(rig.clock->now() - rig.start), 315);
  EXPECT_TRUE(rig.input.batches().empty());
  EXPECT_EQ(rig.clipboard.contents().size(), 1u);
}

TEST(Paste, ClipboardBusyFor40MsDelaysThePasteOnly) {
  PasteRig rig(FakeTarget::Field::Pastes);
  rig.clipboard.busy_until(rig.start + 40ms);
  auto pasted = rig.paste("late");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, PasteConfirmation::Seen);
  ASSERT_EQ(rig.target.paste_chords().size(), 1u);
  // Attempts at 0 and 15 ms are refused and the one at 45 succeeds. The later opens find the board
  // free, so they add no delay.
  EXPECT_EQ(ms(rig.target.paste_chords().front() - rig.start), 45);
}

TEST(Paste, StagingFailureRestoresAndSendsNoChord) {
  struct Case {
    const char* name;
    bool fail_empty;
    const char* error;
  };
  const Case cases[] = {
      {"empty refused", true, "EmptyClipboard failed: Access is denied."},
      {"text format refused", false, "SetClipboardData failed: out of memory"},
  };
  for (const auto& c : cases) {
    PasteRig rig(FakeTarget::Field::Pastes);
    rig.clipboard.put(1, Bytes{1});
    rig.clipboard.put(13, clipboard_text_bytes("old"));
    if (c.fail_empty) {
      rig.clipboard.fail_empty("Access is denied.");
    } else {
      rig.clipboard.refuse_format(13, {platform::ClipboardSetError::Kind::Set, "out of memory"});
    }
    auto pasted = rig.paste("new");
    ASSERT_FALSE(pasted) << c.name;
    EXPECT_EQ(pasted.error(), c.error) << c.name;
    // A chord sent without the staged text would paste whatever the clipboard held instead.
    EXPECT_TRUE(rig.input.batches().empty()) << c.name;
    EXPECT_FALSE(rig.clipboard.is_open()) << c.name;
    if (!c.fail_empty) {
      // The text format is refused on restore too; the other format comes back.
      EXPECT_EQ(rig.clipboard.contents(), (std::vector<std::pair<std::uint32_t, Bytes>>{{1, {1}}})) << c.name;
    }
  }
}

TEST(Paste, UnsavableFormatsAreReported) {
  support::log::testing::ScopedRecordingLogger logs;
  PasteRig rig(FakeTarget::Field::Pastes);
  rig.clipboard.put(13, clipboard_text_bytes("old"));
  // A format that cannot be read cannot be put back either. The paste goes ahead all the same, and
  // the warning is the only sign of the loss.
  rig.clipboard.put_unreadable(14);
  ASSERT_TRUE(rig.paste("new"));
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "[paster] some clipboard formats could not be saved"));
}

}  // namespace
}  // namespace hesk::paster
