#pragma once
// The task that turns one stopped take into a result: the speech-energy gate, speech-to-text,
// the polish hand-off and the ending of the take's route.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/backend_states.h"
#include "desktop/dictation/dictation_services.h"
#include "desktop/dictation/dictation_wav.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::dictation {

inline constexpr std::string_view kNoSpeechText = "No speech detected — try speaking again.";
inline constexpr std::string_view kDefaultDictationLanguage = "hi";
// The next meeting chunk starts this long after the previous one settled.
inline constexpr auto kMeetingRearmDelay = std::chrono::milliseconds(100);

struct FinishInputs {
  std::string session_label;
  // The session generation read at the stop; absent only without a session state.
  std::optional<std::uint64_t> generation;
  std::string wav;
  // The cloud recogniser's audio of `wav`, conditioned while the take recorded.
  std::optional<std::vector<float>> conditioned;
  // The speech energy of `wav`, measured while the take recorded; none: measured here.
  std::optional<SpeechEnergy> energy;
  std::optional<std::string> run_id;
  std::optional<std::uint32_t> target_pid;
  std::shared_ptr<shell::SharedApp> shared;
  std::shared_ptr<backend_client::BackendState> backend;
  std::uint64_t meeting_epoch = 0;
  bool meeting = false;
  bool developer_problem = false;
  bool kelo = false;
};

// The task body; runs on the executor and blocks while speech-to-text and the backend answer.
void run_finish_pipeline(std::shared_ptr<const DictationServices> services, shell::AppHandle app, FinishInputs inputs);

}  // namespace hesk::dictation
