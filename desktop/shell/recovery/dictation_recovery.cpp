#include "desktop/shell/recovery/dictation_recovery.h"

#include "desktop/shell/logging/log_targets.h"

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
#include "core/paths/device_id.h"
#include "desktop/backend_client/voice_polish.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/recovery/saved_recording.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_menu.h"
#include "recorder/resample.h"
#include "support/base/text.h"
#include "support/http/client.h"
#include "support/log/log.h"
#include "support/sync/mutex.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDrainLogTarget = "hesk_desktop::dictation_audio";

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct OpenTap {
  File file;
  std::string session_id;
};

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
  if (error) return std::nullopt;
  // One write per chunk goes straight to the file: a crash loses at most the chunk in flight.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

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

constexpr std::string_view kClaimedPrefix = "orphan-";

fs::path fresh_claim_path(const fs::path& app_data) {
  return recovery_dir(app_data) / fmt::format("{}{}.pcm", kClaimedPrefix, core::new_uuid_v4());
}

bool is_claimed_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.starts_with(kClaimedPrefix) && path.extension() == ".pcm";
}

// Moves an orphan in the tap file out of the way under a claimed name. False only when a file
// holding a take is there and cannot be moved: the tap must then not be opened over it.
bool claim_tap_file(const fs::path& app_data, std::error_code& error) {
  const fs::path tap_file = in_progress_pcm_path(app_data);
  const fs::file_status status = fs::symlink_status(tap_file, error);
  if (error && status.type() != fs::file_type::not_found) return false;
  error.clear();
  // Only a file can hold a take; whatever else stands there is left to fail the open.
  if (status.type() != fs::file_type::regular) return true;
  fs::rename(tap_file, fresh_claim_path(app_data), error);
  if (error) return false;
  std::error_code ignored;
  fs::remove(in_progress_json_path(app_data), ignored);  // never read; it described the orphan only
  return true;
}

// Claimed files, oldest first, each renamed once more so that this caller alone holds it.
std::vector<fs::path> take_claimed_files(const fs::path& app_data) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator entries(recovery_dir(app_data), error), end; !error && entries != end;
       entries.increment(error)) {
    std::error_code time_error;
    if (!is_claimed_name(entries->path()) || entries->symlink_status(time_error).type() != fs::file_type::regular) {
      continue;
    }
    const auto written = entries->last_write_time(time_error);
    if (!time_error) found.emplace_back(written, entries->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> taken;
  for (const auto& [written, path] : found) {
    const fs::path mine = fresh_claim_path(app_data);
    std::error_code rename_error;
    fs::rename(path, mine, rename_error);  // fails when another recovery took it first
    if (!rename_error) taken.push_back(mine);
  }
  return taken;
}

std::optional<std::string> read_recovery_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::int16_t to_pcm16(float sample) {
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
  // Held throughout: the recovery's claim of an orphan in the tap file cannot come in between.
  auto guard = tap().writer.lock();
  if (guard.poisoned()) return;  // no tap
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) fs::permissions(folder, kPrivateFolder, fs::perm_options::replace, error);
  if (error) {
    support::log::warn(kRecoveryLog, fmt::format("[recovery] cannot create recovery dir: {}", error.message()));
    return;
  }
  // With no tap of this run open, a tap file is a crashed take's audio.
  if (!tap().active.load() && !claim_tap_file(app_data, error)) {
    support::log::warn(kRecoveryLog, fmt::format("[recovery] cannot set aside the unrecovered take in the recovery "
                                                 "file, so this take records without crash protection: {}",
                                                 error.message()));
    return;
  }
  auto file = open_private_file(in_progress_pcm_path(app_data), error);
  if (!file) {
    support::log::warn(kRecoveryLog, fmt::format("[recovery] cannot open recovery file: {}", error.message()));
    return;
  }
  write_tap_metadata(in_progress_json_path(app_data), diag_now_ms(app.clock()));
  *guard = OpenTap{std::move(*file), std::move(session_id)};
  tap().active.store(true);
  support::log::info(kRecoveryLog, "[recovery] dictation capture started");
}

std::string capture_chunk_to_pcm16(std::span<const float> samples, std::uint32_t rate) {
  std::vector<float> resampled;
  std::span<const float> at_16k = samples;
  if (rate != recorder::kCaptureTargetRate) {
    auto converted = recorder::resample_capture_to_16k(samples, rate);
    if (!converted) return {};
    resampled = std::move(*converted);
    at_16k = resampled;
  }
  std::string bytes(at_16k.size() * 2, '\0');
  for (std::size_t i = 0; i < at_16k.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(to_pcm16(at_16k[i]));
    bytes[2 * i] = static_cast<char>(value & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(value >> 8);
  }
  return bytes;
}

void run_dictation_audio_drain(support::Receiver<recorder::Chunk> chunks, std::string session_id, std::uint32_t rate,
                               const std::function<void(std::span<const float>)>& also) {
  std::size_t received = 0;
  while (auto chunk = chunks.recv()) {
    const std::string bytes = capture_chunk_to_pcm16(*chunk, rate);
    if (tap().active.load()) {
      auto guard = tap().writer.lock();
      // Re-checked under the lock: a clear or a newer take's tap may have come in between.
      if (!guard.poisoned() && *guard && (*guard)->session_id == session_id) {
        (void)std::fwrite(bytes.data(), 1, bytes.size(), (*guard)->file.get());
      }
    }
    if (also) also(*chunk);
    ++received;
  }
  support::log::debug(kDrainLogTarget,
                      fmt::format("[dictation_audio] drain finished id={} chunks={}", session_id, received));
}

void clear_in_progress_recording(const AppHandle& app, std::optional<std::string_view> session_id) {
  {
    auto guard = tap().writer.lock();
    if (session_id && !guard.poisoned() && *guard && (*guard)->session_id != *session_id) {
      support::log::debug(kRecoveryLog, fmt::format("[recovery] clear for session {} leaves the tap of session {}",
                                                    *session_id, (*guard)->session_id));
      return;
    }
    tap().active.store(false);
    if (!guard.poisoned()) guard->reset();
  }
  remove_tap_files(recovery_app_data(app));
}

bool in_progress_active() { return tap().active.load(); }

std::string wav_from_pcm16(std::string_view pcm) {
  // A crash can tear the last sample in half; a WAV of 16-bit frames cannot hold half of one.
  pcm.remove_suffix(pcm.size() % 2);
  const auto size = static_cast<std::uint32_t>(pcm.size());
  std::string wav;
  wav.reserve(kWavHeaderBytes + pcm.size());
  wav += "RIFF";
  put_u32(wav, size + 36);
  wav += "WAVEfmt ";
  put_u32(wav, 16);
  put_u16(wav, 1);  // integer PCM
  put_u16(wav, 1);  // one channel
  put_u32(wav, 16000);
  put_u32(wav, static_cast<std::uint32_t>(kPcmBytesPerSecond));
  put_u16(wav, 2);
  put_u16(wav, 16);
  wav += "data";
  put_u32(wav, size);
  wav.append(pcm);
  return wav;
}

std::vector<OrphanTake> recover_orphan_audio(const AppHandle& app) {
  const fs::path app_data = recovery_app_data(app);
  {
    auto guard = tap().writer.lock();
    std::error_code ignored;
    // An open tap belongs to a take of this run; its file is not an orphan.
    if (!guard.poisoned() && !tap().active.load()) (void)claim_tap_file(app_data, ignored);
  }
  std::vector<OrphanTake> orphans;
  for (fs::path& file : take_claimed_files(app_data)) {
    auto pcm = read_recovery_bytes(file);
    if (!pcm) continue;  // stays for a later recovery
    if (pcm->size() < kPcmBytesPerSecond) {
      support::log::info(kRecoveryLog, fmt::format("[recovery] orphan too short ({} bytes) — discarding", pcm->size()));
      std::error_code ignored;
      fs::remove(file, ignored);
      continue;
    }
    support::log::warn(kRecoveryLog, fmt::format("[recovery] orphan dictation found ({} bytes, ~{}s) — re-transcribing",
                                                 pcm->size(), pcm->size() / kPcmBytesPerSecond));
    orphans.push_back(OrphanTake{wav_from_pcm16(*pcm), std::move(file)});
  }
  return orphans;
}

void orphan_delivered(const OrphanTake& orphan) {
  std::error_code ignored;
  fs::remove(orphan.file, ignored);
}

void keep_orphan_for_retry(const AppHandle& app, const OrphanTake& orphan, std::string_view why) {
  const auto env = shell_environment(app);
  const std::string audio_id = core::new_uuid_v4();
  auto path = saved_audio_path(*env->folders, audio_id);
  support::Result<void> kept =
      path ? write_saved_recording(*path, orphan.wav) : support::Result<void>(std::unexpected(path.error()));
  if (!kept) {
    support::log::warn(kRecoveryLog, fmt::format("[recovery] the interrupted take stays in {} ({}): {}",
                                                 orphan.file.string(), why, kept.error()));
    return;
  }
  orphan_delivered(orphan);
  support::log::warn(
      kRecoveryLog, fmt::format("[recovery] interrupted take kept as saved recording audio_id={} ({})", audio_id, why));
  if (auto pipeline = app.try_state<DictationPipeline>()) {
    pipeline->cache_failed_voice_action(
        app, FailedVoiceRun{audio_id, std::string(why), std::nullopt, std::nullopt, std::nullopt, false});
  }
}

// The chosen text of a recovery run, or why there is none to deliver.
support::Result<std::string> recovered_text(const AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                                            const OrphanTake& orphan) {
  const support::http::HttpClient client(shell_environment(app)->http);
  backend_client::PolishInputs inputs;
  inputs.wav = orphan.wav;
  TRY_ASSIGN(auto done,
             backend_client::stream_voice_polish(client, endpoint, inputs, [](backend_client::VoiceStreamEvent) {}));
  return support::trim(done.polished).empty() ? done.transcript : done.polished;
}

void offer_recovered_text(const AppHandle& app, const std::string& text) {
  if (auto latest = app.try_state<LatestResult>()) {
    auto guard = latest->text.lock();
    if (!guard.poisoned()) *guard = text;
  }
  show_main_window(app.shell());
  support::json::Object payload;
  payload.append_unchecked("text", support::json::Value(text));
  (void)app.shell().emit("dictation-recovered", support::json::Value(std::move(payload)));
}

void recover_orphan_dictation(const AppHandle& app, const backend_client::BackendEndpoint& endpoint) {
  const std::vector<OrphanTake> orphans = recover_orphan_audio(app);
  if (orphans.empty()) return;
  app.clock().sleep_for(kOrphanRecoveryDelay);
  for (const OrphanTake& orphan : orphans) {
    push_breadcrumb_str("recovery:attempt");
    auto text = recovered_text(app, endpoint, orphan);
    if (!text) {
      support::log::warn(kRecoveryLog, fmt::format("[recovery] re-transcribe failed: {}", text.error()));
      keep_orphan_for_retry(app, orphan, "re-transcribe failed");
      continue;
    }
    if (support::trim(*text).empty()) {
      support::log::info(kRecoveryLog, "[recovery] orphan produced empty transcript — nothing to recover");
      orphan_delivered(orphan);  // the backend heard it through and found no words
      continue;
    }
    support::log::warn(kRecoveryLog, fmt::format("[recovery] recovered {} chars from a crashed dictation",
                                                 support::count_scalars(*text)));
    push_breadcrumb_str("recovery:recovered");
    offer_recovered_text(app, *text);
    orphan_delivered(orphan);
  }
}

support::JoinHandle<void> spawn_recover_orphan_dictation(const AppHandle& app,
                                                         backend_client::BackendEndpoint endpoint) {
  return app.executor().spawn([app, endpoint = std::move(endpoint)] { recover_orphan_dictation(app, endpoint); });
}

void reset_in_progress_for_tests() {
  tap().active.store(false);
  // The old state stays reachable: a drain of an earlier test may still hold it.
  static std::vector<std::unique_ptr<TapState>> retired;
  retired.emplace_back(tap_slot());
  tap_slot() = new TapState();
}

}  // namespace hesk::shell
