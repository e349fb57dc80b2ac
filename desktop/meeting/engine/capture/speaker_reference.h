#pragma once
// The echo gate's speaker reference: while meeting mode dictates, a thread reads back what the
// default output plays, as 16 kHz mono, and keeps the newest 2 seconds of it, so what remote
// participants say through the speakers can be told from the user's own speech. Its status and
// flags live in the shell's EchoGateStatus, which the meeting-mode status reports.
//
// Nothing reads the sample buffer yet and no detector sets local_speech_active: the buffer is
// kept for such a detector, and local_speech_active is only ever cleared here.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/capture/loopback_format.h"
#include "desktop/meeting/engine/capture/loopback_stream.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "platform/audio/loopback_capture.h"
#include "support/base/result.h"
#include "support/base/spawn_thread.h"
#include "support/runtime/channel.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::meeting {

inline constexpr std::string_view kSpeakerReferenceThreadName = "echo-system-reference-wasapi";
// The newest 2 seconds at 16 kHz.
inline constexpr std::size_t kSpeakerReferenceMaxSamples = 32000;
inline constexpr support::Duration kSpeakerReferenceReadyTimeout = std::chrono::seconds(3);

// The speaker reference's own wording of the mix-format refusals.
extern const MixFormatTexts kSpeakerReferenceMixFormatTexts;

// 16, 24 and 32 bits; otherwise "unsupported speaker-reference PCM bits_per_sample={}".
support::Result<WasapiSampleFormat> speaker_reference_pcm_format(std::uint16_t bits_per_sample);

using SpeakerReferenceSamples = support::Mutex<std::deque<float>>;

// Opens the reference's stream on the thread, which hands over its stop channel so that an
// opening that never finishes (a test's) can still end once the start has given up on it.
using SpeakerReferenceOpener =
    std::function<support::Result<OpenLoopback>(platform::LoopbackHost& host, support::Receiver<Signal>& stop)>;

// The endpoint's stream in the speaker reference's words, inside "speaker reference open
// failed: {}"; the stop channel is not needed.
support::Result<OpenLoopback> open_speaker_reference_stream(platform::LoopbackHost& host,
                                                            support::Receiver<Signal>& stop);

class SpeakerReference {
 public:
  // Over the shell's status object, so the meeting-mode status sees every change.
  SpeakerReference(std::shared_ptr<shell::EchoGateStatus> gate, std::shared_ptr<platform::LoopbackHost> host,
                   std::shared_ptr<support::Clock> clock = support::real_clock(),
                   SpeakerReferenceOpener open = open_speaker_reference_stream);
  // Stops and joins a running thread.
  ~SpeakerReference();
  SpeakerReference(const SpeakerReference&) = delete;
  SpeakerReference& operator=(const SpeakerReference&) = delete;

  const shell::EchoGateStatus& gate() const { return *gate_; }
  // The reference samples, oldest first.
  std::vector<float> samples() const;

 private:
  friend support::Result<void> start_speaker_reference(SpeakerReference& reference);
  friend void stop_speaker_reference(SpeakerReference& reference);
  friend void set_speaker_reference_status(SpeakerReference& reference, std::string text);

  // The running thread; dropping it sends the stop message and waits for the thread.
  struct Handle {
    support::Sender<Signal> stop;
    support::ThreadHandle thread;
    Handle(support::Sender<Signal> s, support::ThreadHandle t) : stop(std::move(s)), thread(std::move(t)) {}
    Handle(Handle&&) = default;
    Handle& operator=(Handle&&) = default;
    ~Handle();
  };

  std::shared_ptr<shell::EchoGateStatus> gate_;
  std::shared_ptr<platform::LoopbackHost> host_;
  std::shared_ptr<support::Clock> clock_;
  SpeakerReferenceOpener open_;
  std::shared_ptr<SpeakerReferenceSamples> samples_ = std::make_shared<SpeakerReferenceSamples>();
  support::Mutex<std::optional<Handle>> thread_;
};

// Starts the thread unless it already runs (both flags set) and waits up to 3 seconds for it to
// report ready. Fails with "failed to spawn speaker-reference thread: {}", "speaker reference
// did not become ready: {}" or the thread's own opening text; the status then stays
// "starting" for the caller to replace.
support::Result<void> start_speaker_reference(SpeakerReference& reference);

// Stops and joins the thread if any, clears the flags and the samples; status "stopped".
void stop_speaker_reference(SpeakerReference& reference);

// Clears the three flags and stores `text` as the status; a thread is left in place.
void set_speaker_reference_status(SpeakerReference& reference, std::string text);

}  // namespace hesk::meeting
