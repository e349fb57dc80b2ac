#pragma once
// A record stream on an output's monitor source that is read by polling instead of callbacks.
// It is opened corked; running uncorks it. Packets are the fragments the server sent, copied out
// of the library's buffers (which a lost connection frees) and, where needed, rearranged to the
// layout the packet's descriptor promises. A hole the server reports is a silent packet.

#include <pulse/channelmap.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/linux/detail/connection.h"
#include "platform/audio/loopback_capture.h"
#include "support/base/result.h"

namespace hesk::platform::pulse::detail {

class LoopbackStream {
 public:
  // Waits until the server has set the stream up. `output_label` names the output in messages.
  static support::Result<std::shared_ptr<LoopbackStream>> open(std::shared_ptr<Connection> connection,
                                                               const std::string& monitor_source,
                                                               const std::string& output_label,
                                                               const pa_sample_spec& spec, const pa_channel_map& map,
                                                               std::uint32_t buffer_ms);
  ~LoopbackStream();
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  support::Result<void> set_running(bool running);
  support::Result<std::uint32_t> pending_frames();
  support::Result<LoopbackPacket> take();
  support::Result<void> give_back(std::uint32_t frames);

 private:
  LoopbackStream(std::shared_ptr<Connection> connection, pa_stream* stream, std::string output_label,
                 pa_sample_spec spec);
  // With the lock held: why the stream no longer runs, or none while it does.
  std::optional<std::string> ended_locked() const;
  // With the lock held: the next fragment's length in bytes, and whether it is a hole.
  support::Result<std::size_t> peek_locked(const void** data);

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_;
  std::string output_label_;
  pa_sample_spec spec_;
  std::size_t frame_bytes_;
  std::vector<std::uint8_t> taken_;  // the copy the caller's packet points at
  std::uint32_t taken_frames_ = 0;
  bool holding_ = false;  // a fragment was taken and not given back
};

}  // namespace hesk::platform::pulse::detail
