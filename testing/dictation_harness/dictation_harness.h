#pragma once
// One program's worth of fakes around the dictation pipeline, on a manual clock: the recording
// shell, the managed states, a 48 kHz stereo microphone, the accessibility service with one
// focused field, the real paster over fake input and clipboard, a process table, the fake
// backend service as a child on a free loopback port, and speech-to-text either scripted or
// through the real cloud client against FakeCloudAsr. The pipeline is registered as the
// shell's DictationPipeline, so press() and release() go in as the record key's callbacks do.
//
//   DictationHarness h;
//   h.press(); h.play_tone(2s); h.release(); h.settle();
//   EXPECT_EQ(h.typed_text(), "...");

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/dictation/dictation_pipeline.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"
#include "paster/paster.h"
#include "paster/uia_worker.h"
#include "platform/accessibility/fake/fake_accessibility.h"
#include "platform/audio/fake/fake_audio.h"
#include "platform/clipboard/fake/fake_clipboard.h"
#include "platform/input/fake/fake_input_injector.h"
#include "platform/shell/fake/recording_shell.h"
#include "recorder/console.h"
#include "support/process/fake/fake_processes.h"
#include "support/time/manual_clock.h"
#include "testing/dictation_harness/recording_seams.h"
#include "testing/fake_cloud_asr/fake_cloud_asr.h"

namespace hesk::dictation::testing {

inline constexpr std::string_view kBackendSecret = "dictation-secret";
inline constexpr std::string_view kCloudKey = "cloud-key";
// The foreground application the field belongs to.
inline constexpr std::uint32_t kTargetPid = 4242;
inline constexpr std::string_view kTargetExe = "/usr/bin/notes";
inline constexpr std::uint32_t kMicRate = 48000;

class DictationHarness;

// A polished text with a two-byte letter, a four-byte emoji and a three-byte sign, for checks that
// the text reaches the field whole.
inline const std::string kPolished = "H\xC3\xA9llo \xF0\x9F\x91\x8B \xE2\x82\xAC!";

struct HarnessOptions {
  // Speech-to-text through the cloud client against FakeCloudAsr; else a scripted transcript.
  bool cloud_speech = false;
  bool start_backend = true;
  // The release tail (TOLVANE_DICTATION_RELEASE_TAIL_MS); none: the variable unset.
  std::optional<std::string> release_tail = "0";
  bool long_dictation = true;
  // The assistant's thread as the pipeline reads it; none: the harness's FixedAssistantThread.
  std::shared_ptr<AssistantThread> assistant_thread = nullptr;
  // The pipeline's edit learning, made over the harness's fakes; none: the recording one (edits).
  std::function<std::shared_ptr<EditLearning>(DictationHarness&)> edit_learning = nullptr;
};

class DictationHarness {
 public:
  explicit DictationHarness(HarnessOptions options = {});
  ~DictationHarness();
  DictationHarness(const DictationHarness&) = delete;
  DictationHarness& operator=(const DictationHarness&) = delete;

  // The record key's press and release, as the shell's callbacks make them.
  void press();
  void release();
  // Plays `length` of a sine at the microphone, 48 kHz stereo, in 10 ms blocks; each block's
  // callback runs on this thread.
  void play_tone(std::chrono::milliseconds length, float amplitude = 0.3f, float hz = 440.0f);
  void play_silence(std::chrono::milliseconds length);
  // One ordinary take: press, a second on the clock, `tone` of sine at the microphone, release.
  void dictate(std::chrono::milliseconds tone = std::chrono::milliseconds(1000));
  // Waits until every finish task spawned so far has ended.
  void settle();
  // Waits, at most `bound` of real time, until `count` events of that name have been emitted:
  // they come from the level meter's own thread. A bound on a real event, never a pause.
  bool wait_for_events(std::string_view name, std::size_t count,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // Waits, at most `bound` of real time, until the fake backend has received a request on `path`.
  bool wait_for_request(std::string_view path, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  std::vector<platform::fake::EmittedEvent> events() const;
  std::vector<platform::fake::EmittedEvent> events_named(std::string_view name) const;
  // The text the paster typed, from the key-down units the fake input got.
  std::string typed_text() const;
  shell::AppPhase phase() const;
  std::optional<std::string> latest_result() const;
  // Whether the crash copy of a take is still on disk.
  bool recovery_files_exist() const;
  std::filesystem::path app_data() const { return folder.path() / "data"; }
  std::filesystem::path saved_audio_dir() const { return app_data() / "Glossmere" / "audio"; }

  HarnessOptions options;
  core::testing::TempFolder folder;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<platform::fake::RecordingShell> shell;
  std::shared_ptr<support::ManagedState> states = std::make_shared<support::ManagedState>();
  std::shared_ptr<shell::SharedApp> shared = std::make_shared<shell::SharedApp>();
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();

  std::shared_ptr<platform::fake::FakeAudioHost> audio = std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeInputDevice> mic;
  std::shared_ptr<platform::FakeAccessibility> accessibility;
  std::shared_ptr<platform::FakeElement> field;
  std::shared_ptr<paster::UiaWorker> uia;
  std::shared_ptr<platform::FakeInputInjector> input;
  std::shared_ptr<platform::FakeClipboard> clipboard;
  std::shared_ptr<paster::Paster> paster;
  std::shared_ptr<support::process::FakeProcesses> processes = std::make_shared<support::process::FakeProcesses>();
  std::shared_ptr<recorder::RecordingConsole> console = std::make_shared<recorder::RecordingConsole>();

  std::unique_ptr<test_cloud_asr::FakeCloudAsr> cloud;
  std::shared_ptr<ScriptedSpeechToText> scripted_speech;
  std::shared_ptr<RecordingEditLearning> edits = std::make_shared<RecordingEditLearning>();
  std::shared_ptr<FixedAssistantThread> assistant = std::make_shared<FixedAssistantThread>();
  std::shared_ptr<FakeLongDictation> long_dictation = std::make_shared<FakeLongDictation>();
  std::unique_ptr<backend_client::testing::FakeBackendProgram> fake_backend;

  std::optional<shell::AppHandle> app;
  std::shared_ptr<Dictation> pipeline;

 private:
  double phase_ = 0;
};

// The requests the fake backend received on `path` (as sent), in order.
std::vector<backend_client::testing::FakeRequest> requests_to(backend_client::testing::FakeBackendProgram& fake,
                                                              std::string_view method, std::string_view path);
const backend_client::testing::FakePart* part_named(const backend_client::testing::FakeRequest& request,
                                                    std::string_view name);

// The fake backend holds its answer to `route` ("METHOD pattern") for `delay_ms` first, or never
// answers at all.
void script_held_answer(backend_client::testing::FakeBackendProgram& fake, const std::string& route, int status,
                        std::string body, int delay_ms, bool never,
                        const std::string& content_type = "application/json");

}  // namespace hesk::dictation::testing
