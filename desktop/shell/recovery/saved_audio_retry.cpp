/*
 * Turns an audio id into a file path, then either feeds that WAV to the dictation pipeline again
 * or shows it in its folder. Both uses build the path with saved_audio_path, so the id is checked
 * before the disk is touched. A retry reads the file, claims the shared phase by moving it from
 * idle to processing, and then queues a task. After that claim, a path that does not reach the
 * pipeline has to release the phase itself: a refused task does so on the spot, a missing pipeline
 * in run_or_return_to_idle.
 */
#include "desktop/shell/recovery/saved_audio_retry.h"

#include "desktop/shell/logging/log_targets.h"

#include <cstdint>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/xdg/external_open.h"
#include "support/base/utf8.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

// Compared as written, so an upper-case prefix is refused, although the hex digits after it may be
// in either case.
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Compares ranges directly, so the locale plays no part, and a negative char, as a byte of a
// multi-byte character can be, is simply not a digit.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An empty text passes too; is_uuid_text calls this only after fixing the length at 32.
bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 hex digits with hyphens between the groups.
bool is_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each hyphen follows its group: 8, then 8+1+4 = 13, 13+1+4 = 18 and 18+1+4 = 23, which leaves
    // the 12 digits at 24 to 35.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// Keeps "no override" apart from an explicit false in the log line.
std::string polish_label(std::optional<bool> choice) {
  if (!choice) return "absent";
  return *choice ? "true" : "false";
}

// The whole file, or the system's reason it could not be read.
support::Result<std::vector<std::uint8_t>> read_saved_wav(const std::filesystem::path& path) {
  // The size query gives the system's own wording for a missing file or a folder in its place.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(error.message());
  std::ifstream in(path, std::ios::binary);
  // Sized from the query above. If the file shrinks in between, the read comes up short and is
  // refused below; bytes appended after the query are not read.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (in) in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // An empty file passes: its size is 0 and the count of bytes read is 0, so the caller gets an
  // empty buffer and not an error.
  if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) {
    return std::unexpected(std::string("the file could not be read whole"));
  }
  return bytes;
}

// Without a pipeline nothing would ever end the processing phase set for the retry.
void run_or_return_to_idle(const AppHandle& app, std::string audio_id, std::vector<std::uint8_t> wav,
                           std::shared_ptr<SharedApp> shared, std::shared_ptr<backend_client::BackendState> backend,
                           std::optional<bool> message_polish, std::string source) {
  // Looked up when the task runs, not when the retry is asked for, so the idle fallback below
  // covers whatever is registered at that moment.
  if (auto pipeline = app.try_state<DictationPipeline>()) {
    pipeline->run_saved_audio_retry(app, std::move(audio_id), std::move(wav), std::move(shared), std::move(backend),
                                    message_polish, std::move(source));
    return;
  }
  support::log::warn(kDesktopLog, "[retry] no dictation pipeline registered; saved-audio retry abandoned");
  std::optional<AppSnapshot> idle;
  {
    auto guard = shared->record.lock();
    idle = abandon_processing_snapshot(*guard, *shell_environment(app)->folders);
  }
  // Sent after the block above has released the record lock, so nothing reached from here can wait
  // on a lock this thread still holds.
  if (idle) emit_app_state(app, *idle);
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  // The length selects the one form that could match, which also keeps both substr calls in range:
  // 38 is 36 plus two braces, 45 is 36 plus the 9 characters of the prefix.
  switch (text.size()) {
    case 32: return all_hex(text);
    case 36: return is_hyphenated(text);
    case 38: return text.front() == '{' && text.back() == '}' && is_hyphenated(text.substr(1, 36));
    case 45: return text.starts_with(kUrnPrefix) && is_hyphenated(text.substr(kUrnPrefix.size()));
    default: return false;
  }
}

std::optional<std::filesystem::path> audio_tmp_dir(const core::FolderProvider& folders) {
  std::filesystem::path base;
  if (auto local = folders.local_app_data()) {
    base = *local;
  } else if (auto home = folders.profile()) {
    base = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "Glossmere" / "audio";
}

support::Result<std::filesystem::path> saved_audio_path(const core::FolderProvider& folders, std::string_view id) {
  // This must come before the join: with an absolute path on its right, the path operator /
  // discards the folder on its left.
  if (!is_uuid_text(id)) return std::unexpected(std::string(kInvalidSavedAudioIdText));
  auto folder = audio_tmp_dir(folders);
  if (!folder) return std::unexpected(std::string(kNoSavedAudioFolderText));
  return *folder / (std::string(id) + ".wav");
}

support::Result<void> start_saved_audio_retry(std::string_view id, std::shared_ptr<SharedApp> shared,
                                              std::shared_ptr<backend_client::BackendState> backend,
                                              const AppHandle& app, std::optional<bool> message_polish,
                                              std::string_view source, const core::FolderProvider& folders) {
  TRY_ASSIGN(std::filesystem::path path, saved_audio_path(folders, id));
  // Read before the phase is claimed, so a missing file leaves nothing to undo, and outside the
  // lock, so a slow disk does not hold up others who need the record.
  auto wav = read_saved_wav(path);
  if (!wav) return std::unexpected(fmt::format("saved audio not found: {}", wav.error()));
  support::log::info(kDesktopLog, fmt::format("[retry] starting saved-audio retry source={} audio_id={} wav_bytes={} "
                                              "message_polish_override={} path={}",
                                              source, id, wav->size(), polish_label(message_polish), path.string()));
  {
    // The busy check and the move to processing under one hold: two retries cannot both pass.
    auto guard = shared->record.lock();
    if (guard.poisoned()) return std::unexpected(std::string("lock failed"));
    if (guard->phase != AppPhase::idle) return std::unexpected(std::string(kBusyText));
    guard->phase = AppPhase::processing;
  }
  AppHandle task_app = app;
  // The task owns its data: id and source are views that may be gone when it runs, so both become
  // strings. shared is copied and not moved, because the branch for a refused task still uses it.
  const bool started =
      app.executor().execute([task_app, audio_id = std::string(id), audio = std::move(*wav), shared,
                              backend = std::move(backend), message_polish, label = std::string(source)]() mutable {
        run_or_return_to_idle(task_app, std::move(audio_id), std::move(audio), std::move(shared), std::move(backend),
                              message_polish, std::move(label));
      });
  if (!started) {
    // Only during shutdown; the phase must not stay processing with no run to end it.
    shared->record.lock()->phase = AppPhase::idle;
    return std::unexpected(std::string("saved-audio retry not started: the program is shutting down"));
  }
  return {};
}

support::Result<void> retry_last_saved_audio(const AppHandle& app, std::string_view id,
                                             std::optional<bool> message_polish, std::string_view source) {
  auto shared = app.try_state<SharedApp>();
  auto backend = app.try_state<backend_client::BackendState>();
  if (!shared || !backend) return std::unexpected(std::string(kStatesMissingText));
  return start_saved_audio_retry(id, std::move(shared), std::move(backend), app, message_polish, source,
                                 *shell_environment(app)->folders);
}

support::Result<void> retry_audio_by_id(std::string_view id, std::shared_ptr<SharedApp> shared,
                                        std::shared_ptr<backend_client::BackendState> backend, const AppHandle& app,
                                        const core::FolderProvider& folders) {
  std::optional<bool> message_polish;
  if (auto failed = app.try_state<LastFailedVoiceActionState>()) {
    auto guard = failed->action.lock();
    // The poison test comes first, so the record is read only through a sound guard. Without the
    // id comparison, one run's choice would be applied to a different recording.
    if (!guard.poisoned() && *guard && (*guard)->audio_id == id) message_polish = (*guard)->message_polish;
  }
  return start_saved_audio_retry(id, std::move(shared), std::move(backend), app, message_polish, "explicit", folders);
}

support::Result<void> reveal_saved_audio(platform::UriOpener& opener, const core::FolderProvider& folders,
                                         std::string_view id) {
  TRY_ASSIGN(std::filesystem::path path, saved_audio_path(folders, id));
  std::error_code error;
  // With the error code passed in, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!std::filesystem::exists(path, error)) return std::unexpected(std::string("saved audio file no longer exists"));
  const std::string shown = support::from_utf8_lossy(path.native());
  support::log::info(kDesktopLog, fmt::format("[retry] revealing saved audio audio_id={} path={}", id, shown));
  return open_containing_folder(opener, path.parent_path(), shown);
}

}  // namespace hesk::shell
