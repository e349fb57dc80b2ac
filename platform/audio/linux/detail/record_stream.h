#pragma once
// An input stream on one PulseAudio source. It is built corked (connected, delivering nothing)
// and play and pause uncork and cork it. Blocks reach the data callback on the connection's event
// thread. The stream never follows its source elsewhere: when the source or the whole server
// goes away the stream fails, and the error callback hears DeviceLost once.

#include <memory>
#include <string>

#include "platform/audio/input_device.h"
#include "platform/audio/linux/detail/connection.h"
#include "support/base/result.h"

namespace hesk::platform::pulse::detail {

// The stream's shared state with the library's callbacks; defined in the source file.
struct RecordCore;

class RecordStream final : public InputStream {
 public:
  // `device_label` names the source in messages.
  static support::Result<std::unique_ptr<InputStream>> open(std::shared_ptr<Connection> connection,
                                                            const std::string& source_name,
                                                            const std::string& device_label, const InputConfig& config,
                                                            InputDataCallback on_data, StreamErrorCallback on_error);
  // Disconnects the stream under the loop lock, after which no callback can run, and only then
  // lets go of the callbacks.
  ~RecordStream() override;

  support::Result<void> play() override;
  support::Result<void> pause() override;

 private:
  RecordStream(std::shared_ptr<Connection> connection, std::unique_ptr<RecordCore> core);
  support::Result<void> cork(bool corked);

  std::shared_ptr<Connection> connection_;
  std::unique_ptr<RecordCore> core_;
};

}  // namespace hesk::platform::pulse::detail
