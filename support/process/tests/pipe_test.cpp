/*
 * Tests both ends of a real pipe whose deadlines run on a ManualClock, so time-outs happen without
 * real waiting. Calls that must time out are paired with AdvanceWhenParked, which moves the clock
 * once the call has parked; calls that should finish by themselves mostly run under a ClockGuard,
 * which turns a lost wake-up into a failure instead of a hang.
 */
#include "support/process/pipe.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "support/process/tests/test_support.h"

namespace support::process {
namespace {

using namespace std::chrono_literals;
using testing::AdvanceWhenParked;
using testing::ClockGuard;

class PipeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference reader
  // and writer unchecked.
  void SetUp() override {
    auto pipe = make_pipe(clock);
    ASSERT_TRUE(pipe.has_value()) << pipe.error();
    reader.emplace(std::move(pipe->first));
    writer.emplace(std::move(pipe->second));
  }

  SteadyTime in(Duration d) const { return clock->now() + d; }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<PipeReader> reader;
  std::optional<PipeWriter> writer;
};

TEST_F(PipeTest, ReadTimesOutExactlyAtTheDeadlineOnTheClock) {
  // The steps add up to the deadline exactly: at 4 s the read is still parked, at 5 s it is gone.
  // Needing to go beyond the deadline would leave a count of 1 after the second step.
  AdvanceWhenParked advance(clock, 1, {4s, 1s});
  auto got = reader->read_some(16, in(5s));
  ASSERT_TRUE(advance.finish()) << "the read never parked on the clock";
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, IoErrorKind::TimedOut);
  // Still waiting one second short of the deadline; done once it passed.
  EXPECT_EQ(advance.counts_after(), (std::vector<std::size_t>{1, 0}));
}

TEST_F(PipeTest, DataWakesABlockedRead) {
  ClockGuard guard(clock);
  // The feeder holds back until the read is parked. Data written earlier would be found at once,
  // and the wake-up would go untested.
  ThreadHandle feeder = spawn_thread("feeder", [this] {
    // Once the read has parked its deadline on the clock, data arrives.
    clock->wait_for_waiters(1, testing::kRealBound);
    (void)writer->write_all("hi", in(1h));
  });
  auto got = reader->read_some(16, in(1h));
  (void)feeder.join();
  // Had the wake-up been lost, the guard would have jumped the clock past the one-hour deadline.
  // False here shows that the data ended the wait.
  EXPECT_FALSE(guard.release());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "hi");
}

TEST_F(PipeTest, ReadExactKeepsPartialBytesAcrossATimeOut) {
  ASSERT_TRUE(writer->write_all("abc", in(1s)).has_value());
  {
    AdvanceWhenParked advance(clock, 1, {2s});
    auto got = reader->read_exact(5, in(2s));
    ASSERT_TRUE(advance.finish());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoErrorKind::TimedOut);
    // The three bytes stay in the reader, so the next read_exact(5) needs only "de" from the pipe.
    EXPECT_EQ(reader->buffered(), 3u);
  }
  ASSERT_TRUE(writer->write_all("de", in(1s)).has_value());
  // Bytes that are there are handed over even with the deadline already past.
  auto got = reader->read_exact(5, clock->now());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, "abcde");
}

TEST_F(PipeTest, EndOfStreamIsToldApartAndLosesNothing) {
  ASSERT_TRUE(writer->write_all("abc", in(1s)).has_value());
  writer->close();
  ClockGuard guard(clock);

  // Three bytes cannot fill a frame of five, so the end of the stream is an error here, yet the
  // bytes stay buffered: read_some(2) then takes "ab" and read_to_end() the remaining "c".
  auto short_frame = reader->read_exact(5, in(1h));
  ASSERT_FALSE(short_frame.has_value());
  EXPECT_EQ(short_frame.error().kind, IoErrorKind::EndOfStream);
  EXPECT_EQ(reader->buffered(), 3u);

  auto some = reader->read_some(2, in(1h));
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, "ab");
  auto rest = reader->read_to_end(in(1h));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "c");

  // With nothing left, read_some reports the end as an error, whereas read_to_end above took it as
  // its normal finish.
  auto after = reader->read_some(2, in(1h));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, IoErrorKind::EndOfStream);
  EXPECT_FALSE(guard.release());
}

TEST_F(PipeTest, WriteTimesOutWhenNobodyReadsAndReportsWhatWentOut) {
  const std::string big(1 << 20, 'x');  // far beyond a pipe's capacity
  IoError failure;
  {
    AdvanceWhenParked advance(clock, 1, {3s});
    auto written = writer->write_all(big, in(3s));
    ASSERT_TRUE(advance.finish());
    ASSERT_FALSE(written.has_value());
    failure = written.error();
  }
  EXPECT_EQ(failure.kind, IoErrorKind::TimedOut);
  EXPECT_GT(failure.transferred, 0u);
  EXPECT_LT(failure.transferred, big.size());

  // Without this close read_to_end() would find no end of stream and wait on. The size it returns
  // must equal the count the failed write reported.
  writer->close();
  ClockGuard guard(clock);
  auto arrived = reader->read_to_end(in(1h));
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->size(), failure.transferred);
}

TEST_F(PipeTest, WritingToAClosedReaderIsBrokenPipeWithoutASignal) {
  reader->close();
  auto written = writer->write_all("x", in(1s));
  // Reaching this line at all means SIGPIPE did not end the test process.
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, IoErrorKind::BrokenPipe);

  // A SIGPIPE that was blocked during the write could still sit pending, so both the pending set
  // and this thread's mask are checked. With a null new set, pthread_sigmask only reads the mask.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE was left blocked";
}

TEST_F(PipeTest, ClosedEndsGiveClosed) {
  // Both ends are closed, so the writer must report its own closed end, Closed, ahead of the
  // missing reader, which would be BrokenPipe.
  writer->close();
  reader->close();
  auto written = writer->write_all("x", in(1s));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, IoErrorKind::Closed);
  auto got = reader->read_some(1, in(1s));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, IoErrorKind::Closed);
}

}  // namespace
}  // namespace support::process
