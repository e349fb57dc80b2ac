#pragma once
// A scriptable audio layer for tests. Devices have a name (or one that cannot be read), a default
// configuration (or an error), and a script of sample blocks. Nothing runs on its own: the test
// plays blocks, raises stream errors or loses the device from its own thread, and the stream's
// callbacks run right there, so every callback happens at a point the test chose. Dropping a
// stream waits for a callback that is still running on another thread, as the real layer does.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio/input_device.h"

namespace hesk::platform::fake {

// One interleaved block; its type must match the stream's sample format.
using FakeBlock = std::variant<std::vector<float>, std::vector<std::int16_t>, std::vector<std::uint16_t>>;

// What the device says once it has been lost.
inline constexpr std::string_view kDeviceLostText = "The audio device is no longer available.";

class FakeInputDevice final : public InputDevice {
 public:
  FakeInputDevice(std::string name, InputConfig config);
  ~FakeInputDevice() override;

  // --- script ---
  void fail_name(std::string text);
  void fail_default_config(std::string text);
  // default_input_config() throws, as a layer fault that escapes would.
  void throw_on_default_config();
  void fail_build(std::string text);
  void fail_play(std::string text);
  void fail_pause(std::string text);
  // Appended to the blocks still waiting to be played.
  void script_blocks(std::vector<FakeBlock> blocks);
  // Runs inside every stream drop, before the drop returns (a test can move its clock here).
  void on_drop(std::function<void()> hook);

  // --- driving: callbacks run on the calling thread ---
  // Delivers the next scripted block when a stream is playing; false (block kept) otherwise.
  bool play_next();
  // Plays scripted blocks until none is left or the stream stops taking them; gives the count.
  std::size_t play_all();
  // Delivers `block` now when a stream is playing. Panics when its type does not match.
  bool deliver(const FakeBlock& block);
  // Calls the error callback of a stream that has not been dropped.
  bool raise_error(std::string text);
  // The device goes away: the stream's error callback hears DeviceLost, no block is delivered
  // after this, and configuration, build and play fail with kDeviceLostText.
  void lose_device();

  // --- what happened ---
  // "build 2ch 48000Hz F32", "play", "pause", "drop", in order.
  std::vector<std::string> events() const;
  bool stream_playing() const;
  // Whether a stream was built and has been dropped since.
  bool stream_dropped() const;
  std::size_t blocks_delivered() const;
  std::size_t blocks_waiting() const;

  // --- InputDevice ---
  support::Result<std::string> name() const override;
  support::Result<InputConfig> default_input_config() const override;
  support::Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, InputDataCallback on_data,
                                                                   StreamErrorCallback on_error) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeAudioHost final : public AudioHost {
 public:
  // Null: the system has no default input.
  void set_default(std::shared_ptr<InputDevice> device);
  void fail_default(std::string text);
  void set_inputs(std::vector<std::shared_ptr<InputDevice>> devices);
  void fail_listing(std::string text);

  int default_queries() const;
  int listing_queries() const;

  support::Result<std::shared_ptr<InputDevice>> default_input_device() override;
  support::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<InputDevice> default_;
  std::optional<std::string> default_error_;
  std::vector<std::shared_ptr<InputDevice>> inputs_;
  std::optional<std::string> listing_error_;
  int default_queries_ = 0;
  int listing_queries_ = 0;
};

}  // namespace hesk::platform::fake
