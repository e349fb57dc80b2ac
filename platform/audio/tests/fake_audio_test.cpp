/*
 * Checks the scripted microphone and audio host. The fixture owns one fake device and builds float
 * streams on it whose callbacks copy blocks and errors into the fixture, so a test scripts or
 * delivers data on the device and then reads what arrived. The device's return values say whether
 * a block was taken, and its event list shows the order of stream calls. Format names and the
 * host's scripted answers are checked without the fixture.
 */
#include "platform/audio/fake/fake_audio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace hesk::platform::fake {
namespace {

TEST(SampleFormatName, NamesEveryFormat) {
  struct Case {
    SampleFormat format;
    std::string_view name;
  };
  const Case cases[] = {
      {SampleFormat::I8, "I8"},   {SampleFormat::I16, "I16"}, {SampleFormat::I32, "I32"}, {SampleFormat::I64, "I64"},
      {SampleFormat::U8, "U8"},   {SampleFormat::U16, "U16"}, {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"},
      {SampleFormat::F32, "F32"}, {SampleFormat::F64, "F64"},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_format_name(c.format), c.name) << c.name;
}

class FakeStreamTest : public ::testing::Test {
 protected:
  std::unique_ptr<InputStream> build_f32() {
    auto stream = device.build_input_stream(
        InputConfig{2, 48000, SampleFormat::F32},
        InputDataFn<float>([this](std::span<const float> block) { seen.emplace_back(block.begin(), block.end()); }),
        [this](const StreamError& error) { errors.push_back(error); });
    // The error is read only when the check fails, as gtest evaluates the streamed message only
    // then; a stream that was built has no error to read.
    EXPECT_TRUE(stream.has_value()) << stream.error();
    return stream ? std::move(*stream) : nullptr;
  }

  FakeInputDevice device{"Mic", InputConfig{2, 48000, SampleFormat::F32}};
  std::vector<std::vector<float>> seen;
  std::vector<StreamError> errors;
};

TEST_F(FakeStreamTest, DeliversOnlyWhilePlaying) {
  auto stream = build_f32();
  ASSERT_TRUE(stream);
  device.script_blocks({std::vector<float>{0.1f, 0.2f}, std::vector<float>{0.3f, 0.4f}});

  EXPECT_FALSE(device.play_next()) << "a built stream that was never played takes nothing";
  EXPECT_EQ(device.blocks_waiting(), 2u);

  ASSERT_TRUE(stream->play());
  EXPECT_TRUE(device.play_next());
  ASSERT_TRUE(stream->pause());
  EXPECT_FALSE(device.play_next());
  ASSERT_TRUE(stream->play());
  // One block went out before the pause, so of the two scripted only one is left.
  EXPECT_EQ(device.play_all(), 1u);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<float>{0.1f, 0.2f}));
  EXPECT_EQ(seen[1], (std::vector<float>{0.3f, 0.4f}));
  // The refused play_next calls leave no trace in the events.
  EXPECT_EQ(device.events(), (std::vector<std::string>{"build 2ch 48000Hz F32", "play", "pause", "play"}));
}

TEST_F(FakeStreamTest, DropReleasesTheCallbacksAndEndsDelivery) {
  auto shared = std::make_shared<int>(0);
  std::weak_ptr<int> watch = shared;
  // The callback becomes the sole owner of the counter, so the weak pointer expires exactly when
  // the callback is destroyed.
  auto stream = device.build_input_stream(
      InputConfig{1, 16000, SampleFormat::I16},
      InputDataFn<std::int16_t>([held = std::move(shared)](std::span<const std::int16_t>) { ++*held; }),
      [](const StreamError&) {});
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(device.deliver(std::vector<std::int16_t>{1, 2}));

  // Destroys the stream inside the result; the result itself still holds a value, now a null
  // pointer.
  stream->reset();
  EXPECT_TRUE(watch.expired()) << "what the callback shared must be gone once the drop returns";
  EXPECT_TRUE(device.stream_dropped());
  EXPECT_FALSE(device.deliver(std::vector<std::int16_t>{3}));
  EXPECT_FALSE(device.raise_error("late"));
}

TEST_F(FakeStreamTest, LosingTheDeviceReportsItAndStopsEverything) {
  auto stream = build_f32();
  ASSERT_TRUE(stream && stream->play());
  ASSERT_TRUE(device.raise_error("glitch"));
  device.lose_device();

  // One entry from raise_error and one from lose_device, in that order, told apart by their kind.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].kind, StreamError::Kind::Other);
  EXPECT_EQ(errors[0].text, "glitch");
  EXPECT_EQ(errors[1].kind, StreamError::Kind::DeviceLost);
  EXPECT_FALSE(device.deliver(std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(device.default_input_config().error(), kDeviceLostText);
  EXPECT_FALSE(stream->play().has_value());
}

TEST_F(FakeStreamTest, BuildRefusesFormatsStreamsDoNotCarry) {
  struct Case {
    const char* name;
    InputConfig config;
    std::string error;
  };
  // I32 is refused whatever the callback takes; U16 is a format streams carry, so there the float
  // callback is what does not fit.
  const Case cases[] = {
      {"I32 device", {1, 48000, SampleFormat::I32}, "sample format I32 is not supported by input streams"},
      {"callback of another type", {1, 48000, SampleFormat::U16}, "the data callback does not take U16 samples"},
  };
  for (const Case& c : cases) {
    auto stream = device.build_input_stream(c.config, InputDataFn<float>([](std::span<const float>) {}),
                                            [](const StreamError&) {});
    ASSERT_FALSE(stream.has_value()) << c.name;
    EXPECT_EQ(stream.error(), c.error) << c.name;
  }
}

TEST(FakeAudioHost, AnswersAsScripted) {
  FakeAudioHost host;
  // Having no default device is a successful answer holding null, not an error.
  EXPECT_EQ(*host.default_input_device(), nullptr);
  auto mic = std::make_shared<FakeInputDevice>("Mic", InputConfig{1, 48000, SampleFormat::F32});
  host.set_default(mic);
  host.set_inputs({mic});
  EXPECT_EQ(*host.default_input_device(), mic);
  EXPECT_EQ(host.input_devices()->size(), 1u);
  host.fail_default("no endpoint");
  host.fail_listing("enumeration failed");
  EXPECT_EQ(host.default_input_device().error(), "no endpoint");
  EXPECT_EQ(host.input_devices().error(), "enumeration failed");
  // Failed queries count too: the null answer, the microphone and the failure make three.
  EXPECT_EQ(host.default_queries(), 3);
  EXPECT_EQ(host.listing_queries(), 2);
}

}  // namespace
}  // namespace hesk::platform::fake
