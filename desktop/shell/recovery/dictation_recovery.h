#pragma once
// Crash protection of a dictation: while a take records, its audio also goes, as raw 16 kHz
// 16-bit mono PCM, to a tap file in the app-data folder; a take that ends in any handled way
// removes it. A tap left behind by a crash (an orphan) is turned into a WAV at the next start,
// polished by the backend like a new dictation and offered to the user as the latest result.
//
// An orphan is the only copy of what the user said, so its file goes only once its text has
// reached the user or it has been kept as a saved recording the user can retry. Whoever takes
// an orphan first renames it to a claimed name of its own ("orphan-{uuid}.pcm"), so a new take
// never writes over it and two recoveries never both work on it; a claimed file left behind by
// another crash is picked up by the next recovery.
//
// There is one tap for the process. It remembers the session it was opened for, so the clear
// that ends an abandoned older take leaves the newer take's tap alone. The tap holds raw speech:
// its folder is private to the user (0700), its files 0600.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/backend_client/endpoint.h"
#include "desktop/shell/app_handle.h"
#include "recorder/capture.h"
#include "support/base/result.h"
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

// Opens the tap for the take of `session_id`, replacing any tap still open. An orphan in the tap
// file is claimed first, never written over. Problems only log a warning: the take then records
// without crash protection.
void begin_in_progress_recording(const AppHandle& app, std::string session_id);

// Body of the take's drain thread: appends every chunk (mono floats at `rate`) to the tap while
// the tap is open for `session_id`, then hands it to `also` when given; returns when the channel
// disconnects.
void run_dictation_audio_drain(support::Receiver<recorder::Chunk> chunks, std::string session_id, std::uint32_t rate,
                               const std::function<void(std::span<const float>)>& also = {});

// Ends the tap and removes its files. With a session id, only when the tap was opened for that
// session (or none is open): an older take's clear leaves a newer take's tap alone.
void clear_in_progress_recording(const AppHandle& app, std::optional<std::string_view> session_id = std::nullopt);

// Whether a tap of this run is open (a take is recording or still processing).
bool in_progress_active();

// An orphan taken for recovery: its audio as a WAV and the claimed file that still holds it.
struct OrphanTake {
  std::string wav;
  std::filesystem::path file;
};

// Claims and reads every orphan, oldest first: the tap file unless a tap of this run is open,
// and any claimed file an earlier recovery left. One under one second is removed with an info
// line; the others stay on disk until settled with orphan_delivered or keep_orphan_for_retry.
std::vector<OrphanTake> recover_orphan_audio(const AppHandle& app);

// The orphan's text reached the user, or the backend found no words in it: its file goes.
void orphan_delivered(const OrphanTake& orphan);

// The orphan's text did not reach the user (`why` says how): it is written as a saved recording
// under a new audio id and offered as the last failed take, and only then is its file removed.
// When the recording cannot be written, the file stays for the next recovery.
void keep_orphan_for_retry(const AppHandle& app, const OrphanTake& orphan, std::string_view why);

// One polishing run of the backend for the orphan: the polished text when it holds anything but
// white space, else the transcript (either may be blank); the run's error on failure.
support::Result<std::string> recovered_text(const AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                                            const OrphanTake& orphan);
// Makes `text` the latest result, brings the main window forward and emits "dictation-recovered".
void offer_recovered_text(const AppHandle& app, const std::string& text);

// The start-up recovery, blocking: waits kOrphanRecoveryDelay on the app's clock, polishes the
// orphan and offers the text (latest result, main window, "dictation-recovered").
void recover_orphan_dictation(const AppHandle& app, const backend_client::BackendEndpoint& endpoint);
// The same as a task on the app's executor, spawned once the backend has reported ready.
support::JoinHandle<void> spawn_recover_orphan_dictation(const AppHandle& app,
                                                         backend_client::BackendEndpoint endpoint);

// One chunk as the tap stores it: resampled to 16 kHz, each sample limited to [-1, 1], times
// 32767, cut toward zero (not-a-number as 0), little-endian.
std::string capture_chunk_to_pcm16(std::span<const float> samples, std::uint32_t rate);

// The 44-byte header of a 16 kHz 16-bit mono WAV followed by `pcm` unchanged, but for an odd last
// byte (half a sample, torn by a crash), which is left out.
std::string wav_from_pcm16(std::string_view pcm);

// Test hook: no tap open, flag clear, lock not poisoned.
void reset_in_progress_for_tests();

}  // namespace hesk::shell
