#pragma once
// Running a dictation again from the WAV file it was saved as: where those files live, how an
// audio id becomes a path without reaching outside that folder, and the one start of a retry,
// which refuses while another take records or processes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"
#include "platform/uri/uri_opener.h"
#include "support/base/result.h"

namespace hesk::shell {

inline constexpr std::string_view kInvalidSavedAudioIdText = "invalid saved audio id";
inline constexpr std::string_view kBusyText = "busy — wait for current operation to finish";
inline constexpr std::string_view kStatesMissingText =
    "saved-audio retry not started: the dictation state is not registered";

// True for the four textual forms of a UUID, hex digits in either case: 32 digits; 8-4-4-4-12
// with hyphens; that form in braces; and that form after "urn:uuid:".
bool is_uuid_text(std::string_view text);

// The local data folder, else the home folder's ".local/share", joined with "Glossmere" and
// "audio"; none without either. Never a shared folder such as /tmp: whatever lies there could be
// typed into the focused field by a retry. Only computed: nothing is created or checked.
std::optional<std::filesystem::path> audio_tmp_dir(const core::FolderProvider& folders);

inline constexpr std::string_view kNoSavedAudioFolderText = "no folder for saved audio";

// "{id}.wav" in audio_tmp_dir, the id exactly as given (braces and all). Only an id that parses as
// a UUID is accepted, so no separator or ".." can reach the path; else kInvalidSavedAudioIdText.
// kNoSavedAudioFolderText when there is no such folder.
support::Result<std::filesystem::path> saved_audio_path(const core::FolderProvider& folders, std::string_view id);

// Reads the saved WAV whole ("saved audio not found: {}" with the file error), then, under one
// hold of the SharedApp lock ("lock failed" when poisoned), refuses unless the phase is idle
// (kBusyText) and moves it to processing. The retry run itself starts as a task on the executor,
// through the dictation pipeline, which returns the phase to idle when it ends. `source` names
// the caller in the log only.
support::Result<void> start_saved_audio_retry(std::string_view id, std::shared_ptr<SharedApp> shared,
                                              std::shared_ptr<backend_client::BackendState> backend,
                                              const AppHandle& app, std::optional<bool> message_polish,
                                              std::string_view source, const core::FolderProvider& folders);

// start_saved_audio_retry with the application's registered SharedApp and BackendState and its
// folders; kStatesMissingText when either state is missing (a start-up fault).
support::Result<void> retry_last_saved_audio(const AppHandle& app, std::string_view id,
                                             std::optional<bool> message_polish, std::string_view source);

// A retry of a named recording: when it is the last failed run, that run's message-polish choice
// goes with it; any other id (or an unreadable record) runs with no choice. Source "explicit".
support::Result<void> retry_audio_by_id(std::string_view id, std::shared_ptr<SharedApp> shared,
                                        std::shared_ptr<backend_client::BackendState> backend, const AppHandle& app,
                                        const core::FolderProvider& folders);

// Shows the saved recording `id` in its folder. Errors: the id's, "saved audio file no longer
// exists", the opener's.
support::Result<void> reveal_saved_audio(platform::UriOpener& opener, const core::FolderProvider& folders,
                                         std::string_view id);

}  // namespace hesk::shell
