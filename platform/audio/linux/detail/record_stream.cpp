/*
 * Records from one source and pushes sample blocks to the caller's data callback on the loop
 * thread. open() builds a RecordCore, gives its address to the library's callbacks and waits for
 * the stream to be ready; play() and pause() then go through cork(). on_read() drains the queue
 * through deliver(), which converts to the caller's sample format, while on_record_state() wakes
 * waiters and reports a later failure. The loop thread and the stream's owner share the RecordCore
 * under the loop lock, and it must outlive the registered callbacks.
 */
#include "platform/audio/linux/detail/record_stream.h"

#include <pulse/stream.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/base/catch_all.h"

namespace hesk::platform::pulse::detail {

// How much audio the server gathers before it hands us a block. Short enough for a live level
// meter, long enough that the event thread is not woken for every few samples.
constexpr std::chrono::milliseconds kBlockLength{20};

// Kept on the heap so that its address, which the library holds as userdata, stays the same when
// ownership moves to the RecordStream. The connection pointer does not own; RecordStream holds the
// reference. The sample vectors are kept between blocks to reuse their memory.
struct RecordCore {
  Connection* connection = nullptr;
  pa_stream* stream = nullptr;
  std::string device_label;
  SampleFormat format = SampleFormat::F32;
  InputDataCallback on_data;
  StreamErrorCallback on_error;
  bool established = false;     // the stream reached READY once
  bool error_reported = false;  // the error callback has heard of the failure
  std::vector<float> f32;
  std::vector<std::int16_t> i16;
  std::vector<std::uint16_t> u16;

  void deliver(const void* data, std::size_t bytes);
  void report_failure();
};

namespace {

pa_sample_format_t wire_format(SampleFormat format) {
  // Unsigned 16-bit is not a PulseAudio format: it travels as signed and is shifted here.
  return format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
}

// The span views the vector passed in and holds until that vector is next filled. Bytes that do
// not make a whole sample are left out: 7 bytes of 16-bit samples give 3.
template <class Sample>
std::span<const Sample> copy_samples(const void* data, std::size_t bytes, std::vector<Sample>& into) {
  // The library's buffers carry no alignment promise for our sample type, so copy.
  into.resize(bytes / sizeof(Sample));
  std::memcpy(into.data(), data, into.size() * sizeof(Sample));
  return into;
}

void on_record_state(pa_stream* stream, void* userdata) {
  auto* core = static_cast<RecordCore*>(userdata);
  (void)support::run_catching([&] {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) core->established = true;
    // A failure before READY is left to open(), which returns it to its caller; the error callback
    // hears of later ones.
    if (state == PA_STREAM_FAILED && core->established) core->report_failure();
  });
  // Outside run_catching, so a throwing error callback still leaves the waiter woken.
  core->connection->signal();
}

void on_read(pa_stream* stream, std::size_t, void* userdata) {
  auto* core = static_cast<RecordCore*>(userdata);
  while (true) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // An empty queue ends the loop and must not be dropped from; a hole has a length and is
    // dropped below like any block.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A null pointer with a length is a hole in the recording (lost data): nothing to hand on.
    // A callback that throws loses its block, but the block is still dropped, so the next one
    // comes as usual.
    if (data != nullptr) (void)support::run_catching([&] { core->deliver(data, bytes); });
    pa_stream_drop(stream);
  }
}

// Done before disconnecting and before the core is freed, since both callbacks carry a raw pointer
// to it.
void clear_callbacks(pa_stream* stream) {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
}

}  // namespace

// Runs on the loop thread with the loop lock held, so a slow data callback holds up everything
// else on this connection. An empty callback is skipped.
void RecordCore::deliver(const void* data, std::size_t bytes) {
  switch (format) {
    case SampleFormat::F32: {
      const auto& fn = std::get<InputDataFn<float>>(on_data);
      if (fn) fn(copy_samples(data, bytes, f32));
      break;
    }
    case SampleFormat::I16: {
      const auto& fn = std::get<InputDataFn<std::int16_t>>(on_data);
      if (fn) fn(copy_samples(data, bytes, i16));
      break;
    }
    case SampleFormat::U16: {
      const auto& fn = std::get<InputDataFn<std::uint16_t>>(on_data);
      if (!fn) break;
      copy_samples(data, bytes, i16);
      u16.resize(i16.size());
      // The sum is computed as int, so it cannot overflow: -32768 becomes 0, 0 becomes 32768 and
      // 32767 becomes 65535.
      for (std::size_t i = 0; i < i16.size(); ++i) u16[i] = static_cast<std::uint16_t>(i16[i] + 32768);
      fn(std::span<const std::uint16_t>(u16));
      break;
    }
    default: break;
  }
}

void RecordCore::report_failure() {
  if (error_reported) return;
  // Set before the call, so a callback that throws is not called a second time.
  error_reported = true;
  std::string text = connection->ready() ? fmt::format("the audio device '{}' is no longer available", device_label)
                                         : fmt::format("lost the connection to {}: {}", connection->server_label(),
                                                       connection->last_error());
  if (on_error) on_error(StreamError{StreamError::Kind::DeviceLost, std::move(text)});
}

support::Result<std::unique_ptr<InputStream>> RecordStream::open(std::shared_ptr<Connection> connection,
                                                                 const std::string& source_name,
                                                                 const std::string& device_label,
                                                                 const InputConfig& config, InputDataCallback on_data,
                                                                 StreamErrorCallback on_error) {
  TRY(check_stream_callback(config.format, on_data));
  const pa_sample_spec spec{wire_format(config.format), config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  // The original count is tested as well as the spec: the cast above would turn 258 channels into
  // 2, which the spec check alone would accept.
  if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0) {
    return std::unexpected(fmt::format("{} channels at {} Hz is not a configuration PulseAudio can record",
                                       config.channels, config.sample_rate));
  }
  pa_channel_map map;
  // Counts without a standard layout can still be mapped, with auxiliary positions for the
  // channels left over.
  if (pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
    return std::unexpected(fmt::format("no channel layout for {} channels", config.channels));
  }

  auto core = std::make_unique<RecordCore>();
  core->connection = connection.get();
  core->device_label = device_label;
  core->format = config.format;
  core->on_data = std::move(on_data);
  core->on_error = std::move(on_error);

  // Held to the end of open() except while wait_stream_settled() waits, so the callbacks
  // registered below cannot run on the loop thread during the setup itself.
  Connection::Lock lock(*connection);
  if (!connection->ready()) {
    return std::unexpected(
        fmt::format("lost the connection to {}: {}", connection->server_label(), connection->last_error()));
  }
  pa_stream* stream = pa_stream_new(connection->context(), "Microphone", &spec, &map);
  if (stream == nullptr) return std::unexpected(fmt::format("could not create a stream: {}", connection->last_error()));
  core->stream = stream;
  pa_stream_set_state_callback(stream, on_record_state, core.get());
  pa_stream_set_read_callback(stream, on_read, core.get());

  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  // At 48000 Hz mono float, 20 ms is 960 frames of 4 bytes, so 3840 bytes. The fields set to all
  // ones leave the choice to the server.
  attributes.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(kBlockLength).count(), &spec));
  // Corked until play; never moved to another source when this one goes (that is a lost device).
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);

  // A failure after this point must come through here: the core is freed when open() returns
  // without a stream, so the callbacks have to be cleared first.
  auto give_up = [&](std::string text) -> support::Result<std::unique_ptr<InputStream>> {
    clear_callbacks(stream);
    if (pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return std::unexpected(std::move(text));
  };
  if (pa_stream_connect_record(stream, source_name.c_str(), &attributes, flags) < 0) {
    return give_up(fmt::format("could not record from '{}': {}", device_label, connection->last_error()));
  }
  const bool settled = wait_stream_settled(*connection, stream);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state != PA_STREAM_READY) {
    if (!settled && PA_STREAM_IS_GOOD(state)) {
      return give_up(
          fmt::format("{} did not open the stream on '{}' within {} ms", connection->server_label(), device_label,
                      std::chrono::duration_cast<std::chrono::milliseconds>(connection->request_timeout()).count()));
    }
    return give_up(fmt::format("could not record from '{}': {}", device_label, connection->last_error()));
  }
  return std::unique_ptr<InputStream>(new RecordStream(std::move(connection), std::move(core)));
}

RecordStream::RecordStream(std::shared_ptr<Connection> connection, std::unique_ptr<RecordCore> core)
    : connection_(std::move(connection)), core_(std::move(core)) {}

RecordStream::~RecordStream() {
  {
    // Callbacks run only on the event thread with this lock held, so none is running now, and
    // none is left to run once they are cleared.
    Connection::Lock lock(*connection_);
    // Cleared first so that disconnecting does not reach on_record_state().
    clear_callbacks(core_->stream);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(core_->stream))) pa_stream_disconnect(core_->stream);
    pa_stream_unref(core_->stream);
  }
  // Freed outside the block above, so what the user's callbacks captured is not destroyed under
  // the lock taken there.
  core_.reset();
}

support::Result<void> RecordStream::cork(bool corked) {
  Connection::Lock lock(*connection_);
  if (pa_stream_get_state(core_->stream) != PA_STREAM_READY) {
    if (!connection_->ready()) {
      return std::unexpected(
          fmt::format("lost the connection to {}: {}", connection_->server_label(), connection_->last_error()));
    }
    return std::unexpected(fmt::format("the audio device '{}' is no longer available", core_->device_label));
  }
  // On a time-out finish_operation() cancels the request, so on_cork cannot write to this local
  // after it is gone.
  CorkReply reply{connection_.get()};
  pa_operation* operation = pa_stream_cork(core_->stream, corked ? 1 : 0, on_cork, &reply);
  if (!connection_->finish_operation(operation, connection_->request_deadline())) {
    return std::unexpected(fmt::format("{} did not {} the stream on '{}' in time", connection_->server_label(),
                                       corked ? "pause" : "start", core_->device_label));
  }
  if (!reply.success) {
    return std::unexpected(fmt::format("could not {} the stream on '{}': {}", corked ? "pause" : "start",
                                       core_->device_label, connection_->last_error()));
  }
  return {};
}

support::Result<void> RecordStream::play() { return cork(false); }

support::Result<void> RecordStream::pause() { return cork(true); }

}  // namespace hesk::platform::pulse::detail
