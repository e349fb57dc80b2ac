#pragma once
// Crash protection of a dictation: while a take records, its audio also goes, as raw 16 kHz
// 16-bit mono PCM, to a tap file in the app-data folder; a take that ends in any handled way
// removes it. A tap left behind by a crash (an orphan) is turned into a WAV at the next start,
// polished by the backend like a new dictation and offered to the user as the latest result.
//
// There is one tap for the process. It remembers the session it was opened for, so the clear
// that ends an abandoned older take leaves the newer take's tap alone. The tap holds raw speech:
// its folder is private to the user (0700), its files 0600.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/backend_client/endpoint.h"
#include "desktop/shell/app_handle.h"
#include "recorder/capture.h"
#include "support/runtime/channel.h"
#include "support/runtime/join_handle.h"

namespace hesk::shell {

// An orphan shorter than one second of audio is not worth a polish.
inline constexpr std::size_t kPcmBytesPerSecond = 32000;
inline constexpr std::size_t kWavHeaderBytes = 44;
// Gives the freshly started backend a moment before the first polish.
inline constexpr std::chrono::milliseconds kOrphanRecoveryDelay{1500};

std::filesystem::path recovery_dir(const std::filesystem::path& app_data);
std::filesystem::path in_progress_pcm_path(const std::filesystem::path& app_data);
std::filesystem::path in_progress_json_path(const std::filesystem::path& app_data);
// The app data folder of the program's environment.
std::filesystem::path recovery_app_data(const AppHandle& app);

// Opens the tap for the take of `session_id`, replacing any tap still open. Problems only log a
// warning: the take then records without crash protection.
void begin_in_progress_recording(const AppHandle& app, std::string session_id);

// Body of the take's drain thread: appends every chunk (mono floats at `rate`) to the tap while
// the tap is open for `session_id`; returns when the channel disconnects.
void run_dictation_audio_drain(support::Receiver<recorder::Chunk> chunks, std::string session_id, std::uint32_t rate);

// Ends the tap and removes its files. With a session id, only when the tap was opened for that
// session (or none is open): an older take's clear leaves a newer take's tap alone.
void clear_in_progress_recording(const AppHandle& app, std::optional<std::string_view> session_id = std::nullopt);

// Whether a tap of this run is open (a take is recording or still processing).
bool in_progress_active();

// The orphan as a WAV; none when a tap of this run is open, there is no tap file, or it holds
// under one second. Removes both tap files whenever it has read them.
std::optional<std::string> recover_orphan_audio(const AppHandle& app);

// The start-up recovery, blocking: waits kOrphanRecoveryDelay on the app's clock, polishes the
// orphan and offers the text (latest result, main window, "dictation-recovered").
void recover_orphan_dictation(const AppHandle& app, const backend_client::BackendEndpoint& endpoint);
// The same as a task on the app's executor, spawned once the backend has reported ready.
support::JoinHandle<void> spawn_recover_orphan_dictation(const AppHandle& app,
                                                         backend_client::BackendEndpoint endpoint);

// One chunk as the tap stores it: resampled to 16 kHz, each sample limited to [-1, 1], times
// 32767, cut toward zero (not-a-number as 0), little-endian.
std::string capture_chunk_to_pcm16(std::span<const float> samples, std::uint32_t rate);

// The 44-byte header of a 16 kHz 16-bit mono WAV followed by `pcm` unchanged.
std::string wav_from_pcm16(std::string_view pcm);

// Test hook: no tap open, flag clear, lock not poisoned.
void reset_in_progress_for_tests();

}  // namespace hesk::shell
