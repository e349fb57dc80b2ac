/*
 * Tests the one-shot channel from both ends: the sender's send() either delivers the value or
 * hands it back as the error, and the receiver polls, blocks or waits up to a deadline. The timed
 * wait runs on a ManualClock and in a second thread, so the test thread decides what ends it, and
 * the timeout case needs no real ten seconds.
 */
#include "support/runtime/oneshot.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace support {
namespace {

using namespace std::chrono_literals;

constexpr auto kOneshotGuard = std::chrono::seconds(10);

TEST(Oneshot, ReplyArrivesOnceThenTheChannelIsClosed) {
  auto [tx, rx] = oneshot<std::unique_ptr<std::string>>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  ASSERT_TRUE(tx.send(std::make_unique<std::string>("reply")).has_value());
  EXPECT_EQ(*rx.recv().value(), "reply");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  // A sender that already sent cannot send again: the value comes back.
  auto again = tx.send(std::make_unique<std::string>("twice"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(*again.error(), "twice");
}

TEST(Oneshot, WaitingReceiverEndsOnReplyOnDroppedSenderOrOnTheDeadline) {
  enum class Then { Send, DropSender, Advance };
  struct Case {
    const char* name;
    Then then;
    std::optional<RecvError> expect_error;
  };
  const Case cases[] = {
      {"reply", Then::Send, std::nullopt},
      {"sender dropped without replying", Then::DropSender, RecvError::Closed},
      {"deadline", Then::Advance, RecvError::Timeout},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    auto [tx, rx] = oneshot<int>(clock);
    std::optional<std::expected<int, RecvError>> got;
    ThreadHandle receiver = spawn_thread("receiver", [&] { got = rx.recv_until(clock->now() + 10s); });
    // The receiver must be waiting before the switch acts. If advance(10s) ran first, recv_until
    // would compute its deadline from the moved clock, 10s further on, and nothing would ever
    // reach it.
    ASSERT_TRUE(clock->wait_for_waiters(1, kOneshotGuard)) << c.name;
    switch (c.then) {
      case Then::Send: ASSERT_TRUE(tx.send(5).has_value()) << c.name; break;
      // Assigning an empty sender drops the channel's only sender while the receiver is still
      // blocked.
      case Then::DropSender: tx = OneshotSender<int>(); break;
      case Then::Advance: clock->advance(10s); break;
    }
    ASSERT_TRUE(receiver.join().has_value()) << c.name;
    // `got` is written by the receiver thread, so it is read only after the join above.
    if (c.expect_error) {
      ASSERT_FALSE(got->has_value()) << c.name;
      EXPECT_EQ(got->error(), *c.expect_error) << c.name;
    } else {
      EXPECT_EQ(got->value(), 5) << c.name;
    }
  }
}

TEST(Oneshot, SendToAGoneReceiverGivesTheValueBack) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  rx = OneshotReceiver<std::string>();
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("unwanted");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unwanted");
}

}  // namespace
}  // namespace support
