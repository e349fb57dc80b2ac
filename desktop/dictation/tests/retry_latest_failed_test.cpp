#include "desktop/dictation/retry_latest_failed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shared_app.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/testing/recording_dictation.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both have the form of a UUID, which a saved recording's file name needs to be found in the
// folder. The names do not settle the age: save_wav sets the time, and the last test makes kOld
// the newer file.
constexpr const char* kOld = "11111111-2222-4333-8444-555555555555";
constexpr const char* kNew = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The message_polish value comes back as polish=true or polish=false in the recorded call, which
// shows whose setting the retry used.
shell::FailedVoiceAction failure(const char* audio_id, bool message_polish) {
  shell::FailedVoiceAction action;
  action.audio_id = audio_id;
  action.error = "boom";
  action.message_polish = message_polish;
  return action;
}

// One program's states around the chain; each retry the chain starts is only recorded.
struct ChainWorld {
  ChainWorld() {
    folders->local_app_data_folder = temp.path();
    environment->folders = folders;
    // A hermetic environment keeps the machine's own variables, such as proxy settings, out of the
    // requests to the loopback server.
    environment->http.env = std::make_shared<const support::Env>(support::Env::hermetic());
    fx.states->manage(environment);
    fx.states->manage(shared);
    fx.states->manage(backend);
    fx.states->manage(failed);
    fx.states->manage(last);
    // Registered under the interface type, because that is the type the program looks up; under
    // its own type the recorder would not be found.
    fx.states->manage<shell::DictationPipeline>(pipeline);
  }
  // Runs before the members are destroyed, so no queued retry can touch a state that is already
  // gone. A test may have shut the executor down before, through retried().
  ~ChainWorld() { fx.app.executor().shutdown(); }

  // The chain compares write times, so the time is set explicitly. It is set after the temporary
  // stream has closed, since a later write would replace it.
  void save_wav(const std::string& id, fs::file_time_type written = fs::file_time_type::clock::now()) {
    const fs::path path = *shell::audio_tmp_dir(*folders) / (id + ".wav");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "RIFF";
    fs::last_write_time(path, written);
  }
  // Until this is called the endpoint is empty, which is how the tests present a backend that is
  // down.
  void backend_answers(std::string body) {
    server.reply("GET", "/v1/voice-runs/latest-failed", test_http::Reply::json(std::move(body)));
    backend->endpoint.lock()->emplace(backend_client::BackendEndpoint{server.url(), "s"});
  }
  // What the chain started, once the retry it queued has run.
  std::vector<std::string> retried() {
    // The executor stays shut down afterwards, so a test that needs another queued retry must not
    // call this before it.
    fx.app.executor().shutdown();
    return pipeline->calls();
  }
  // Reads what has been emitted so far and waits for nothing. That is enough because the chain
  // reports its errors before it returns.
  std::vector<std::string> voice_errors() const {
    std::vector<std::string> messages;
    for (auto& event : fx.shell->emitted()) {
      if (event.name == "voice-error") messages.emplace_back(*event.payload["message"].get_string());
    }
    return messages;
  }

  core::testing::TempFolder temp;
  shell::testing::AppFixture fx;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  std::shared_ptr<shell::ShellEnvironment> environment = std::make_shared<shell::ShellEnvironment>();
  std::shared_ptr<shell::SharedApp> shared = std::make_shared<shell::SharedApp>();
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::shared_ptr<shell::LastFailedVoiceActionState> failed = std::make_shared<shell::LastFailedVoiceActionState>();
  std::shared_ptr<shell::LastActionState> last = std::make_shared<shell::LastActionState>();
  std::shared_ptr<shell::testing::RecordingDictation> pipeline = std::make_shared<shell::testing::RecordingDictation>();
  test_http::LoopbackServer server;
  support::log::testing::ScopedRecordingLogger logs;
};

// Inherits the world so that each test can use its members directly; the table test builds a new
// one for each case instead.
class RetryLatestFailed : public ::testing::Test, public ChainWorld {};

// Builds a retryable failed run in which only the audio id and the mode vary.
std::string backend_run(const char* audio_id, const char* mode) {
  return std::string(R"({"run":{"run_id":"r","audio_id":")") + audio_id + R"(","mode":")" + mode +
         R"(","status":"failed","retryable":true,"owned_by_tolvane":true,"attempt_count":1,"updated_at_ms":1}})";
}

// Each source in its turn, with the backend up (answering with or without a run) and down.
TEST(RetryChain, TheFirstSourceWithARecordingIsRetried) {
  enum class Backend { down, no_run, polish_run, normal_run, run_audio_gone };
  struct Case {
    const char* name;
    Backend backend;
    bool cached_failure;  // kOld, message polish on
    bool cached_wav;
    std::optional<shell::LastAction> last;
    bool newest_wav;  // kNew in the folder
    std::vector<std::string> retried;
    std::vector<std::string> errors;
  };
  const shell::LastAction dictated = shell::DictationAction{1, false, std::string(kNew)};
  const shell::LastAction dictated_no_audio = shell::DictationAction{1, false, std::nullopt};
  const shell::LastAction text_action = shell::TextPolishAction{1, "a", "b", "t"};
  // The recorded calls carry the source and the polish setting. Retries of a failure state it as
  // true or false; those from the last dictation or the folder leave it absent.
  const std::string db_polish = "saved_audio_retry source=latest_failed_db polish=true";
  const std::string cached = "saved_audio_retry source=last_failed polish=true";
  const std::string last_success = "saved_audio_retry source=last_success polish=absent";
  const std::string newest = "saved_audio_retry source=newest_wav polish=absent";
  const std::string no_audio(kNoAudioToRetryMessage);
  const std::string nothing(kNothingToRetryMessage);
  // Most rows fill in later sources as well, so a wrong order would show up as a different source.
  // One row stops early: a last dictation without audio is an error even though the folder holds a
  // recording, while a text action lets the search go on.
  const Case cases[] = {
      {"backend run, message polish", Backend::polish_run, true, true, dictated, true, {db_polish}, {}},
      {"backend run, normal",
       Backend::normal_run,
       true,
       true,
       dictated,
       true,
       {"saved_audio_retry source=latest_failed_db polish=false"},
       {}},
      {"backend run without its audio", Backend::run_audio_gone, true, true, dictated, true, {cached}, {}},
      {"backend down, cached failure", Backend::down, true, true, dictated, true, {cached}, {}},
      {"backend without a run, cached failure", Backend::no_run, true, true, std::nullopt, false, {cached}, {}},
      {"cached failure without its audio", Backend::down, true, false, dictated, true, {last_success}, {}},
      {"backend up, last dictation", Backend::no_run, false, false, dictated, true, {last_success}, {}},
      {"last dictation without audio", Backend::down, false, false, dictated_no_audio, true, {}, {no_audio}},
      {"only a text action", Backend::down, false, false, text_action, true, {newest}, {}},
      {"backend up, newest recording", Backend::no_run, false, false, std::nullopt, true, {newest}, {}},
      {"nothing at all, backend up", Backend::no_run, false, false, std::nullopt, false, {}, {nothing}},
      {"nothing at all, backend down", Backend::down, false, false, std::nullopt, false, {}, {nothing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainWorld w;
    // The same file serves the backend's run, the last dictation and the newest recording, so the
    // expected source text, not the id, tells these apart.
    if (c.newest_wav || c.backend == Backend::polish_run || c.backend == Backend::normal_run) w.save_wav(kNew);
    // An hour older, so that kNew stays the newest file when both exist.
    if (c.cached_wav) w.save_wav(kOld, fs::file_time_type::clock::now() - 1h);
    if (c.cached_failure) w.failed->action.lock()->emplace(failure(kOld, true));
    if (c.last) w.last->action.lock()->emplace(*c.last);
    switch (c.backend) {
      case Backend::down: break;
      case Backend::no_run: w.backend_answers(R"({"run":null})"); break;
      case Backend::polish_run: w.backend_answers(backend_run(kNew, "message_polish")); break;
      case Backend::normal_run: w.backend_answers(backend_run(kNew, "normal")); break;
      case Backend::run_audio_gone:
        // A well-formed id for which no file is ever saved, so the chain has to move on to the
        // cached failure.
        w.backend_answers(backend_run("dddddddd-bbbb-4ccc-8ddd-eeeeeeeeeeee", "normal"));
        break;
    }
    dictation::retry_latest_failed(w.fx.app);
    // Must come before the check of the errors, as it waits for the queued work to end.
    EXPECT_EQ(w.retried(), c.retried);
    EXPECT_EQ(w.voice_errors(), c.errors);
    EXPECT_EQ(w.failed->action.lock()->has_value(), c.cached_failure) << "the chain never clears the cache";
  }
}

TEST_F(RetryLatestFailed, TheBackendsFailedRunComesFirstWhenItsAudioIsHere) {
  save_wav(kNew);
  // The cached failure has polish off and the backend's run has it on, so polish=true can come
  // only from the run.
  failed->action.lock()->emplace(failure(kOld, false));
  backend_answers(std::string(R"({"run":{"run_id":"r","audio_id":")") + kNew +
                  R"(","mode":"message_polish","status":"failed","retryable":true,"owned_by_tolvane":true,)"
                  R"("attempt_count":1,"updated_at_ms":1}})");
  dictation::retry_latest_failed(fx.app);
  EXPECT_EQ(retried(), std::vector<std::string>{"saved_audio_retry source=latest_failed_db polish=true"});
}

TEST_F(RetryLatestFailed, WithoutTheBackendOrItsAudioTheCachedFailureIsRun) {
  save_wav(kOld);
  failed->action.lock()->emplace(failure(kOld, true));
  // The backend's run names audio that is gone.
  backend_answers(R"({"run":{"run_id":"r","audio_id":"gone","mode":"normal","status":"failed","retryable":true,)"
                  R"("owned_by_tolvane":true,"attempt_count":1,"updated_at_ms":1}})");
  dictation::retry_latest_failed(fx.app);
  // Here it is the other way round: the run's mode is normal, and polish=true is the cached
  // failure's own setting.
  EXPECT_EQ(retried(), std::vector<std::string>{"saved_audio_retry source=last_failed polish=true"});
  EXPECT_TRUE(failed->action.lock()->has_value()) << "the cache keeps its value";
}

TEST_F(RetryLatestFailed, TheLastDictationIsRunAgainOrSaysItsAudioIsGone) {
  save_wav(kOld);
  last->action.lock()->emplace(shell::DictationAction{1, false, std::string(kOld)});
  dictation::retry_latest_failed(fx.app);
  EXPECT_EQ(retried(), std::vector<std::string>{"saved_audio_retry source=last_success polish=absent"});

  // The file of kOld is still in the folder, but the chain reports the lost audio rather than run
  // some other recording.
  last->action.lock()->emplace(shell::DictationAction{1, false, std::nullopt});
  dictation::retry_latest_failed(fx.app);
  EXPECT_EQ(voice_errors(), std::vector<std::string>{std::string(kNoAudioToRetryMessage)});
}

TEST_F(RetryLatestFailed, LastComesTheNewestSavedRecordingAndWithoutOneNothingToRetry) {
  // Nothing has been saved yet, so this also covers a folder without recordings. retried() is not
  // called here, because the second half still needs the executor.
  dictation::retry_latest_failed(fx.app);
  EXPECT_EQ(voice_errors(), std::vector<std::string>{std::string(kNothingToRetryMessage)});

  // The two newest files must be passed over: one name is not a UUID, and the other ends in .WAV
  // instead of .wav. Of the rest, kOld at one hour beats kNew at two, although kNew sorts later by
  // name.
  const auto now = fs::file_time_type::clock::now();
  save_wav(kOld, now - 1h);
  save_wav(kNew, now - 2h);
  save_wav("not-a-uuid", now);
  std::ofstream(*shell::audio_tmp_dir(*folders) / "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee.WAV") << "RIFF";
  // A text action is not a dictation: the chain goes on to the folder.
  last->action.lock()->emplace(shell::TextPolishAction{1, "a", "b", "t"});
  dictation::retry_latest_failed(fx.app);
  EXPECT_EQ(retried(), std::vector<std::string>{"saved_audio_retry source=newest_wav polish=absent"});
  // The recorded call does not name the file, so the log line is what proves that kOld was picked.
  EXPECT_TRUE(
      logs.sink().contains(support::log::Level::Info, std::string("falling back to newest saved audio ") + kOld));
}

}  // namespace
}  // namespace hesk::dictation
