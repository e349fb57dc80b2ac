#pragma once
// Meeting mode's hold on the record key, shared by the record-key threads, the chunk time
// ceiling and the meeting commands: each field is its own shared value, so a task can keep the
// ones it needs after the state lookup. The echo gate's status is written by the
// speaker-reference code and read for "meeting-stt-state".

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "support/sync/mutex.h"

namespace hesk::shell {

// Status text "not_started" until the echo gate first reports ("starting",
// "speaker_reference_ready", "stopped" or an error text).
struct EchoGateStatus {
  support::Mutex<std::string> status{"not_started"};
  std::atomic<bool> echo_gate_active{false};
  std::atomic<bool> speaker_reference_available{false};
  std::atomic<bool> local_speech_active{false};
};

struct MeetingModeState {
  // Meeting mode holds the record key.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
  // The record key has muted (is leaving) meeting mode.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  // Raised each time the record key stops meeting mode.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<EchoGateStatus> echo_gate = std::make_shared<EchoGateStatus>();
};

// Meeting mode holds the microphone: active and not stopping. Recording then opens no
// crash-recovery tap.
inline bool meeting_capture_running(const MeetingModeState& state) {
  return state.active->load() && !state.stopping->load();
}

}  // namespace hesk::shell
