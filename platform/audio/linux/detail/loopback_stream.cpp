/*
 * Records what an output plays by reading its monitor source, with the caller polling for packets.
 * open() connects a corked stream, set_running() starts and stops it, and take() copies the
 * fragment at the head of the library's queue. That fragment stays queued until give_back() drops
 * it, so the two calls must alternate, and holding_ tracks which comes next. The public methods
 * take the connection's loop lock, and a stream that has left READY is reported as an error with
 * its cause.
 */
#include "platform/audio/linux/detail/loopback_stream.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace hesk::platform::pulse::detail {
namespace {

// How much audio the server gathers before it sends a fragment: a polling reader that pauses
// briefly between polls finds a packet or two each time.
constexpr std::chrono::milliseconds kFragmentLength{10};

void on_loopback_state(pa_stream*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

// Rounds down to whole frames: 10 ms of 48000 Hz stereo float is 480 frames of 8 bytes, so 3840
// bytes.
std::uint32_t bytes_for(std::chrono::milliseconds length, const pa_sample_spec& spec) {
  return static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(std::chrono::microseconds(length).count()), &spec));
}

std::string lost_text(const Connection& connection) {
  return fmt::format("lost the connection to {}: {}", connection.server_label(), connection.last_error());
}

}  // namespace

support::Result<std::shared_ptr<LoopbackStream>> LoopbackStream::open(
    std::shared_ptr<Connection> connection, const std::string& monitor_source, const std::string& output_label,
    const pa_sample_spec& spec, const pa_channel_map& map, std::uint32_t buffer_ms) {
  Connection::Lock lock(*connection);
  if (!connection->ready()) return std::unexpected(lost_text(*connection));
  pa_stream* stream = pa_stream_new(connection->context(), "System audio", &spec, &map);
  if (stream == nullptr) {
    return std::unexpected(
        fmt::format("could not create a stream on the monitor of '{}': {}", output_label, connection->last_error()));
  }
  // Set before connecting, so that state changes wake wait_stream_settled(). The raw pointer stays
  // good because the finished stream shares ownership of the connection and its destructor clears
  // this callback.
  pa_stream_set_state_callback(stream, on_loopback_state, connection.get());

  pa_buffer_attr attributes;
  attributes.maxlength = bytes_for(std::chrono::milliseconds(buffer_ms), spec);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = bytes_for(kFragmentLength, spec);
  // Corked until started; never moved to another output when this one goes (the stream ends).
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);

  // The message argument is built before this body runs, so last_error() still tells of the
  // original failure and not of the disconnect. A stream that was never connected is just
  // released.
  auto give_up = [&](std::string text) -> support::Result<std::shared_ptr<LoopbackStream>> {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return std::unexpected(std::move(text));
  };
  if (pa_stream_connect_record(stream, monitor_source.c_str(), &attributes, flags) < 0) {
    return give_up(
        fmt::format("could not record from the monitor of '{}': {}", output_label, connection->last_error()));
  }
  const bool settled = wait_stream_settled(*connection, stream);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state != PA_STREAM_READY) {
    if (!settled && PA_STREAM_IS_GOOD(state)) {
      return give_up(fmt::format(
          "{} did not open the stream on the monitor of '{}' within {} ms", connection->server_label(), output_label,
          std::chrono::duration_cast<std::chrono::milliseconds>(connection->request_timeout()).count()));
    }
    if (!connection->ready()) return give_up(lost_text(*connection));
    return give_up(
        fmt::format("could not record from the monitor of '{}': {}", output_label, connection->last_error()));
  }
  return std::shared_ptr<LoopbackStream>(new LoopbackStream(std::move(connection), stream, output_label, spec));
}

LoopbackStream::LoopbackStream(std::shared_ptr<Connection> connection, pa_stream* stream, std::string output_label,
                               pa_sample_spec spec)
    : connection_(std::move(connection)),
      stream_(stream),
      output_label_(std::move(output_label)),
      spec_(spec),
      frame_bytes_(pa_frame_size(&spec)) {}

// The lock ends with this body, before connection_ is destroyed. That order matters when this is
// the last reference, because the loop thread cannot be stopped while its lock is held.
LoopbackStream::~LoopbackStream() {
  Connection::Lock lock(*connection_);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

std::optional<std::string> LoopbackStream::ended_locked() const {
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) return std::nullopt;
  if (!connection_->ready()) return lost_text(*connection_);
  return fmt::format("the output '{}' is no longer available", output_label_);
}

// Peeking does not consume: the same fragment comes back until it is dropped. Zero bytes means
// nothing is queued; a length with a null pointer is a hole.
support::Result<std::size_t> LoopbackStream::peek_locked(const void** data) {
  if (auto ended = ended_locked()) return std::unexpected(std::move(*ended));
  while (true) {
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, data, &bytes) < 0) {
      return std::unexpected(
          fmt::format("could not read the monitor of '{}': {}", output_label_, connection_->last_error()));
    }
    // A fragment shorter than one frame could never be taken as a packet and would hold up
    // everything behind it.
    if (bytes == 0 || bytes >= frame_bytes_) return bytes;
    pa_stream_drop(stream_);
  }
}

support::Result<void> LoopbackStream::set_running(bool running) {
  Connection::Lock lock(*connection_);
  if (auto ended = ended_locked()) return std::unexpected(std::move(*ended));
  // The reply lives on this stack frame, which works because finish_operation() cancels an
  // operation that times out, so on_cork cannot write to it later.
  CorkReply reply{connection_.get()};
  pa_operation* operation = pa_stream_cork(stream_, running ? 0 : 1, on_cork, &reply);
  if (!connection_->finish_operation(operation, connection_->request_deadline())) {
    if (auto ended = ended_locked()) return std::unexpected(std::move(*ended));
    return std::unexpected(
        fmt::format("{} did not {} the stream on the monitor of '{}' within {} ms", connection_->server_label(),
                    running ? "start" : "stop", output_label_,
                    std::chrono::duration_cast<std::chrono::milliseconds>(connection_->request_timeout()).count()));
  }
  if (!reply.success) {
    return std::unexpected(fmt::format("could not {} the stream on the monitor of '{}': {}", running ? "start" : "stop",
                                       output_label_, connection_->last_error()));
  }
  return {};
}

// Counts the fragment at the head of the queue, not the whole backlog, and goes on counting a
// packet that take() has handed out until give_back() drops it.
support::Result<std::uint32_t> LoopbackStream::pending_frames() {
  Connection::Lock lock(*connection_);
  const void* data = nullptr;
  TRY_ASSIGN(std::size_t bytes, peek_locked(&data));
  return static_cast<std::uint32_t>(bytes / frame_bytes_);
}

support::Result<LoopbackPacket> LoopbackStream::take() {
  Connection::Lock lock(*connection_);
  if (holding_) return std::unexpected(std::string("the packet taken before has not been released"));
  const void* data = nullptr;
  TRY_ASSIGN(std::size_t bytes, peek_locked(&data));
  LoopbackPacket packet;
  if (bytes == 0) return packet;
  // A trailing partial frame is left out: 20 bytes of 8-byte frames make 2 frames, and the other 4
  // bytes go when the fragment is dropped.
  packet.frames = static_cast<std::uint32_t>(bytes / frame_bytes_);
  taken_frames_ = packet.frames;
  holding_ = true;
  if (data == nullptr) {
    // The server lost this stretch: it stands in as silence of the same length.
    packet.silent = true;
    return packet;
  }
  // The packet points into this buffer, so its data lasts until the next take() that copies a
  // fragment, or until the stream is destroyed.
  taken_.resize(static_cast<std::size_t>(packet.frames) * frame_bytes_);
  std::memcpy(taken_.data(), data, taken_.size());
  if (spec_.format == PA_SAMPLE_S24_32LE) {
    // PulseAudio keeps these samples in the low three bytes of each word; the descriptor promises
    // them in the high three, as 24 valid bits of a 32-bit container are laid out everywhere else.
    for (std::size_t i = 0; i + 4 <= taken_.size(); i += 4) {
      // Works from the top byte down so that no byte is overwritten before it is read: 56 34 12 00
      // becomes 00 56 34 12, turning 0x00123456 into 0x12345600.
      taken_[i + 3] = taken_[i + 2];
      taken_[i + 2] = taken_[i + 1];
      taken_[i + 1] = taken_[i];
      taken_[i] = 0;
    }
  }
  packet.data = taken_.data();
  return packet;
}

support::Result<void> LoopbackStream::give_back(std::uint32_t frames) {
  Connection::Lock lock(*connection_);
  const std::uint32_t held = holding_ ? taken_frames_ : 0;
  // A packet is released whole or not at all: with 480 frames held, giving back 240 fails and the
  // packet stays held. Zero frames with nothing held succeeds.
  if (frames != held) return std::unexpected(fmt::format("released {} frames of a packet of {}", frames, held));
  if (!holding_) return {};
  // Cleared before the checks below, so a stream that has ended does not leave a packet marked as
  // held that can no longer be released.
  holding_ = false;
  if (auto ended = ended_locked()) return std::unexpected(std::move(*ended));
  if (pa_stream_drop(stream_) < 0) {
    return std::unexpected(
        fmt::format("could not release a packet of the monitor of '{}': {}", output_label_, connection_->last_error()));
  }
  return {};
}

}  // namespace hesk::platform::pulse::detail
