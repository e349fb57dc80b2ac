#pragma once
// Microphone input as the recorder and meeting capture see it: the system's default input device,
// the list of usable inputs, each device's friendly name and default configuration, and input
// streams that hand interleaved sample blocks to a data callback on the layer's own thread.
//
// Dropping a stream (destroying it) stops it and returns only when none of its callbacks can run
// any more, so whatever the callbacks shared is complete and quiet once the stream is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/base/result.h"

namespace hesk::platform {

// Every sample type a device may report. Input streams carry only F32, I16 and U16; the others
// are named so a caller can say which format it met.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
};

// One callback per sample type; the alternative handed to build_input_stream must be the one
// that matches the configuration's format.
template <class Sample>
using InputDataFn = std::function<void(std::span<const Sample>)>;
using InputDataCallback = std::variant<InputDataFn<float>, InputDataFn<std::int16_t>, InputDataFn<std::uint16_t>>;

// The check every layer makes before it builds a stream: the format is one streams carry and
// `on_data` is the callback for it.
support::Result<void> check_stream_callback(SampleFormat format, const InputDataCallback& on_data);

struct StreamError {
  enum class Kind {
    DeviceLost,  // the device went away; no more data will come
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;  // the layer's own description
};
using StreamErrorCallback = std::function<void(const StreamError&)>;

class InputStream {
 public:
  // Stops the stream; returns only when no data or error callback can run any more.
  virtual ~InputStream() = default;
  // Starts (or resumes) delivering blocks.
  virtual support::Result<void> play() = 0;
  // Stops delivering blocks; the stream can be played again.
  virtual support::Result<void> pause() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // The endpoint's friendly name.
  virtual support::Result<std::string> name() const = 0;
  virtual support::Result<InputConfig> default_input_config() const = 0;
  // A stream that is built but not yet playing. Fails with the layer's text, also when the
  // format is not one that streams carry or does not match the callback.
  virtual support::Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                           InputDataCallback on_data,
                                                                           StreamErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The default capture device; a null pointer when the system has none.
  virtual support::Result<std::shared_ptr<InputDevice>> default_input_device() = 0;
  // Every active device with at least one supported input configuration, in the layer's order.
  virtual support::Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
};

}  // namespace hesk::platform
