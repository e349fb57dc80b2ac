#pragma once
// The retry shortcut's choice of what to run again: the backend's latest failed run, else the
// failed run cached here, else the last delivered dictation, else the newest saved recording.
// The first step that finds one starts it as the retry command does.

#include "desktop/shell/app_handle.h"

namespace hesk::dictation {

inline constexpr std::string_view kNoAudioToRetryMessage = "Saved audio is no longer available to retry.";
inline constexpr std::string_view kNothingToRetryMessage = "Nothing recent to retry yet.";

// Blocking (the backend lookup); the HUD shortcut runs it as a task of its own.
void retry_latest_failed(const shell::AppHandle& app);

}  // namespace hesk::dictation
