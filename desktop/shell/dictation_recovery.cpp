/*
 * Keeps a copy of the dictation being recorded on disk, so that audio cut off by a crash can be
 * transcribed by the next run. begin_in_progress_recording opens the tap,
 * run_dictation_audio_drain appends each chunk as 16 kHz 16-bit mono PCM, and
 * clear_in_progress_recording closes the tap and deletes the files. A PCM file found while no tap
 * is active is an orphan: it is read, deleted, wrapped as WAV, sent to the backend, and its text
 * is stored and announced. The take's threads share one TapState, in which the session id decides
 * who may write or clear.
 */
#include "desktop/shell/dictation_recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/paths/app_paths.h"
#include "desktop/backend_client/voice_polish.h"
#include "desktop/shell/breadcrumbs.h"
#include "desktop/shell/dictation_states.h"
#include "desktop/shell/shell_environment.h"
#include "desktop/shell/tray_menu.h"
#include "recorder/resample.h"
#include "support/base/text.h"
#include "support/http/client.h"
#include "support/log/log.h"
#include "support/sync/mutex.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "hesk_desktop::recovery";
constexpr std::string_view kDrainLogTarget = "hesk_desktop::dictation_audio";

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Destroying or replacing this closes the file. The session id names the one take whose drain may
// write to it.
struct OpenTap {
  File file;
  std::string session_id;
};

// The flag is a cheap first check that spares the drain a lock; the writer under the mutex has the
// final say. Begin and clear change both while holding the lock.
struct TapState {
  std::atomic<bool> active{false};
  support::Mutex<std::optional<OpenTap>> writer;
};

// Never destroyed: a drain thread may still write while the process ends. The test hook puts a
// fresh one in place (a poisoned lock cannot be healed) and keeps the old one.
TapState*& tap_slot() {
  static TapState* state = new TapState();
  return state;
}
TapState& tap() { return *tap_slot(); }

// Owner only: 0700 for the folder, which needs the execute bit to be entered, and 0600 for the
// files.
constexpr auto kPrivateFolder = fs::perms::owner_all;
constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

// Created (or truncated) and made private before any audio is written to it.
std::optional<File> open_private_file(const fs::path& path, std::error_code& error) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  fs::permissions(path, kPrivateFile, fs::perm_options::replace, error);
  // Without private permissions the file is not used; leaving here closes it while it is still
  // empty.
  if (error) return std::nullopt;
  // One write per chunk goes straight to the file: a crash loses at most the chunk in flight.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

// Best effort, as recovery works from the PCM file alone. The doubled braces are fmt's escapes,
// giving text like {"rate":16000,"started_at":5}.
void write_tap_metadata(const fs::path& path, std::uint64_t started_at) {
  std::error_code error;
  auto file = open_private_file(path, error);
  if (!file) return;
  const std::string text = fmt::format(R"({{"rate":16000,"started_at":{}}})", started_at);
  (void)std::fwrite(text.data(), 1, text.size(), file->get());
}

void remove_tap_files(const fs::path& app_data) {
  std::error_code ignored;
  fs::remove(in_progress_pcm_path(app_data), ignored);
  fs::remove(in_progress_json_path(app_data), ignored);
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // Copying an empty file sets the fail bit on the output stream, not on the input, so an empty
  // file gives an empty string and not none.
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// Lowest byte first, as WAV wants: 16000 is 0x3E80 and becomes 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::int16_t to_pcm16(float sample) {
  // Clamp lets NaN through, and casting NaN to an integer is undefined, so it becomes silence
  // here. Otherwise 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16383.
  if (std::isnan(sample)) return 0;
  const float limited = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(limited, -32768.0f, 32767.0f));  // the cast cuts toward zero
}

}  // namespace

fs::path recovery_dir(const fs::path& app_data) { return app_data / "recovery"; }
fs::path in_progress_pcm_path(const fs::path& app_data) { return recovery_dir(app_data) / "in_progress.pcm"; }
fs::path in_progress_json_path(const fs::path& app_data) { return recovery_dir(app_data) / "in_progress.json"; }

fs::path recovery_app_data(const AppHandle& app) {
  auto environment = shell_environment(app);
  return core::app_data_dir(*environment->folders);
}

void begin_in_progress_recording(const AppHandle& app, std::string session_id) {
  const fs::path app_data = recovery_app_data(app);
  const fs::path folder = recovery_dir(app_data);
  std::error_code error;
  fs::create_directories(folder, error);
  // Applied to a folder that already existed too, since create_directories leaves its permissions
  // as they were.
  if (!error) fs::permissions(folder, kPrivateFolder, fs::perm_options::replace, error);
  if (error) {
    support::log::warn(kLogTarget, fmt::format("[recovery] cannot create recovery dir: {}", error.message()));
    return;
  }
  auto file = open_private_file(in_progress_pcm_path(app_data), error);
  if (!file) {
    support::log::warn(kLogTarget, fmt::format("[recovery] cannot open recovery file: {}", error.message()));
    return;
  }
  write_tap_metadata(in_progress_json_path(app_data), diag_now_ms(app.clock()));

  // Taken only once the files are ready, so the drain never waits on the folder work. Storing the
  // new tap closes any earlier one, whose drain then fails the session check and writes nothing
  // more.
  auto guard = tap().writer.lock();
  if (guard.poisoned()) return;  // the new file closes here; no tap
  *guard = OpenTap{std::move(*file), std::move(session_id)};
  // Set after the writer is in place and still under the lock, so a drain that sees the flag finds
  // this tap once it gets the lock.
  tap().active.store(true);
  support::log::info(kLogTarget, "[recovery] dictation capture started");
}

std::string capture_chunk_to_pcm16(std::span<const float> samples, std::uint32_t rate) {
  // Declared outside the branch because the span below may point into it until the bytes are
  // written. Audio already at the target rate is read in place without a copy.
  std::vector<float> resampled;
  std::span<const float> at_16k = samples;
  if (rate != recorder::kCaptureTargetRate) {
    auto converted = recorder::resample_capture_to_16k(samples, rate);
    // A chunk that cannot be resampled gives no bytes, so the drain writes nothing for it and
    // carries on with the next.
    if (!converted) return {};
    resampled = std::move(*converted);
    at_16k = resampled;
  }
  std::string bytes(at_16k.size() * 2, '\0');
  for (std::size_t i = 0; i < at_16k.size(); ++i) {
    // Made unsigned before it is split, so the shift works on plain bits: -2 becomes 0xFFFE and is
    // stored as FE FF.
    const auto value = static_cast<std::uint16_t>(to_pcm16(at_16k[i]));
    bytes[2 * i] = static_cast<char>(value & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(value >> 8);
  }
  return bytes;
}

void run_dictation_audio_drain(support::Receiver<recorder::Chunk> chunks, std::string session_id, std::uint32_t rate) {
  std::size_t received = 0;
  // Runs until the channel yields no more chunks. Chunks are taken and counted even when no tap is
  // active, so the queue keeps emptying.
  while (auto chunk = chunks.recv()) {
    // Converted before the lock is taken, so a begin or a clear does not wait for the resampling.
    const std::string bytes = capture_chunk_to_pcm16(*chunk, rate);
    if (tap().active.load()) {
      auto guard = tap().writer.lock();
      // Re-checked under the lock: a clear or a newer take's tap may have come in between.
      if (!guard.poisoned() && *guard && (*guard)->session_id == session_id) {
        (void)std::fwrite(bytes.data(), 1, bytes.size(), (*guard)->file.get());
      }
    }
    ++received;
  }
  support::log::debug(kDrainLogTarget,
                      fmt::format("[dictation_audio] drain finished id={} chunks={}", session_id, received));
}

void clear_in_progress_recording(const AppHandle& app, std::optional<std::string_view> session_id) {
  {
    auto guard = tap().writer.lock();
    // A late clear from an older take must not close the newer take's tap or delete its files, so
    // it leaves before both. Without a session id the clear applies to whichever tap is open.
    if (session_id && !guard.poisoned() && *guard && (*guard)->session_id != *session_id) {
      support::log::debug(kLogTarget, fmt::format("[recovery] clear for session {} leaves the tap of session {}",
                                                  *session_id, (*guard)->session_id));
      return;
    }
    // Dropped even when the lock is poisoned, so drains stop trying to write. The reset closes the
    // file before it is deleted below.
    tap().active.store(false);
    if (!guard.poisoned()) guard->reset();
  }
  remove_tap_files(recovery_app_data(app));
}

bool in_progress_active() { return tap().active.load(); }

std::string wav_from_pcm16(std::string_view pcm) {
  const auto size = static_cast<std::uint32_t>(pcm.size());
  std::string wav;
  wav.reserve(kWavHeaderBytes + pcm.size());
  wav += "RIFF";
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the format chunk and
  // 8 of the data chunk's header make 36. For 32000 bytes of audio it is 32036.
  put_u32(wav, size + 36);
  wav += "WAVEfmt ";
  // Length of the format fields that follow, up to and including the bits per sample.
  put_u32(wav, 16);
  put_u16(wav, 1);  // integer PCM
  put_u16(wav, 1);  // one channel
  put_u32(wav, 16000);
  put_u32(wav, static_cast<std::uint32_t>(kPcmBytesPerSecond));
  // Bytes per sample frame: one channel of 16 bits. The byte rate above is the sample rate times
  // this, 16000 * 2 = 32000.
  put_u16(wav, 2);
  put_u16(wav, 16);
  wav += "data";
  put_u32(wav, size);
  wav.append(pcm);
  return wav;
}

// The check for an active tap comes first because this function deletes the files it reads, which
// would destroy a take still being recorded.
std::optional<std::string> recover_orphan_audio(const AppHandle& app) {
  if (in_progress_active()) return std::nullopt;  // the tap belongs to a take of this run
  const fs::path app_data = recovery_app_data(app);
  auto pcm = read_whole_file(in_progress_pcm_path(app_data));
  if (!pcm) return std::nullopt;
  // Deleted before anything is sent, so each orphan gets a single attempt; audio that makes the
  // attempt fail or crash is not met again at the next start.
  remove_tap_files(app_data);
  if (pcm->size() < kPcmBytesPerSecond) {
    support::log::info(kLogTarget, fmt::format("[recovery] orphan too short ({} bytes) — discarding", pcm->size()));
    return std::nullopt;
  }
  support::log::warn(kLogTarget, fmt::format("[recovery] orphan dictation found ({} bytes, ~{}s) — re-transcribing",
                                             pcm->size(), pcm->size() / kPcmBytesPerSecond));
  return wav_from_pcm16(*pcm);
}

void recover_orphan_dictation(const AppHandle& app, const backend_client::BackendEndpoint& endpoint) {
  // Read into memory before the delay, because a dictation begun during the wait reuses and
  // truncates the same file.
  auto wav = recover_orphan_audio(app);
  if (!wav) return;
  app.clock().sleep_for(kOrphanRecoveryDelay);
  push_breadcrumb_str("recovery:attempt");

  const support::http::HttpClient client(shell_environment(app)->http);
  backend_client::PolishInputs inputs;
  inputs.wav = std::move(*wav);
  // The streamed events are dropped; only the final result matters here.
  auto result = backend_client::stream_voice_polish(client, endpoint, inputs, [](backend_client::VoiceStreamEvent) {});
  if (!result) {
    support::log::warn(kLogTarget, fmt::format("[recovery] re-transcribe failed: {}", result.error()));
    return;
  }
  // Polished text that is empty or just white space gives way to the raw transcript. If that is
  // blank too, the run ends below without touching the latest result.
  const std::string& text = support::trim(result->polished).empty() ? result->transcript : result->polished;
  if (support::trim(text).empty()) {
    support::log::info(kLogTarget, "[recovery] orphan produced empty transcript — nothing to recover");
    return;
  }
  support::log::warn(
      kLogTarget, fmt::format("[recovery] recovered {} chars from a crashed dictation", support::count_scalars(text)));
  push_breadcrumb_str("recovery:recovered");
  // Stored before the window is shown and the event sent, so a listener that then looks up the
  // latest result finds this text. The lock is released before either happens.
  if (auto latest = app.try_state<LatestResult>()) {
    auto guard = latest->text.lock();
    if (!guard.poisoned()) *guard = text;
  }
  show_main_window(app.shell());
  support::json::Object payload;
  payload.append_unchecked("text", support::json::Value(text));
  (void)app.shell().emit("dictation-recovered", support::json::Value(std::move(payload)));
}

support::JoinHandle<void> spawn_recover_orphan_dictation(const AppHandle& app,
                                                         backend_client::BackendEndpoint endpoint) {
  // Both captures are copies owned by the task, since it sleeps and streams long after the caller
  // has returned.
  return app.executor().spawn([app, endpoint = std::move(endpoint)] { recover_orphan_dictation(app, endpoint); });
}

void reset_in_progress_for_tests() {
  tap().active.store(false);
  // The old state stays reachable: a drain of an earlier test may still hold it.
  static std::vector<std::unique_ptr<TapState>> retired;
  // Takes ownership of the old state before the slot is pointed at a new one; the other way round
  // the old pointer would be lost.
  retired.emplace_back(tap_slot());
  tap_slot() = new TapState();
}

}  // namespace hesk::shell
