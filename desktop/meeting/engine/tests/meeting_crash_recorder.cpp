// For the crash test: records a meeting on the real capture layers of a PulseAudio server, with
// the live transcript running, and reports ten times a second what is on disk, until it is
// killed. It never stops the meeting: whatever it leaves is what a crash leaves.
//
//   meeting-crash-recorder <pulse server address> <app-data folder> <meeting id>
//
// Output lines: "started", then "disk mic=<bytes> system=<bytes> live_lines=<complete lines>".
// The live transcript's engine comes from the environment (TOLVANE_WHISPER_CPP_BIN and the
// model in the app-data models folder) like the program's.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "core/paths/fixed_folder_provider.h"
#include "desktop/meeting/engine/capture/session_start.h"
#include "desktop/meeting/engine/processing/track_conditioning.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "platform/audio/linux/pulse_audio.h"
#include "platform/audio/linux/pulse_loopback.h"
#include "recorder/console.h"
#include "support/events/fake_main_thread.h"
#include "support/events/recording_app_events.h"

namespace {

using namespace hesk;

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Lines ended by a line feed; a line still being written does not count.
std::size_t complete_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

int record(const std::string& server, const std::filesystem::path& app_data, const std::string& meeting_id) {
  auto folders = std::make_shared<core::FixedFolderProvider>();
  folders->local_app_data_folder = app_data;
  folders->profile_folder = app_data;
  (void)meeting::install_meeting_settings(meeting::MeetingSettingsSources{folders, support::Env::process(), nullptr});

  platform::pulse::PulseOptions pulse;
  pulse.server = server;
  auto input = platform::pulse::make_pulse_audio_host(support::Env::process(), pulse);
  if (!input) {
    std::fprintf(stderr, "no input layer: %s\n", input.error().c_str());
    return 2;
  }
  const std::shared_ptr<support::Clock> clock = support::real_clock();
  support::FakeMainThread main_thread;
  support::RecordingAppEvents events;
  meeting::TrackRouterDeps decoders;
  decoders.whisper.clock = clock;
  decoders.whisper.conditioning.condition = [](std::span<float>) {};

  meeting::MeetingSessionServices services;
  services.folders = folders;
  services.clock = clock;
  services.mic = meeting::mic_capture_launcher(meeting::MicCaptureDeps{*input, support::Env::process(),
                                                                       std::make_shared<recorder::RecordingConsole>(),
                                                                       clock, meeting::run_track_writer});
  services.system_audio = meeting::system_audio_capture_launcher(meeting::SystemAudioCaptureDeps{
      platform::pulse::make_pulse_loopback_host(support::Env::process(), pulse), clock, meeting::run_track_writer});
  services.asr.folders = folders;
  services.live =
      std::make_shared<const meeting::LiveWorkerServices>(meeting::LiveWorkerServices{main_thread, events, decoders});

  meeting::MeetingEngineState state;
  const meeting::MeetingEngineStatus status = meeting::start_meeting_session(state, services, meeting_id, std::nullopt);
  if (!status.mic_track_active || !status.system_track_active || !status.live_transcript_running) {
    std::fprintf(stderr, "the meeting did not start whole: %s / %s / %s\n", status.last_error.value_or("").c_str(),
                 status.system_capture_error.value_or("").c_str(), status.live_transcript_error.value_or("").c_str());
    return 3;
  }
  std::printf("started\n");
  std::fflush(stdout);
  const std::filesystem::path dir = meeting::meetings_dir(*folders) / meeting_id;
  for (;;) {
    std::printf("disk mic=%ju system=%ju live_lines=%zu\n", size_of(dir / "mic.wav"), size_of(dir / "system.wav"),
                complete_lines(dir / "live" / "live-transcript.jsonl"));
    std::fflush(stdout);
    clock->sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: meeting-crash-recorder <pulse server> <app-data folder> <meeting id>\n");
    return 64;
  }
  return record(argv[1], argv[2], argv[3]);
}
