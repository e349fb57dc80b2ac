// The dictation pipeline's own overhead from the record key's release to the insert of the
// polished text, measured two ways on a 60 s take. Target: under 50 ms beyond the services' own
// time.
//
// In process: the stop, the 60 s take's resampling and WAV, the speech-energy gate, the hand-off's
// form and trace, the event stream and the delivery. Speech-to-text answers at once and the
// backend is an in-process loopback server that answers at once, so what is measured is this
// program's work. The release tail is off. The take's recording (its 6,000 blocks, and the audio
// drain and level meter working through them) is setup and stays outside the measured span.
//
// Through the program (testing/dictation_road, as its end-to-end test drives it): the real
// hesk_desktop on a private desktop, the take played into a private PulseAudio microphone in real
// time, the fake cloud recogniser over TLS and the fake backend service, both on 127.0.0.1 and
// answering at once, so the span is the program's wiring and the loopback transport of the take
// (to the recogniser, then to the backend). Measured from the stop command's answer (the release)
// to the page's "voice-output", sent once the text has been typed into the GTK field. Needs the
// system parts of the test (Xvfb, AT-SPI, PulseAudio, espeak-ng); skipped with its reason without
// them. Each run records for 60 s of real time and times one take, so a measurement is a few
// runs, each short enough for the measurement lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/dictation/dictation_pipeline.h"
#include "desktop/dictation/dictation_wav.h"
#include "desktop/dictation/take_stream.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/stt/dictation_stt.h"
#include "paster/paster.h"
#include "paster/uia_worker.h"
#include "platform/accessibility/fake/fake_accessibility.h"
#include "platform/audio/fake/fake_audio.h"
#include "platform/clipboard/fake/fake_clipboard.h"
#include "platform/input/fake/fake_input_injector.h"
#include "platform/shell/fake/recording_shell.h"
#include "support/log/filter.h"
#include "support/log/logger.h"
#include "testing/atspi/atspi_session.h"
#include "testing/dictation_harness/recording_seams.h"
#include "testing/dictation_road/dictation_road.h"
#include "testing/fake_backend_service/polish_scripts.h"
#include "testing/http_server/loopback_server.h"

namespace {

using namespace hesk;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
// The blocks come much faster than a microphone's; this lets the audio drain and the level meter
// catch up before the release, as they have by the time a real key comes up.
constexpr auto kSettleBeforeRelease = 100ms;

// Answers at once and keeps nothing, so the span holds no copy of the take made by the stand-in.
class InstantSpeech final : public dictation::SpeechToText {
 public:
  support::Result<dictation::DictationSttResult> transcribe_dictation(const std::string&, const std::string&,
                                                                      bool) override {
    return answer_;
  }
  std::string dictation_cloud_model_label() override { return "instant"; }
  bool silero_vad_installed() override { return true; }
  void download_dictation_silero_vad(const shell::AppHandle&) override {}

 private:
  dictation::DictationSttResult answer_ = dictation::testing::cloud_transcript("hello world");
};

struct Program {
  core::testing::TempFolder folder;
  std::shared_ptr<support::Clock> clock = support::real_clock();
  test_http::LoopbackServer backend;
  std::shared_ptr<platform::fake::FakeAudioHost> audio = std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeInputDevice> mic = std::make_shared<platform::fake::FakeInputDevice>(
      "mic", platform::InputConfig{2, kRate, platform::SampleFormat::F32});
  std::shared_ptr<platform::FakeAccessibility> accessibility = std::make_shared<platform::FakeAccessibility>(clock);
  std::shared_ptr<paster::UiaWorker> uia = std::make_shared<paster::UiaWorker>(accessibility, clock);
  platform::FakeInputInjector input{clock};
  platform::FakeClipboard clipboard{clock};
  std::shared_ptr<paster::Paster> paster = std::make_shared<paster::Paster>(input, clipboard, clock, *uia);
  std::shared_ptr<support::ManagedState> states = std::make_shared<support::ManagedState>();
  std::shared_ptr<shell::SharedApp> shared = std::make_shared<shell::SharedApp>();
  std::shared_ptr<backend_client::BackendState> backend_state = std::make_shared<backend_client::BackendState>();
  std::optional<shell::AppHandle> app;
  std::shared_ptr<dictation::Dictation> pipeline;
  std::vector<float> block = std::vector<float>(kRate / 100 * 2);
  std::atomic<std::int64_t> inserted_at{0};

  Program() {
    test_http::Reply polish = test_http::Reply::text(fake_backend::find_polish_script("normal")->body());
    polish.content_type = "text/event-stream";
    backend.reply("POST", "/v1/voice/polish", std::move(polish));
    audio->set_default(mic);
    auto field = accessibility->element();
    field->set_process_id(7).set_control_type(platform::kControlTypeEdit).set_value(std::string("draft"));
    accessibility->focus(field);
    accessibility->set_foreground_process_id(7);
    input.on_batch([this](std::span<const platform::KeyEvent>) {
      std::int64_t expected = 0;
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      inserted_at.compare_exchange_strong(expected, now);
    });
    for (std::size_t i = 0; i < block.size() / 2; ++i) {
      block[2 * i] = block[2 * i + 1] =
          0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
    }
    *backend_state->endpoint.lock() = backend_client::BackendEndpoint{backend.url(), "secret"};

    auto folders = std::make_shared<core::FixedFolderProvider>();
    folders->local_app_data_folder = folder.path();
    auto environment = std::make_shared<shell::ShellEnvironment>();
    environment->folders = folders;
    environment->env = support::Env::hermetic().set(std::string(dictation::kReleaseTailVariable), "0");
    environment->http = support::http::HttpServices{clock, std::make_shared<const support::Env>(environment->env)};
    app.emplace(shell::AppServices{std::make_shared<platform::fake::RecordingShell>(), states,
                                   std::make_shared<support::Executor>(), std::make_shared<support::BlockingPool>(),
                                   clock});
    states->manage(environment);
    states->manage(shared);
    states->manage(backend_state);
    states->manage(std::make_shared<shell::RecordingSessionState>());
    states->manage(std::make_shared<shell::RecordingRouteState>());
    states->manage(std::make_shared<shell::LatestResult>());

    auto services = std::make_shared<dictation::DictationServices>();
    services->audio = audio;
    services->console = std::make_shared<recorder::RecordingConsole>();
    services->accessibility = accessibility;
    services->uia = uia;
    services->paster = paster;
    services->speech = std::make_shared<InstantSpeech>();
    dictation::register_dictation(*states, services);
    pipeline = std::dynamic_pointer_cast<dictation::Dictation>(states->try_state<shell::DictationPipeline>());
  }
};

void BM_ReleaseToInsert(benchmark::State& state) {
  Program program;
  for (auto _ : state) {
    shell::last_finish_ms() = 0;
    program.inserted_at = 0;
    program.pipeline->start_recording(program.shared, *program.app, false);
    for (int i = 0; i < 6000; ++i) program.mic->deliver(program.block);  // 60 s
    std::this_thread::sleep_for(kSettleBeforeRelease);
    const auto released = std::chrono::steady_clock::now();
    program.pipeline->finish_recording(program.shared, *program.app, program.backend_state);
    program.pipeline->tasks().join_all();
    const auto inserted =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(program.inserted_at));
    if (program.inserted_at == 0) {
      state.SkipWithError("nothing was inserted");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(inserted - released).count());
  }
}
BENCHMARK(BM_ReleaseToInsert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The stop's own share of a 60 s take built while it recorded (10 ms blocks at 48 kHz): the last
// blocks resampled and conditioned, the level gain over the whole take and the WAV's header; then
// the cloud upload's body, the finish's other pass over the take.
void BM_TakeStreamFinish(benchmark::State& state) {
  // Half a second of tone, half a second of digital silence, as speech between pauses: the
  // filters ring out into values below a float's normal range there, which are slow to touch.
  std::vector<float> take(60 * kRate, 0.0f);
  for (std::size_t i = 0; i < take.size(); ++i) {
    if ((i / (kRate / 2)) % 2 != 0) continue;
    take[i] = 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / kRate));
  }
  for (auto _ : state) {
    dictation::TakeStream stream(kRate, dictation::TakeStreamConfig{});
    for (std::size_t at = 0; at < take.size(); at += 480) stream.push(std::span<const float>(take).subspan(at, 480));
    auto clock = support::real_clock();
    const auto start = std::chrono::steady_clock::now();
    auto built = stream.finish(take.size(), kRate, *clock, clock->now() + dictation::kTakeStreamCatchUp);
    const auto end = std::chrono::steady_clock::now();
    if (!built || !built->conditioned) {
      state.SkipWithError("the take was not built");
      break;
    }
    // And the body of the cloud upload made from it.
    const std::string upload = stt::encode_pcm16_wav(*built->conditioned);
    benchmark::DoNotOptimize(upload.data());
    const auto encoded = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(encoded - start).count());
    state.counters["finish_ms"] = std::chrono::duration<double, std::milli>(end - start).count();
    state.counters["upload_body_ms"] = std::chrono::duration<double, std::milli>(encoded - end).count();
  }
}
BENCHMARK(BM_TakeStreamFinish)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The backend's polish stream for the road: the text, then the result.
std::string road_polish_stream() {
  return "event: token\ndata: {\"token\":\"Meet Ana at noon.\"}\n\n"
         "event: done\ndata: {\"recording_id\":\"rec-bench\",\"transcript\":\"meet ana at noon\","
         "\"polished\":\"Meet Ana at noon.\",\"model_used\":\"polish-small\",\"confidence\":1,"
         "\"audio_id\":\"aud-bench\",\"latency_ms\":{\"transcribe\":1,\"polish\":1,\"total\":2}}\n\n";
}

// The program's own lines about the last take from its stop on, so a run shows where its time went.
void print_stop_log(const std::string& log) {
  const std::size_t stop = log.rfind("[record] stop initiated");
  if (stop == std::string::npos) return;
  const std::size_t from = log.rfind('\n', stop);
  std::istringstream lines(log.substr(from == std::string::npos ? 0 : from + 1));
  for (std::string line; std::getline(lines, line);) {
    for (std::string_view mark :
         {"[record]", "[rec]", "[finish]", "[preprocess]", "[dictation_stt]", "[polish", "[paste"}) {
      if (line.find(mark) != std::string::npos) {
        std::fprintf(stderr, "%s\n", line.c_str());
        break;
      }
    }
  }
}

void BM_ReleaseToInsertThroughTheProgram(benchmark::State& state) {
  if (auto reason = test_road::DictationRoad::unavailable_reason()) {
    state.SkipWithError(reason->c_str());
    return;
  }
  test_road::RoadOptions options;
  options.take_seconds = 60;
  test_road::DictationRoad road(options);
  auto ready = road.prepare();
  if (ready) ready = road.start_program({"app-state", "voice-output", "voice-error"}, road_polish_stream());
  if (!ready) {
    state.SkipWithError(ready.error().c_str());
    return;
  }
  for (auto _ : state) {
    support::Result<> played = {};
    if (auto emptied = road.desktop().command("set entry "); !emptied) played = std::unexpected(emptied.error());
    if (played) played = road.start_take();
    if (played) played = road.play_take();
    if (!played) {
      state.SkipWithError(played.error().c_str());
      break;
    }
    const auto released = std::chrono::steady_clock::now();
    auto stopped = road.stop_take();
    if (!stopped) {
      state.SkipWithError(stopped.error().c_str());
      break;
    }
    auto outcome = road.next_event({"voice-output", "voice-error"});
    const auto inserted = std::chrono::steady_clock::now();
    if (!outcome || test_road::DictationRoad::event_name(*outcome) != "voice-output") {
      state.SkipWithError(("no insert: " + (outcome ? outcome->dump() : std::string("nothing heard"))).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(inserted - released).count());
    print_stop_log(road.log_text());
    // The take's end settles before the next one starts.
    for (;;) {
      auto settled = road.next_event({"app-state"});
      if (!settled || (*settled)["payload"]["state"] == support::json::Value("idle")) break;
    }
  }
}
BENCHMARK(BM_ReleaseToInsertThroughTheProgram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The pipeline's log lines would measure the console; the bench keeps them out.
  (void)support::log::install_logger(std::make_shared<support::log::Logger>(
      support::log::Filter({support::log::Directive{std::nullopt, std::nullopt, support::log::LevelFilter::Off}}),
      std::vector<std::shared_ptr<support::log::LogSink>>{}));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
