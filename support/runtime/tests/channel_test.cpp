/*
 * Checks what a refused send or receive reports, the order of queued values, and how blocked calls
 * are woken. Assigning an empty Sender or Receiver over an end drops it and lowers the count in
 * the shared state. Tests of blocked calls give the channel a ManualClock, run the call on a
 * second thread, wait until it is registered as a waiter, and then cause the event that should end
 * the wait. They join the thread before reading its result.
 */
#include "support/runtime/channel.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace support {
namespace {

using namespace std::chrono_literals;

constexpr auto kChannelGuard = std::chrono::seconds(10);

TEST(Channel, TrySendTellsFullFromClosedAndGivesTheValueBack) {
  enum class Setup { Room, Full, ReceiverGone, ClosedBySender, ClosedByReceiver };
  struct Case {
    const char* name;
    Setup setup;
    std::optional<SendErrorKind> expect;
  };
  const Case cases[] = {
      {"room", Setup::Room, std::nullopt},
      {"full", Setup::Full, SendErrorKind::Full},
      {"receiver gone", Setup::ReceiverGone, SendErrorKind::Closed},
      {"closed by sender", Setup::ClosedBySender, SendErrorKind::Closed},
      {"closed by receiver", Setup::ClosedByReceiver, SendErrorKind::Closed},
  };
  for (const auto& c : cases) {
    // Room for one value, so a single send fills it; unique_ptr requires each step to move the
    // value.
    auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(1);
    if (c.setup == Setup::Full) {
      ASSERT_TRUE(tx.try_send(std::make_unique<int>(0)).has_value());
    }
    if (c.setup == Setup::ReceiverGone) rx = Receiver<std::unique_ptr<int>>();
    if (c.setup == Setup::ClosedBySender) tx.close();
    if (c.setup == Setup::ClosedByReceiver) rx.close();

    // For Full the queue holds 1 of 1 and a receiver remains. In the three closed cases
    // receivers_done() bypasses the Full check, and push() hands the value back as Closed.
    auto r = tx.try_send(std::make_unique<int>(42));
    if (!c.expect) {
      EXPECT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*rx.try_recv().value(), 42) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, *c.expect) << c.name;
    ASSERT_NE(r.error().value, nullptr) << c.name << ": the value was not given back";
    EXPECT_EQ(*r.error().value, 42) << c.name;
  }
}

TEST(Channel, RecvUntilEndsOnValueOnClosingOrOnTheClockDeadline) {
  enum class Then { Send, DropSender, Advance };
  struct Case {
    const char* name;
    Then then;
    std::optional<RecvError> expect_error;
  };
  const Case cases[] = {
      {"value arrives", Then::Send, std::nullopt},
      {"last sender leaves", Then::DropSender, RecvError::Closed},
      {"deadline passes", Then::Advance, RecvError::Timeout},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    auto [tx, rx] = unbounded_channel<std::string>(clock);
    std::optional<std::expected<std::string, RecvError>> got;
    ThreadHandle receiver =
        spawn_thread("receiver", [&, rx = std::move(rx)]() mutable { got = rx.recv_until(clock->now() + 3s); });
    // The receiver works out its deadline from now() on its own thread. Advancing before it waits
    // could move that deadline later, and the 3s given below would not reach it.
    ASSERT_TRUE(clock->wait_for_waiters(1, kChannelGuard)) << c.name;
    switch (c.then) {
      case Then::Send: ASSERT_TRUE(tx.send("hello").has_value()) << c.name; break;
      case Then::DropSender: tx = Sender<std::string>(); break;
      case Then::Advance:
        // 2s of the 3s must leave it waiting; the next 1s lands exactly on the deadline, which
        // counts as passed.
        clock->advance(2s);
        EXPECT_EQ(clock->waiter_count(), 1u) << c.name << ": gave up early";
        clock->advance(1s);
        break;
    }
    ASSERT_TRUE(receiver.join().has_value()) << c.name;
    ASSERT_TRUE(got.has_value()) << c.name;
    if (c.expect_error) {
      ASSERT_FALSE(got->has_value()) << c.name;
      EXPECT_EQ(got->error(), *c.expect_error) << c.name;
    } else {
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ(**got, "hello") << c.name;
    }
  }
}

TEST(Channel, QueuedValuesComeOutInOrderBeforeClosed) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i).has_value());
  // The copy takes senders to 2; the next line brings it back to 1, and dropping the copy makes it
  // 0 with 2 and 3 still queued.
  Sender<int> copy = tx;
  tx = Sender<int>();
  EXPECT_EQ(rx.try_recv().value(), 1) << "one sender remains";
  copy = Sender<int>();  // the last sender
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, SendWaitsWhileFullAndGoesOnWhenRoomAppears) {
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = bounded_channel<int>(1, clock);
  ASSERT_TRUE(tx.send(1).has_value());
  std::optional<std::expected<void, SendError<int>>> sent;
  // The clock is never advanced, so the 1h deadline cannot end this wait; room has to.
  ThreadHandle sender = spawn_thread("sender", [&] { sent = tx.send_until(2, clock->now() + 1h); });
  ASSERT_TRUE(clock->wait_for_waiters(1, kChannelGuard));  // blocked on the full channel
  // Takes the queue from 1 to 0 and signals not_full, which lets the waiting 2 in.
  EXPECT_EQ(rx.recv().value(), 1);
  ASSERT_TRUE(sender.join().has_value());
  EXPECT_TRUE(sent->has_value());
  EXPECT_EQ(rx.recv().value(), 2);
}

TEST(Channel, BlockedSendEndsWithItsValueOnTimeoutOrWhenReceiversLeave) {
  enum class Then { Advance, DropReceiver };
  struct Case {
    const char* name;
    Then then;
    SendErrorKind expect;
  };
  const Case cases[] = {
      {"deadline passes", Then::Advance, SendErrorKind::Timeout},
      {"receiver leaves", Then::DropReceiver, SendErrorKind::Closed},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    auto [tx, rx] = bounded_channel<std::string>(1, clock);
    ASSERT_TRUE(tx.send("first").has_value());
    std::optional<std::expected<void, SendError<std::string>>> sent;
    ThreadHandle sender = spawn_thread("sender", [&] { sent = tx.send_until("second", clock->now() + 5s); });
    ASSERT_TRUE(clock->wait_for_waiters(1, kChannelGuard)) << c.name;
    if (c.then == Then::Advance) {
      clock->advance(5s);
    } else {
      // Dropping the last receiver also empties the queue, so there is room again. push() checks
      // for closing first, so the result is Closed and "second" is not queued.
      rx = Receiver<std::string>();
    }
    ASSERT_TRUE(sender.join().has_value()) << c.name;
    ASSERT_FALSE(sent->has_value()) << c.name;
    EXPECT_EQ(sent->error().kind, c.expect) << c.name;
    EXPECT_EQ(sent->error().value, "second") << c.name;
  }
}

TEST(Channel, ManyProducersDeliverEveryValueExactlyOnce) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = bounded_channel<int>(8);
  std::vector<ThreadHandle> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn_thread("producer", [p, tx = tx]() mutable {
      // The ranges do not overlap: producer 0 sends 0 to 1999, producer 3 sends 6000 to 7999.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i).has_value());
    }));
  }
  // While this sender lived, senders could not reach 0, and the loop below would wait for ever
  // after the last value.
  tx = Sender<int>();  // only the producers' copies remain
  std::vector<int> got;
  for (;;) {
    auto r = rx.recv();
    if (!r) {
      EXPECT_EQ(r.error(), RecvError::Closed);
      break;
    }
    got.push_back(*r);
  }
  for (auto& t : producers) ASSERT_TRUE(t.join().has_value());
  // Producers interleave freely, so the order can differ between runs; once sorted, a lost or
  // doubled value shows against 0 to 7999.
  std::sort(got.begin(), got.end());
  std::vector<int> expected(kProducers * kEach);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
}

TEST(Channel, ZeroCapacityIsRefused) {
  set_panic_hook([](const PanicInfo&) {});
  // With capacity 0 has_room() could never hold, so bounded_channel panics before it makes any
  // state.
  EXPECT_THROW(bounded_channel<int>(0), Panic);
  reset_panic_hook_for_tests();
}

}  // namespace
}  // namespace support
