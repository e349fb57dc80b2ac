/*
 * Reads the output's sound on a separate thread into a rolling buffer, and publishes its state
 * through a gate object shared with the shell. A start hands the thread two channels, one to carry
 * back a single ready answer and one to bring the stop message, and keeps the thread only after a
 * good answer. Packets are then drained, resampled and appended under the buffer's lock until a
 * stop arrives or a read fails. Stopping joins the thread before the buffer is emptied.
 */
#include "desktop/meeting/engine/capture/speaker_reference.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "desktop/meeting/engine/capture/capture_channels.h"
#include "desktop/meeting/engine/capture/loopback_stream.h"
#include "desktop/meeting/engine/capture/system_audio_capture.h"
#include "desktop/meeting/engine/log_targets.h"
#include "recorder/resample.h"
#include "support/log/log.h"

namespace hesk::meeting {

// Which depths pass is left to wasapi_pcm_format; only the refusal text is the speaker reference's
// own.
support::Result<WasapiSampleFormat> speaker_reference_pcm_format(std::uint16_t bits_per_sample) {
  auto format = wasapi_pcm_format(bits_per_sample);
  if (!format) {
    return std::unexpected(fmt::format("unsupported speaker-reference PCM bits_per_sample={}", bits_per_sample));
  }
  return format;
}

const MixFormatTexts kSpeakerReferenceMixFormatTexts{
    "invalid speaker-reference mix format: channels={}, sample_rate={}, block_align={}",
    "unsupported speaker-reference mix format tag={}, bits_per_sample={}",
    "unsupported speaker-reference extensible subformat: {}",
    "invalid speaker-reference sample container: channels={}, block_align={}, sample_format={}",
    speaker_reference_pcm_format,
};

namespace {

void clear_flags(shell::EchoGateStatus& gate) {
  gate.echo_gate_active.store(false);
  gate.speaker_reference_available.store(false);
  gate.local_speech_active.store(false);
}

void store_status(shell::EchoGateStatus& gate, std::string text) {
  auto status = gate.status.lock();
  *status = std::move(text);
}

// One packet's samples at 16 kHz, limited to [-1, 1], with only the newest 2 seconds kept. A
// poisoned buffer loses the packet rather than the thread.
void append_reference_samples(SpeakerReferenceSamples& buffer, const std::vector<float>& mono, std::uint32_t rate) {
  // Resampled before the lock is taken, so a reader of the buffer waits only for the copy. A
  // packet that fails to resample, or gives no samples, is skipped without ending the loop.
  auto resampled = recorder::resample_capture_to_16k(std::span<const float>(mono), rate);
  if (!resampled || resampled->empty()) return;
  auto samples = buffer.lock();
  if (samples.poisoned()) return;
  // With 31,900 samples held, a packet of 160 brings the buffer to 32,060 and the 60 oldest are
  // then dropped.
  for (float sample : *resampled) samples->push_back(std::clamp(sample, -1.0f, 1.0f));
  while (samples->size() > kSpeakerReferenceMaxSamples) samples->pop_front();
}

// The thread owns its channel ends and shares the rest by pointer, so it never refers back to the
// SpeakerReference object.
struct ReferenceThreadInputs {
  support::Receiver<Signal> stop;
  support::Sender<CaptureReady> ready;
  std::shared_ptr<shell::EchoGateStatus> gate;
  std::shared_ptr<SpeakerReferenceSamples> samples;
  std::shared_ptr<platform::LoopbackHost> host;
  std::shared_ptr<support::Clock> clock;
  SpeakerReferenceOpener open;
};

void log_reference_stopped(const std::string& reason) {
  support::log::warn(kEchoGateLog, fmt::format("[echo_gate] speaker reference stopped: {}", reason));
}

// A stop message or a closed stop channel ends the loop as a success; only a failed drain gives an
// error.
support::Result<void> reference_loop(ReferenceThreadInputs& inputs, OpenLoopback& stream) {
  const std::uint32_t rate = stream.format.native_rate;
  const auto append = [&](std::vector<float> mono) { append_reference_samples(*inputs.samples, mono, rate); };
  // A stop that is already waiting ends the loop before any packet is read.
  auto stop = inputs.stop.try_recv();
  while (!stop && stop.error() != support::RecvError::Closed) {
    TRY(drain_loopback_packets(stream, append));
    // The pause listens for the stop, so a stop does not wait for the pause to end.
    stop = inputs.stop.recv_until(inputs.clock->now() + kLoopbackPollPause);
  }
  return support::ok();
}

// Each path sends one ready answer, and a good one means the stream is both open and started.
// Failures before that go to the waiting start and the log; later ones have nobody waiting, so
// they go into the gate's status instead.
void run_speaker_reference(ReferenceThreadInputs inputs) {
  auto opened = inputs.open(*inputs.host, inputs.stop);
  if (!opened) {
    log_reference_stopped(opened.error());
    (void)inputs.ready.try_send(std::unexpected(opened.error()));
    return;
  }
  OpenLoopback stream = std::move(*opened);
  const LoopbackStreamFormat& format = stream.format;
  support::log::info(kEchoGateLog, "[echo_gate] opened speaker reference",
                     {{"native_rate", std::to_string(format.native_rate)},
                      {"native_channels", std::to_string(format.native_channels)},
                      {"block_align", std::to_string(format.block_align)},
                      {"bytes_per_sample", std::to_string(format.container_bytes)},
                      {"sample_format", std::string(wasapi_sample_format_name(format.sample_format))}});
  if (auto started = stream.client->start(); !started) {
    const std::string error = fmt::format("failed to start speaker reference: {}", started.error());
    log_reference_stopped(error);
    (void)inputs.ready.try_send(std::unexpected(error));
    return;
  }
  (void)inputs.ready.try_send(support::ok());
  // The result is judged only after the client is stopped, so a failed loop stops the stream too.
  auto looped = reference_loop(inputs, stream);
  (void)stream.client->stop();
  if (!looped) {
    const std::string error = fmt::format("speaker reference failed: {}", looped.error());
    // Cleared flags let the next start past its early return; it then joins this ended thread,
    // whose handle still sits in the slot.
    clear_flags(*inputs.gate);
    store_status(*inputs.gate, error);
    log_reference_stopped(error);
  }
}

}  // namespace

support::Result<OpenLoopback> open_speaker_reference_stream(platform::LoopbackHost& host, support::Receiver<Signal>&) {
  return open_loopback(host, kSpeakerReferenceMixFormatTexts, "speaker reference open failed: {}");
}

SpeakerReference::SpeakerReference(std::shared_ptr<shell::EchoGateStatus> gate,
                                   std::shared_ptr<platform::LoopbackHost> host, std::shared_ptr<support::Clock> clock,
                                   SpeakerReferenceOpener open)
    : gate_(std::move(gate)), host_(std::move(host)), clock_(std::move(clock)), open_(std::move(open)) {}

// thread_ is the last member and so is destroyed first: its handle stops and joins the thread
// while the other members still exist.
SpeakerReference::~SpeakerReference() = default;

// The message must go out before the join: without it the thread would keep polling and the join
// would not return.
SpeakerReference::Handle::~Handle() {
  // A moved-from handle has no thread left to stop.
  if (!thread.joinable()) return;
  (void)stop.try_send(Signal{});
  (void)thread.join();
}

// Copied under the lock, so the caller's samples do not change as the thread goes on appending.
std::vector<float> SpeakerReference::samples() const {
  auto samples = samples_->lock();
  return std::vector<float>(samples->begin(), samples->end());
}

support::Result<void> start_speaker_reference(SpeakerReference& reference) {
  shell::EchoGateStatus& gate = *reference.gate_;
  if (gate.echo_gate_active.load() && gate.speaker_reference_available.load()) return support::ok();
  // Ends and joins a thread left from before, for instance one whose loop failed. It writes
  // "stopped", so "starting" has to be stored after it.
  stop_speaker_reference(reference);
  gate.echo_gate_active.store(false);
  gate.speaker_reference_available.store(false);
  store_status(gate, "starting");

  // Both channels get the same clock that the deadlines passed to recv_until are computed from.
  auto ready = support::unbounded_channel<CaptureReady>(reference.clock_);
  auto stop = support::unbounded_channel<Signal>(reference.clock_);
  auto inputs = std::make_shared<ReferenceThreadInputs>(
      ReferenceThreadInputs{std::move(stop.receiver), std::move(ready.sender), reference.gate_, reference.samples_,
                            reference.host_, reference.clock_, reference.open_});
  // A thread the system refuses to create panics inside spawn_thread, so no spawn failure text
  // can reach this point.
  SpeakerReference::Handle handle(std::move(stop.sender),
                                  support::spawn_thread(std::string(kSpeakerReferenceThreadName),
                                                        [inputs] { run_speaker_reference(std::move(*inputs)); }));
  // Two layers of failure: the outer one means no answer came in time or the channel closed, the
  // inner one carries the thread's own refusal.
  auto answer = ready.receiver.recv_until(reference.clock_->now() + kSpeakerReferenceReadyTimeout);
  if (!answer) {
    // The handle's drop stops and joins the thread.
    return std::unexpected(
        fmt::format("speaker reference did not become ready: {}", support::to_string(answer.error())));
  }
  // On a refusal the handle is still a local, so returning joins the thread and the slot never
  // holds one that did not report ready.
  TRY(*answer);
  {
    // The previous handle, if any, is stopped and joined as it goes out of scope.
    auto slot = reference.thread_.lock();
    std::optional<SpeakerReference::Handle> previous;
    previous.swap(*slot);
    slot->emplace(std::move(handle));
  }
  // These two flags together make a later start return early, so they are set only once the handle
  // is in the slot.
  gate.echo_gate_active.store(true);
  gate.speaker_reference_available.store(true);
  store_status(gate, "speaker_reference_ready");
  return support::ok();
}

void stop_speaker_reference(SpeakerReference& reference) {
  {
    auto slot = reference.thread_.lock();
    // Declared after the lock, so it is destroyed first: the join happens with the slot still
    // locked. The thread never takes that lock, so it can finish.
    std::optional<SpeakerReference::Handle> handle;
    handle.swap(*slot);
  }
  clear_flags(*reference.gate_);
  {
    // The stopped thread has been joined by now, so no late packet of its can refill the buffer
    // after the clear.
    auto samples = reference.samples_->lock();
    samples->clear();
  }
  store_status(*reference.gate_, "stopped");
}

// As the flags are cleared, a later start does not take a thread left in place for a running
// reference: it stops that one and opens a new stream.
void set_speaker_reference_status(SpeakerReference& reference, std::string text) {
  clear_flags(*reference.gate_);
  store_status(*reference.gate_, std::move(text));
}

}  // namespace hesk::meeting
