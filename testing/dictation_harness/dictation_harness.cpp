/*
 * Builds the dictation pipeline over fake devices, a temporary folder and a hand-moved clock, then
 * lets a test drive it and look at the outcome. The constructor makes the fakes, puts the shared
 * states in one registry and registers the pipeline last. A test presses, delivers audio through
 * the fake microphone and releases; the pipeline's tasks then run on, so results are read after
 * settle() or one of the bounded waits. The readers take them from the fakes and states the
 * pipeline was given: emitted events, injected keys, backend requests and recovery files.
 */
#include "testing/dictation_harness/dictation_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "core/paths/app_paths.h"
#include "desktop/dictation/dictation_states.h"
#include "desktop/dictation/dictation_wav.h"
#include "desktop/dictation/program_seams.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/telemetry_run.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/tray/tray_polish.h"
#include "paster/utf16.h"
#include "support/http/client.h"

namespace hesk::dictation::testing {

namespace {

// Starts from a hermetic environment, so the machine's own variables do not steer a test. The key
// is the one the cloud fake is constructed with, so client and fake agree on it.
support::Env harness_env(const HarnessOptions& options) {
  support::Env env = support::Env::hermetic();
  if (options.release_tail) env.set(std::string(kReleaseTailVariable), *options.release_tail);
  env.set("DEEPINFRA_API_KEY", std::string(kCloudKey));
  return env;
}

}  // namespace

DictationHarness::DictationHarness(HarnessOptions harness_options) : options(std::move(harness_options)) {
  // The breadcrumb trail, the in-progress take, the finished run, the last finish time and the
  // dictation flags belong to the process, not to this object. Without these resets a second
  // harness in the same test program would start with what the first one left.
  shell::replace_process_breadcrumbs_for_tests(
      std::make_shared<shell::BreadcrumbTrail>(clock, folder.path() / "crash-breadcrumbs.jsonl"));
  shell::reset_in_progress_for_tests();
  shell::set_finished_run_for_tests(std::nullopt);
  shell::last_finish_ms() = 0;
  reset_dictation_flags_for_tests();

  folders->local_app_data_folder = app_data();
  folders->profile_folder = folder.path() / "home";
  folders->temp_folder = folder.path() / "tmp";
  shell = std::make_shared<platform::fake::RecordingShell>();

  // Two channels of floats: play_tone() builds its blocks in this layout, so the two must change
  // together.
  mic = std::make_shared<platform::fake::FakeInputDevice>(
      "Fake Microphone", platform::InputConfig{2, kMicRate, platform::SampleFormat::F32});
  audio->set_default(mic);
  audio->set_inputs({mic});
  accessibility = std::make_shared<platform::FakeAccessibility>(clock);
  field = accessibility->element();
  // The focused field, the foreground window and the image path set below share one process id, so
  // whichever way the target program is looked up, the answer is the same.
  field->set_process_id(kTargetPid).set_control_type(platform::kControlTypeEdit).set_value(std::string());
  accessibility->focus(field);
  accessibility->set_foreground_process_id(kTargetPid);
  uia = std::make_shared<paster::UiaWorker>(accessibility, clock);
  input = std::make_shared<platform::FakeInputInjector>(clock);
  clipboard = std::make_shared<platform::FakeClipboard>(clock);
  paster = std::make_shared<paster::Paster>(*input, *clipboard, clock, *uia);
  processes->set_image_path(static_cast<int>(kTargetPid), std::filesystem::path(kTargetExe));

  support::Env env = harness_env(options);
  auto shared_env = std::make_shared<const support::Env>(env);
  auto executor = std::make_shared<support::Executor>();
  auto blocking = std::make_shared<support::BlockingPool>();
  std::shared_ptr<SpeechToText> speech;
  if (options.cloud_speech) {
    // Started before the wiring is filled, which needs its endpoint and certificate file.
    cloud = std::make_unique<test_cloud_asr::FakeCloudAsr>(std::string(kCloudKey));
    // The program's own dispatcher, with a client of this harness's fake instead of the process's
    // one client, which would keep the first test's address.
    stt::DictationSttWiring wiring;
    wiring.folders = folders;
    wiring.clock = clock;
    wiring.blocking_pool = blocking;
    wiring.cloud = asr_cloud::CloudSpeechServices{clock, shared_env, {cloud->endpoint(), cloud->ca_file()}};
    wiring.cloud_client = [services = wiring.cloud] { return asr_cloud::make_deepinfra_client(services); };
    wiring.nemotron =
        std::make_shared<stt::NemotronModels>(stt::NemotronServices{folders, stt::engine_nemotron_engine(), clock, {}});
    speech = dictation::program_speech(wiring);
  } else {
    scripted_speech = std::make_shared<ScriptedSpeechToText>(cloud_transcript("hello world"));
    speech = scripted_speech;
  }
  if (options.start_backend) {
    fake_backend = std::make_unique<backend_client::testing::FakeBackendProgram>(std::string(kBackendSecret));
    // The endpoint is published only when the fake came up; otherwise the backend state is left as
    // it was.
    if (fake_backend->ok()) {
      *backend->endpoint.lock() =
          backend_client::BackendEndpoint{fake_backend->base_url(), std::string(kBackendSecret)};
    }
  }

  app.emplace(shell::AppServices{shell, states, executor, blocking, clock});
  auto environment = std::make_shared<shell::ShellEnvironment>();
  environment->folders = folders;
  environment->env = env;
  environment->http = support::http::HttpServices{clock, shared_env, blocking};
  states->manage(environment);
  states->manage(shared);
  states->manage(backend);
  states->manage(std::make_shared<shell::RecordingSessionState>());
  states->manage(std::make_shared<shell::RecordingRouteState>());
  states->manage(std::make_shared<shell::LatestResult>());
  states->manage(std::make_shared<shell::LastActionState>());
  states->manage(std::make_shared<shell::LastFailedVoiceActionState>());
  states->manage(std::make_shared<shell::MeetingModeState>());
  // The paste command types through the process's text insertion, as the program registers it.
  states->manage(std::make_shared<shell::TextInsertionState>(shell::TextInsertionState{uia, paster}));

  auto services = std::make_shared<DictationServices>();
  services->audio = audio;
  services->console = console;
  services->accessibility = accessibility;
  services->uia = uia;
  services->paster = paster;
  services->processes = processes;
  services->speech = std::move(speech);
  // The factory receives this harness with its fakes and managed states in place, but before
  // registration: pipeline is still null at this point, so it must not use it or call settle().
  services->edits = options.edit_learning ? options.edit_learning(*this) : edits;
  services->assistant = options.assistant_thread ? options.assistant_thread : assistant;
  if (options.long_dictation) services->long_dictation = long_dictation;
  EXPECT_TRUE(register_dictation(*states, services));
  // Null when the registered pipeline is not a Dictation, which is why the destructor checks it
  // before joining.
  pipeline = std::dynamic_pointer_cast<Dictation>(states->try_state<shell::DictationPipeline>());
}

// Joining comes first because running tasks still use the app and the fakes.
DictationHarness::~DictationHarness() {
  if (pipeline) pipeline->tasks().join_all();
  // The pools end before the fakes they talk to.
  app.reset();
  // Drops the process's hold on a trail whose file lies in this harness's folder, so later code in
  // the process does not write there.
  shell::replace_process_breadcrumbs_for_tests(nullptr);
  shell::reset_in_progress_for_tests();
}

void DictationHarness::press() { shell::begin_recording(shared, *app); }

void DictationHarness::release() { shell::finish_recording(shared, *app, backend); }

// Delivers the tone in blocks of 10 ms, at once and without moving the clock. The length is
// rounded down to whole blocks: 95 ms gives 9 blocks, and anything under 10 ms delivers nothing.
void DictationHarness::play_tone(std::chrono::milliseconds length, float amplitude, float hz) {
  constexpr std::size_t kFrames = kMicRate / 100;
  const std::size_t blocks = static_cast<std::size_t>(length.count()) / 10;
  const double step = 2.0 * std::numbers::pi * hz / kMicRate;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::vector<float> block(kFrames * 2);
    for (std::size_t i = 0; i < kFrames; ++i) {
      const float value = amplitude * static_cast<float>(std::sin(phase_));
      // The phase lives in the harness, so a tone continues smoothly across blocks and across
      // calls instead of jumping at each border.
      phase_ += step;
      block[2 * i] = value;
      block[2 * i + 1] = value;
    }
    mic->deliver(block);
  }
}

// Silence still delivers blocks, of zero samples, so the microphone keeps running rather than
// falling quiet as a stalled device would.
void DictationHarness::play_silence(std::chrono::milliseconds length) { play_tone(length, 0.0f); }

void DictationHarness::settle() { pipeline->tasks().join_all(); }

// The clock is moved by one second by hand, because the tone does not move it; the take therefore
// lasts one second on the harness clock whatever the tone's length. Returns without waiting for
// the result: call settle() for that.
void DictationHarness::dictate(std::chrono::milliseconds tone) {
  press();
  clock->advance(std::chrono::seconds(1));
  play_tone(tone);
  release();
}

// The bound is real time, not the harness clock, which stands still while this polls. Matches the
// path exactly and ignores the method. Needs the backend fake, so start_backend must be set.
bool DictationHarness::wait_for_request(std::string_view path, std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& request : fake_backend->received()) {
      if (request.path == path) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

bool DictationHarness::wait_for_events(std::string_view name, std::size_t count,
                                       std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  // Counts before looking at the time, so events already there succeed even with a zero bound.
  // More than count events also pass.
  while (events_named(name).size() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<backend_client::testing::FakeRequest> requests_to(backend_client::testing::FakeBackendProgram& fake,
                                                              std::string_view method, std::string_view path) {
  std::vector<backend_client::testing::FakeRequest> out;
  for (auto& request : fake.received()) {
    if (request.method == method && request.path == path) out.push_back(std::move(request));
  }
  return out;
}

// The pointer refers into request and is good only while that request lives. With repeated names
// the first part wins.
const backend_client::testing::FakePart* part_named(const backend_client::testing::FakeRequest& request,
                                                    std::string_view name) {
  for (const auto& part : request.parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

std::vector<platform::fake::EmittedEvent> DictationHarness::events() const { return shell->emitted(); }

std::vector<platform::fake::EmittedEvent> DictationHarness::events_named(std::string_view name) const {
  std::vector<platform::fake::EmittedEvent> out;
  for (auto& event : shell->emitted()) {
    if (event.name == name) out.push_back(event);
  }
  return out;
}

// Rebuilds the typed text from the injected keys. Only key-down events with the Unicode flag
// count, so each unit is taken once and ordinary keys, such as a paste shortcut, are left out.
// Each scan code is one UTF-16 unit, stored low byte first: 0x00E9 becomes E9 00. A character
// outside the basic plane spans two events and is joined in the conversion at the end.
std::string DictationHarness::typed_text() const {
  std::vector<std::uint8_t> units;
  for (const platform::KeyEvent& event : input->injected_events()) {
    if ((event.flags & platform::kKeyEventUnicode) == 0 || (event.flags & platform::kKeyEventKeyUp) != 0) continue;
    units.push_back(static_cast<std::uint8_t>(event.scan_code & 0xFF));
    units.push_back(static_cast<std::uint8_t>(event.scan_code >> 8));
  }
  return paster::utf16_bytes_to_string(units).value_or("<not UTF-16>");
}

shell::AppPhase DictationHarness::phase() const { return shared->record.lock()->phase; }

std::optional<std::string> DictationHarness::latest_result() const {
  return *states->state<shell::LatestResult>()->text.lock();
}

// Either file is enough for true, so false means that both are gone.
bool DictationHarness::recovery_files_exist() const {
  const std::filesystem::path data = core::app_data_dir(*folders);
  return std::filesystem::exists(shell::in_progress_pcm_path(data)) ||
         std::filesystem::exists(shell::in_progress_json_path(data));
}

void script_held_answer(backend_client::testing::FakeBackendProgram& fake, const std::string& route, int status,
                        std::string body, int delay_ms, bool never, const std::string& content_type) {
  using support::json::Object;
  support::http::RequestOptions request_options;
  // Limits the scripting request itself, on the real clock; the delay given to the fake is only a
  // value in the body.
  request_options.timeout = std::chrono::seconds(20);
  support::http::HttpClient client(
      {support::real_clock(), std::make_shared<const support::Env>(support::Env::hermetic())}, request_options);
  const support::json::Value answer(Object{{"route", route},
                                           {"status", status},
                                           {"body", std::move(body)},
                                           {"content_type", content_type},
                                           {"delay_ms", delay_ms},
                                           {"never", never}});
  auto reply = client.send(support::http::Request::put(fake.base_url() + "/__fake/answer")
                               .header("Authorization", "Bearer " + fake.secret())
                               .json(answer));
  // A fatal assertion leaves only this function: the caller runs on with the failure recorded,
  // unless it checks for it.
  ASSERT_TRUE(reply && reply->status == 204) << "could not script the held answer of " << route;
}

}  // namespace hesk::dictation::testing
