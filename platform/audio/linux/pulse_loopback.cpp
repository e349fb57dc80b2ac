/*
 * Records what an output plays by reading the monitor source of its sink. Control passes down a
 * chain: the host finds the default sink, the endpoint looks that sink up again and resolves its
 * monitor, and the client opens a stream from which the packet reader takes its data. A client
 * must be initialised before it can start, stop or hand out a reader, but it can report its format
 * at once, because that is worked out on construction. Client and readers share ownership of the
 * stream.
 */
#include "platform/audio/linux/pulse_loopback.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/audio/linux/detail/link.h"
#include "platform/audio/linux/detail/loopback_stream.h"
#include "platform/audio/linux/detail/sources.h"

namespace hesk::platform::pulse {
namespace {

using detail::Connection;
using detail::Link;
using detail::LoopbackStream;
using detail::SinkSnapshot;
using detail::SourceSnapshot;

// The monitor's format as the stream will carry it, and the descriptor of that.
struct StreamFormat {
  // Both fields must describe the same sample layout: the stream is opened with spec, and the
  // caller interprets the bytes by descriptor.
  pa_sample_spec spec{};
  LoopbackMixFormat descriptor;
};

// Rate and channel count always stay the monitor's own. A stereo S16LE monitor at 48000 Hz keeps
// its spec and gets a 16-bit descriptor; an unsigned 8-bit one has its spec changed to FLOAT32LE
// and gets the float descriptor to match.
StreamFormat stream_format_for(const pa_sample_spec& monitor) {
  StreamFormat chosen;
  chosen.spec = monitor;
  const std::uint32_t rate = monitor.rate;
  const std::uint16_t channels = monitor.channels;
  switch (monitor.format) {
    case PA_SAMPLE_S16LE: chosen.descriptor = pcm_mix_format(rate, channels, 16); break;
    case PA_SAMPLE_S24LE: chosen.descriptor = pcm_mix_format(rate, channels, 24); break;
    // Sample width and container width differ here, 24 bits within 32, so this case needs the
    // descriptor that takes both; the plain one takes a single width.
    case PA_SAMPLE_S24_32LE: chosen.descriptor = extensible_mix_format(rate, channels, 32, 24, kSubFormatPcm); break;
    case PA_SAMPLE_S32LE: chosen.descriptor = pcm_mix_format(rate, channels, 32); break;
    case PA_SAMPLE_FLOAT32LE: chosen.descriptor = float_mix_format(rate, channels); break;
    default:
      // Unsigned 8-bit, the logarithmic telephone formats and big-endian ones: the server
      // converts, losing nothing a float can hold.
      chosen.spec.format = PA_SAMPLE_FLOAT32LE;
      chosen.descriptor = float_mix_format(rate, channels);
      break;
  }
  return chosen;
}

// Passes each call straight to the stream and keeps no state of its own, so two readers from one
// client draw on the same stream.
class PulsePackets final : public LoopbackPackets {
 public:
  explicit PulsePackets(std::shared_ptr<LoopbackStream> stream) : stream_(std::move(stream)) {}
  support::Result<std::uint32_t> next_packet_size() override { return stream_->pending_frames(); }
  support::Result<LoopbackPacket> get_buffer() override { return stream_->take(); }
  support::Result<void> release_buffer(std::uint32_t frames) override { return stream_->give_back(frames); }

 private:
  std::shared_ptr<LoopbackStream> stream_;
};

class PulseLoopbackClient final : public LoopbackClient {
 public:
  PulseLoopbackClient(std::shared_ptr<Link> link, SinkSnapshot sink, SourceSnapshot monitor)
      : link_(std::move(link)),
        sink_(std::move(sink)),
        monitor_(std::move(monitor)),
        format_(stream_format_for(monitor_.spec)) {}

  support::Result<LoopbackMixFormat> mix_format() override { return format_.descriptor; }

  support::Result<void> initialize(std::uint32_t buffer_ms) override {
    // A second open would replace stream_ while readers handed out earlier still held the old one.
    if (stream_) return std::unexpected(std::string("the loopback stream is initialised already"));
    TRY_ASSIGN(std::shared_ptr<Connection> connection, link_->connection());
    // Uses the spec settled at construction, the one mix_format has already described to the
    // caller.
    TRY_ASSIGN(stream_, LoopbackStream::open(std::move(connection), monitor_.name, sink_.description, format_.spec,
                                             monitor_.map, buffer_ms));
    return {};
  }

  support::Result<std::unique_ptr<LoopbackPackets>> capture_client() override {
    if (!stream_) return std::unexpected(not_initialised());
    return std::unique_ptr<LoopbackPackets>(std::make_unique<PulsePackets>(stream_));
  }

  support::Result<void> start() override {
    if (!stream_) return std::unexpected(not_initialised());
    return stream_->set_running(true);
  }

  // The stream stays open after a stop, so start can follow without another initialize.
  support::Result<void> stop() override {
    if (!stream_) return std::unexpected(not_initialised());
    return stream_->set_running(false);
  }

 private:
  static std::string not_initialised() { return "the loopback stream is not initialised"; }

  std::shared_ptr<Link> link_;
  SinkSnapshot sink_;
  // Must stay declared before format_: members are initialised in declaration order, and format_
  // is computed from this one's spec.
  SourceSnapshot monitor_;
  StreamFormat format_;
  std::shared_ptr<LoopbackStream> stream_;
};

class PulseLoopbackEndpoint final : public LoopbackEndpoint {
 public:
  PulseLoopbackEndpoint(std::shared_ptr<Link> link, SinkSnapshot sink)
      : link_(std::move(link)), sink_(std::move(sink)) {}

  // Looks everything up afresh, since the sink may have gone or changed its monitor after the
  // endpoint was made. The client receives these new snapshots, not sink_.
  support::Result<std::unique_ptr<LoopbackClient>> activate() override {
    TRY_ASSIGN(std::shared_ptr<Connection> connection, link_->connection());
    TRY_ASSIGN(std::optional<SinkSnapshot> now, detail::find_sink(*connection, sink_.name));
    if (!now) return std::unexpected(fmt::format("the output '{}' is no longer available", sink_.description));
    // Tested before the source lookup, which needs a name to look for.
    if (now->monitor_source.empty()) {
      return std::unexpected(fmt::format("the output '{}' has no monitor to record from", sink_.description));
    }
    TRY_ASSIGN(std::optional<SourceSnapshot> monitor, detail::find_source(*connection, now->monitor_source));
    if (!monitor) return std::unexpected(fmt::format("the monitor of '{}' is no longer available", sink_.description));
    return std::unique_ptr<LoopbackClient>(
        std::make_unique<PulseLoopbackClient>(link_, std::move(*now), std::move(*monitor)));
  }

 private:
  std::shared_ptr<Link> link_;
  SinkSnapshot sink_;
};

class PulseLoopbackHost final : public LoopbackHost {
 public:
  explicit PulseLoopbackHost(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  support::Result<std::unique_ptr<LoopbackEndpoint>> default_playback_endpoint() override {
    TRY_ASSIGN(std::shared_ptr<Connection> connection, link_->connection());
    TRY_ASSIGN(std::optional<std::string> name, detail::default_sink_name(*connection));
    // Unlike the microphone host, which returns a null device, this treats a missing default as an
    // error, so a successful result always holds an endpoint.
    if (!name) return std::unexpected(fmt::format("{} has no default output", connection->server_label()));
    TRY_ASSIGN(std::optional<SinkSnapshot> sink, detail::find_sink(*connection, *name));
    // The name and the sink come from separate queries, so the sink can disappear between them.
    if (!sink) return std::unexpected(fmt::format("{} has no output named '{}'", connection->server_label(), *name));
    return std::unique_ptr<LoopbackEndpoint>(std::make_unique<PulseLoopbackEndpoint>(link_, std::move(*sink)));
  }

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace

std::shared_ptr<LoopbackHost> make_pulse_loopback_host(const support::Env& env, PulseOptions options) {
  return std::make_shared<PulseLoopbackHost>(std::make_shared<Link>(Link::settings_for(env, std::move(options))));
}

}  // namespace hesk::platform::pulse
