#pragma once
// The three commands on one history entry's recording: its audio for the player, its audio saved
// as a file in the Downloads folder, and the entry's deletion. Each blocks for its request.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app_handle.h"
#include "support/base/result.h"

namespace hesk::account {

// The audio exactly as the backend serves it, one number per byte; empty when the entry has
// none. Errors: "lock failed", "backend not started", "audio fetch failed: {}", "audio fetch
// error: {status}", "audio read failed: {}".
support::Result<std::vector<std::uint8_t>> get_recording_audio_bytes(const shell::AppHandle& app, std::string_view id);

// Saves the audio under `filename` (made safe, ".wav" added) in the Downloads folder and answers
// the file's path. The free name is chosen before the fetch; if another file took it meanwhile,
// the next free name is used, so no existing file is ever replaced. Errors: "Downloads folder
// not found", those of get_recording_audio_bytes, "couldn't create download folder: {}",
// "couldn't save audio: {}"; no file is left behind by any of them.
support::Result<std::string> download_recording_audio(const shell::AppHandle& app, std::string_view id,
                                                      std::string_view filename);

// DELETE of the entry. Errors: "lock failed", "backend not started", "delete recording failed:
// {}", "delete error: {status}".
support::Result<void> delete_recording(const shell::AppHandle& app, std::string_view id);

// Writes `bytes` as a new file at `target`, never over an existing one: the bytes go to a hidden
// sibling first, which is then linked in under the target name. When that name was taken in the
// meantime, the next free variant of `name` (free_download_path) in the same folder is used.
// Answers the path written. A failure leaves neither the sibling nor a partial file; the error is
// the system's text.
support::Result<std::filesystem::path> write_new_download(const std::filesystem::path& target, const std::string& name,
                                                          std::string_view bytes);

}  // namespace hesk::account
