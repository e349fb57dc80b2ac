/*
 * Drives the frame reader and writer over in-memory streams. Frames are built by hand from
 * header() plus raw payload bytes, or by the production writer, and then read back through a
 * StringSource. The tests cover the round trip, leftover payload bytes, the error kind each broken
 * stream yields, and the size limit on both the reading and the writing side.
 * StringSource::consumed() tells a refusal at the length from one made after reading on.
 */
#include "gpu-worker/frames.h"

#include <gtest/gtest.h>

#include "gpu-worker/protocol.h"
#include "gpu-worker/tests/frame_test_support.h"

namespace gpu_worker {
namespace {

using testing::StringSink;
using testing::StringSource;

// Builds the four-byte little-endian length without using the production writer, so the two can be
// checked against each other: 300 gives 2c 01 00 00.
std::string header(std::uint32_t length) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

TEST(WorkerFrames, ARequestWrittenIsReadBackAndFlushedOnce) {
  StringSink sink;
  ASSERT_TRUE(write_request_frame(sink, Shutdown{}));
  // Shutdown has no fields, so its payload is just the variant index 2. The explicit length 4
  // keeps the zero bytes, at which the string constructor would otherwise stop.
  EXPECT_EQ(sink.bytes, header(4) + std::string("\x02\0\0\0", 4));
  EXPECT_EQ(sink.flushes, 1);
  StringSource source(sink.bytes);
  auto request = read_request_frame(source);
  ASSERT_TRUE(request);
  EXPECT_TRUE(std::holds_alternative<Shutdown>(*request));
}

TEST(WorkerFrames, ExtraPayloadBytesAreSkippedAndTheNextFrameReadsNormally) {
  // The header announces seven bytes but Shutdown uses four, so the reader must step over xyz or
  // it would take those letters for the next length.
  std::string first = header(7) + std::string("\x02\0\0\0xyz", 7);
  std::string second = *frame_bytes(encode_from_worker(Prewarmed{5}));
  StringSource source(first + second);
  auto shutdown = read_request_frame(source);
  ASSERT_TRUE(shutdown);
  auto reply = read_reply_frame(source);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<Prewarmed>(*reply).load_ms, 5u);
}

TEST(WorkerFrames, BrokenStreamsReportTheirKind) {
  struct Case {
    const char* name;
    std::string bytes;
    FrameErrorKind kind;
    std::string text_part;
  };
  std::vector<Case> cases = {
      {"nothing at all", "", FrameErrorKind::EndOfInput, "end of input"},
      {"half a length", std::string("\x04\0", 2), FrameErrorKind::EndOfInput, "end of input"},
      {"payload cut short", header(8) + "ab", FrameErrorKind::EndOfInput, "end of input"},
      {"length one past the limit", header(static_cast<std::uint32_t>(kMaxFramePayload + 1)),
       FrameErrorKind::InvalidData, "frame too large"},
      {"length 300,000,000", header(300000000), FrameErrorKind::InvalidData, "frame too large"},
      {"undecodable payload", header(4) + std::string("\x03\0\0\0", 4), FrameErrorKind::InvalidData, "decode: "},
  };
  for (const auto& c : cases) {
    StringSource source(c.bytes);
    auto request = read_request_frame(source);
    ASSERT_FALSE(request) << c.name;
    EXPECT_EQ(request.error().kind, c.kind) << c.name;
    EXPECT_NE(request.error().text.find(c.text_part), std::string::npos) << c.name << ": " << request.error().text;
  }
}

TEST(WorkerFrames, AnOversizedLengthIsRefusedBeforeThePayloadIsRead) {
  StringSource source(header(static_cast<std::uint32_t>(kMaxFramePayload + 1)) + std::string(64, '\0'));
  EXPECT_FALSE(read_frame_payload(source));
  EXPECT_EQ(source.consumed(), 4u);
}

TEST(WorkerFrames, TheLimitItselfIsAcceptedAndReadUntilTheStreamEnds) {
  // A length of exactly the limit is legal: the reader goes on to the payload and only the end of
  // input stops it, without reserving the announced size first.
  StringSource source(header(static_cast<std::uint32_t>(kMaxFramePayload)) + std::string(100, '\0'));
  auto payload = read_frame_payload(source);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().kind, FrameErrorKind::EndOfInput);
  // The 4 header bytes plus the 100 payload bytes that exist, out of 268,435,456 announced.
  EXPECT_EQ(source.consumed(), 104u);
}

TEST(WorkerFrames, TheWriterRefusesAPayloadOverTheLimit) {
  auto frame = frame_bytes(std::string(kMaxFramePayload + 1, '\0'));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind, FrameErrorKind::InvalidData);
  EXPECT_EQ(frame.error().text, "frame too large");
}

TEST(WorkerFrames, AnUnencodableRequestSaysEncode) {
  Prewarm prewarm;
  // The byte 0xfe cannot occur in UTF-8, so this path has no encodable form.
  prewarm.config.model = std::filesystem::path(std::string("\xfe"));
  auto frame = request_frame_bytes(prewarm);
  ASSERT_FALSE(frame);
  // Searching backwards from position 0 can only match at the very front, so this is a prefix
  // test.
  EXPECT_EQ(frame.error().text.rfind("encode: ", 0), 0u);
}

}  // namespace
}  // namespace gpu_worker
