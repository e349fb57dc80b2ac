// Talking to a child through its pipes: frames both ways, and collecting everything it writes.

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/process/child.h"
#include "support/process/tests/test_support.h"

namespace support::process {
namespace {

using namespace std::chrono_literals;
using testing::AdvanceWhenParked;
using testing::ClockGuard;

// Builds a frame in the form echo-frames reads: the shifts 0, 8, 16 and 24 put the low byte of the
// length first. A body of 300000 bytes (0x000493E0) gets the prefix E0 93 04 00, and an empty body
// gives four zero bytes and nothing after them.
std::string frame(const std::string& body) {
  std::uint32_t length = static_cast<std::uint32_t>(body.size());
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xff);
  return out + body;
}

// Uses the formula of the flood step, whose index runs on across its chunks, so one call describes
// a whole stream: with 'a', byte 27 is 'b'.
std::string pattern(std::size_t size, char first) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 26);
  return out;
}

using ChildOutputTest = testing::ChildFixture;

TEST_F(ChildOutputTest, FramesMakeTheRoundTrip) {
  Child& child = start_helper({"echo-frames"});
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"every byte value",
       [] {
         std::string all;
         for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
         return all;
       }()},
      {"larger than a pipe", pattern(300000, 'a')},
  };
  ClockGuard guard(clock);
  // One child serves every case in turn, so a byte too many or too few in one answer would upset
  // the header of the next.
  for (const auto& c : cases) {
    // The whole frame can be written before anything is read back, even at 300000 bytes, because
    // the helper takes in the full body before it starts to answer.
    auto sent = child.stdin_pipe()->write_all(frame(c.body), in(1h));
    ASSERT_TRUE(sent.has_value()) << c.name << ": " << sent.error().display();
    auto header = child.stdout_pipe()->read_exact(4, in(1h));
    ASSERT_TRUE(header.has_value()) << c.name << ": " << header.error().display();
    // Each byte passes through unsigned char before it is widened. Where char is signed, 0xE0
    // would otherwise become 0xFFFFFFE0 and overwrite the higher bytes of the length.
    auto length = static_cast<std::uint32_t>(static_cast<unsigned char>((*header)[0])) |
                  static_cast<std::uint32_t>(static_cast<unsigned char>((*header)[1])) << 8 |
                  static_cast<std::uint32_t>(static_cast<unsigned char>((*header)[2])) << 16 |
                  static_cast<std::uint32_t>(static_cast<unsigned char>((*header)[3])) << 24;
    ASSERT_EQ(length, c.body.size()) << c.name;
    auto body = child.stdout_pipe()->read_exact(length, in(1h));
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().display();
    EXPECT_EQ(*body, c.body) << c.name;
  }
  // The input ends between two frames, which the helper takes as a clean end and exits 0; an end
  // inside a frame would make it exit 72.
  child.close_stdin();
  auto status = child.wait_until(in(1h));
  EXPECT_FALSE(guard.release());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 0);
}

TEST_F(ChildOutputTest, OutputDrainsBothFloodedPipes) {
  // Far more than both pipes hold: reading one stream to its end first would stall the child.
  constexpr std::size_t kSize = 4 << 20;
  // The exit code 5 shows that the script got past the flood, since a failed write would end the
  // helper with 70.
  Child& child = start_helper({"flood", std::to_string(kSize), "exit", "5"});
  ClockGuard guard(clock);
  auto output = child.output_until(in(1h));
  EXPECT_FALSE(guard.release()) << "the child stalled on a full pipe";
  ASSERT_TRUE(output.has_value()) << output.error().display();
  EXPECT_EQ(output->status.code(), 5);
  // Compares inside EXPECT_TRUE so that a mismatch does not print two strings of 4 MiB.
  EXPECT_TRUE(output->stdout_bytes == pattern(kSize, 'a')) << "standard output differs";
  EXPECT_TRUE(output->stderr_bytes == pattern(kSize, 'A')) << "standard error differs";
}

TEST_F(ChildOutputTest, OutputOfStreamsNotPipedIsEmpty) {
  Child& child =
      start_helper({"write-out", "lost", "write-err", "kept", "exit", "2"}, Stdio::Null, Stdio::Null, Stdio::Piped);
  ClockGuard guard(clock);
  auto output = child.output_until(in(1h));
  EXPECT_FALSE(guard.release());
  ASSERT_TRUE(output.has_value()) << output.error().display();
  EXPECT_EQ(output->status.code(), 2);
  EXPECT_EQ(output->stdout_bytes, "");
  EXPECT_EQ(output->stderr_bytes, "kept");
}

TEST_F(ChildOutputTest, OutputTimesOutOnTheClockAndLosesNothing) {
  Child& child = start_helper({"write-out", "early", "write-err", "words", "hang"});
  // Both streams hold their bytes before the call, so they are read before the time-out.
  for (PipeReader* pipe : {child.stdout_pipe(), child.stderr_pipe()}) {
    // Polling takes nothing out of the pipe. Each word is one small write, so a readable pipe
    // already holds all five of its bytes.
    pollfd entry{pipe->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(testing::kRealBound).count())), 1);
  }
  {
    // Has to be set up before output_until, which blocks this thread until the clock has moved on
    // by the 10 seconds.
    AdvanceWhenParked advance(clock, 1, {10s});
    auto output = child.output_until(in(10s));
    ASSERT_TRUE(advance.finish());
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().kind, IoErrorKind::TimedOut);
    // Five bytes of "early" and five of "words" are back in the readers' buffers, where the second
    // call finds them.
    EXPECT_EQ(child.stdout_pipe()->buffered() + child.stderr_pipe()->buffered(), 10u);
  }
  // What was read before the time-out comes back with the rest.
  ASSERT_TRUE(child.kill_tree().has_value());
  ClockGuard guard(clock);
  auto output = child.output_until(in(1h));
  EXPECT_FALSE(guard.release());
  ASSERT_TRUE(output.has_value()) << output.error().display();
  EXPECT_EQ(output->stdout_bytes, "early");
  EXPECT_EQ(output->stderr_bytes, "words");
  EXPECT_EQ(output->status.display(), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace support::process
