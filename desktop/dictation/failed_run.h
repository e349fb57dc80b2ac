#pragma once
// Keeping the recording of a take whose run failed, so that it can be retried without speaking
// again: written into the saved-audio folder under an audio id, as the backend keeps its own.

#include <string_view>

#include "core/paths/folder_provider.h"

namespace hesk::dictation {

// Writes `wav` as "{audio_id}.wav" in the saved-audio folder (created when missing). False, with
// a warning, when the id is no UUID, there is no such folder or the file cannot be written whole.
bool keep_take_audio(const core::FolderProvider& folders, std::string_view audio_id, std::string_view wav);

}  // namespace hesk::dictation
