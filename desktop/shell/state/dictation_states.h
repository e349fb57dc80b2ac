#pragma once
// The small managed states the dictation paths share besides the state machine itself: the
// recording session ids, the route of the current recording, the last output text, the last
// action (for repair and refine) and the last failed voice run (for retry). Each guards its own
// value; the program registers one of each, empty.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "support/sync/mutex.h"

namespace hesk::shell {

// The dictation session ids: the current one (the take being recorded) and the previous one (the
// take being processed), each under its own lock, and a generation raised when a session begins.
struct RecordingSessionState {
  support::Mutex<std::optional<std::string>> current_id;
  support::Mutex<std::optional<std::string>> previous_id;
  std::atomic<std::uint64_t> generation{0};
};

// Where the current recording goes. The numbers are the routes' stable values.
enum class RecordingRoute : std::uint8_t { normal = 0, meeting = 1, assistant = 2, developer_problem = 3, none = 4 };

struct RecordingRouteState {
  support::Mutex<RecordingRoute> route{RecordingRoute::none};
};

// Takes the route out, leaving none.
RecordingRoute take_recording_route(RecordingRouteState& state);

// The last final output text; registered as a shared handle.
struct LatestResult {
  support::Mutex<std::optional<std::string>> text;
};

struct DictationAction {
  std::uint64_t at_ms = 0;  // Unix milliseconds
  bool repair_result = false;
  std::optional<std::string> audio_id;
  friend bool operator==(const DictationAction&, const DictationAction&) = default;
};

struct TextPolishAction {
  std::uint64_t at_ms = 0;
  std::string selected_text;
  std::string polished_text;
  std::string tone;
  friend bool operator==(const TextPolishAction&, const TextPolishAction&) = default;
};

using LastAction = std::variant<DictationAction, TextPolishAction>;

struct LastActionState {
  support::Mutex<std::optional<LastAction>> action;
};

struct FailedVoiceAction {
  std::string audio_id;
  std::string error;
  std::optional<std::string> error_code;
  std::optional<std::string> target_app;
  std::optional<std::string> client_run_id;
  bool message_polish = false;
  std::uint64_t at_ms = 0;
  friend bool operator==(const FailedVoiceAction&, const FailedVoiceAction&) = default;
};

struct LastFailedVoiceActionState {
  support::Mutex<std::optional<FailedVoiceAction>> action;
};

}  // namespace hesk::shell
