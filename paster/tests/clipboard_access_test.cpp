/*
 * Checks the single steps of ClipboardAccess against a fake clipboard that records each call with
 * its time. Reading, setting, emptying and taking a snapshot work on a clipboard that is already
 * open, so those tests open it first; restore_clipboard opens and closes it by itself. Only the
 * retry test drives the clock from a second thread, since the other steps finish here without
 * sleeping.
 */
#include "paster/clipboard_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "paster/tests/clock_driver.h"
#include "platform/clipboard/fake/fake_clipboard.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::paster {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardSetError;
using platform::FakeClipboard;
using Bytes = std::vector<std::uint8_t>;

class ClipboardSteps : public ::testing::Test {
 protected:
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  FakeClipboard clipboard{clock};
  ClipboardAccess access{clipboard, clock};
  const support::SteadyTime start = clock->now();

  // Filling the fake with put() leaves no record, so the list holds just the calls made by the
  // test and the step it checks.
  std::vector<std::string> call_names() const {
    std::vector<std::string> out;
    for (const auto& c : clipboard.calls()) out.push_back(c.what);
    return out;
  }
};

TEST_F(ClipboardSteps, OpenRetriesOnTheClock) {
  struct Case {
    const char* name;
    std::optional<support::Duration> busy_for;  // nothing: held for ever
    bool opens;
    std::vector<long> attempts_ms;
    long returns_at_ms;
  };
  // The pauses grow by 15 ms: 15, 30, 45, 60 and 75 ms put the six attempts at 0, 15, 45, 90, 150
  // and 225 ms. A last pause of 90 ms follows the sixth failure, so giving up takes 315 ms. A
  // board busy for 40 ms refuses the attempts at 0 and 15 and opens at 45; one busy for 225 ms is
  // already free at exactly 225.
  const Case cases[] = {
      {"free", 0ms, true, {0}, 0},
      {"busy for 40 ms", 40ms, true, {0, 15, 45}, 45},
      {"busy for 225 ms opens at the sixth attempt", 225ms, true, {0, 15, 45, 90, 150, 225}, 225},
      {"held for ever", std::nullopt, false, {0, 15, 45, 90, 150, 225}, 315},
  };
  for (const auto& c : cases) {
    auto local_clock = std::make_shared<support::ManualClock>();
    FakeClipboard board(local_clock);
    ClipboardAccess steps(board, local_clock);
    const auto t0 = local_clock->now();
    if (c.busy_for) {
      board.busy_until(t0 + *c.busy_for);
    } else {
      board.busy_forever();
    }

    auto opened = testing::run_on_clock(*local_clock, [&] { return steps.open_clipboard_with_retry(); });
    EXPECT_EQ(opened.has_value(), c.opens) << c.name;
    if (!c.opens) {
      EXPECT_EQ(opened.error(), "OpenClipboard failed after retries") << c.name;
    }
    std::vector<long> attempts;
    // Refused opens are recorded too, so the call times are the attempt times.
    for (const auto& call : board.calls()) {
      attempts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(call.at - t0).count());
    }
    EXPECT_EQ(attempts, c.attempts_ms) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(local_clock->now() - t0).count(), c.returns_at_ms)
        << c.name;
  }
}

TEST_F(ClipboardSteps, SnapshotKeepsEnumerationOrderAndNotesUnreadableFormats) {
  clipboard.put(7, Bytes{1, 2});
  clipboard.put(13, Bytes{'a', 0, 0, 0});
  // Data of size 0 is still an entry in the snapshot; only a format whose data cannot be read goes
  // to unsaved_formats. The formats 7, 13, 2 are out of numeric order so that sorting would be
  // noticed.
  clipboard.put(2, Bytes{});
  clipboard.put_unreadable(49000);
  ASSERT_TRUE(clipboard.open());
  ClipboardSnapshot snapshot = access.snapshot_clipboard();
  const std::vector<ClipboardEntry> expected = {{7, {1, 2}}, {13, {'a', 0, 0, 0}}, {2, {}}};
  EXPECT_EQ(snapshot.entries, expected);
  EXPECT_EQ(snapshot.unsaved_formats, std::vector<std::uint32_t>{49000});
}

TEST_F(ClipboardSteps, RestoreSetsNonEmptyEntriesInOrderAndSkipsRefusedOnes) {
  support::log::testing::ScopedRecordingLogger logs;
  clipboard.put(13, Bytes{'x', 0, 0, 0});  // what a paste left behind
  clipboard.refuse_format(8, ClipboardSetError{ClipboardSetError::Kind::Set, "refused"});
  // Format 2 is empty and is skipped without a set call. Format 8 is tried, refused and logged,
  // and format 3 must still follow it.
  ClipboardSnapshot snapshot{{{1, {9}}, {2, {}}, {8, {5}}, {3, {4, 4}}}, {}};

  access.restore_clipboard(std::move(snapshot));

  const std::vector<std::pair<std::uint32_t, Bytes>> expected = {{1, {9}}, {3, {4, 4}}};
  EXPECT_EQ(clipboard.contents(), expected);
  EXPECT_EQ(call_names(), (std::vector<std::string>{"open", "empty", "set 1", "set 8", "set 3", "close"}));
  auto events = logs.sink().events();
  // Exactly one message: the empty entry is passed over without a log line.
  ASSERT_EQ(logs.sink().count(support::log::Level::Debug, "[paster] skipping clipboard format restore"), 1u);
  for (const auto& e : events) {
    if (e.message == "[paster] skipping clipboard format restore") {
      EXPECT_EQ(e.target, "hesk_paster");
      EXPECT_EQ(e.fields, (support::log::Fields{{"format", "8"}, {"error", "SetClipboardData failed: refused"}}));
    }
  }
}

TEST_F(ClipboardSteps, RestoreOfEmptySnapshotLeavesClipboardAlone) {
  clipboard.put(13, Bytes{'x', 0, 0, 0});
  access.restore_clipboard(ClipboardSnapshot{});
  // Not even an open is allowed: opening and emptying the board with nothing to put back would
  // lose what it holds.
  EXPECT_TRUE(clipboard.calls().empty());
  EXPECT_EQ(clipboard.contents().size(), 1u);
}

TEST_F(ClipboardSteps, RestoreGivesUpQuietlyWhenEmptyingFails) {
  clipboard.put(13, Bytes{'x', 0, 0, 0});
  clipboard.fail_empty("denied");
  access.restore_clipboard(ClipboardSnapshot{{{1, {9}}}, {}});
  // After a failed empty no format is set, yet the clipboard must still be closed, or other
  // programs could not open it.
  EXPECT_EQ(call_names(), (std::vector<std::string>{"open", "empty", "close"}));
  EXPECT_FALSE(clipboard.is_open());
}

TEST_F(ClipboardSteps, SetErrorsNameTheFailedStep) {
  struct Case {
    ClipboardSetError::Kind kind;
    const char* expected;
  };
  // The lock error has a fixed text and drops the detail, while the other two append it.
  const Case cases[] = {
      {ClipboardSetError::Kind::Allocate, "GlobalAlloc failed: no memory"},
      {ClipboardSetError::Kind::Lock, "GlobalLock returned null"},
      {ClipboardSetError::Kind::Set, "SetClipboardData failed: no memory"},
  };
  ASSERT_TRUE(clipboard.open());
  std::uint32_t format = 100;
  for (const auto& c : cases) {
    // Each case takes a new format number, 101 to 103, so that one refusal cannot answer for
    // another.
    clipboard.refuse_format(++format, ClipboardSetError{c.kind, "no memory"});
    const Bytes data{1};
    auto set = access.set_clipboard_data(format, data);
    ASSERT_FALSE(set) << c.expected;
    EXPECT_EQ(set.error(), c.expected);
  }
}

TEST_F(ClipboardSteps, EmptyDataSetsNothing) {
  ASSERT_TRUE(clipboard.open());
  // Empty data counts as success without reaching the clipboard, which fits the way a restore
  // skips empty entries.
  EXPECT_TRUE(access.set_clipboard_data(5, Bytes{}));
  EXPECT_EQ(call_names(), std::vector<std::string>{"open"});
}

TEST_F(ClipboardSteps, ReadTextNeedsTheTextFormat) {
  ASSERT_TRUE(clipboard.open());
  clipboard.put(8, Bytes{1, 2, 3});  // an image
  EXPECT_EQ(access.read_clipboard_text(), std::nullopt);
  // The bytes are UTF-16 units, low byte first, closed by a zero unit that must not appear in the
  // result.
  clipboard.put(13, Bytes{'o', 0, 'k', 0, 0, 0});
  EXPECT_EQ(access.read_clipboard_text(), "ok");
}

TEST_F(ClipboardSteps, EmptyFailureCarriesTheSystemText) {
  ASSERT_TRUE(clipboard.open());
  clipboard.fail_empty("Access is denied.");
  auto emptied = access.empty_clipboard();
  ASSERT_FALSE(emptied);
  // The name of the failed step goes in front of the system's text, which stays unchanged.
  EXPECT_EQ(emptied.error(), "EmptyClipboard failed: Access is denied.");
}

}  // namespace
}  // namespace hesk::paster
