#include "desktop/dictation/retry_latest_failed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/dictation_states.h"
#include "desktop/shell/saved_audio_retry.h"
#include "desktop/shell/shared_app.h"
#include "desktop/shell/shell_environment.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/testing/recording_dictation.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOld = "11111111-2222-4333-8444-555555555555";
constexpr const char* kNew = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

shell::FailedVoiceAction failure(const char* audio_id, bool message_polish) {
  shell::FailedVoiceAction action;
  action.audio_id = audio_id;
  action.error = "boom";
  action.message_polish = message_polish;
  return action;
}

class RetryLatestFailed : public ::testing::Test {
 protected:
  RetryLatestFailed() {
    folders->local_app_data_folder = temp.path();
    environment->folders = folders;
    environment->http.env = std::make_shared<const support::Env>(support::Env::hermetic());
    fx.states->manage(environment);
    fx.states->manage(shared);
    fx.states->manage(backend);
    fx.states->manage(failed);
    fx.states->manage(last);
    fx.states->manage<shell::DictationPipeline>(pipeline);
  }
  ~RetryLatestFailed() override { fx.app.executor().shutdown(); }

  void save_wav(const std::string& id, fs::file_time_type written = fs::file_time_type::clock::now()) {
    const fs::path path = *shell::audio_tmp_dir(*folders) / (id + ".wav");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "RIFF";
    fs::last_write_time(path, written);
  }
  void backend_answers(std::string body) {
    server.reply("GET", "/v1/voice-runs/latest-failed", test_http::Reply::json(std::move(body)));
    backend->endpoint.lock()->emplace(backend_client::BackendEndpoint{server.url(), "s"});
  }
  // What the chain started, once the retry it queued has run.
  std::vector<std::string> retried() {
    fx.app.executor().shutdown();
    return pipeline->calls();
  }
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

TEST_F(RetryLatestFailed, TheBackendsFailedRunComesFirstWhenItsAudioIsHere) {
  save_wav(kNew);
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
  EXPECT_EQ(retried(), std::vector<std::string>{"saved_audio_retry source=last_failed polish=true"});
  EXPECT_TRUE(failed->action.lock()->has_value()) << "the cache keeps its value";
}

TEST_F(RetryLatestFailed, TheLastDictationIsRunAgainOrSaysItsAudioIsGone) {
  save_wav(kOld);
  last->action.lock()->emplace(shell::DictationAction{1, false, std::string(kOld)});
  dictation::retry_latest_failed(fx.app);
  EXPECT_EQ(retried(), std::vector<std::string>{"saved_audio_retry source=last_success polish=absent"});

  last->action.lock()->emplace(shell::DictationAction{1, false, std::nullopt});
  dictation::retry_latest_failed(fx.app);
  EXPECT_EQ(voice_errors(), std::vector<std::string>{std::string(kNoAudioToRetryMessage)});
}

TEST_F(RetryLatestFailed, LastComesTheNewestSavedRecordingAndWithoutOneNothingToRetry) {
  dictation::retry_latest_failed(fx.app);
  EXPECT_EQ(voice_errors(), std::vector<std::string>{std::string(kNothingToRetryMessage)});

  const auto now = fs::file_time_type::clock::now();
  save_wav(kOld, now - 1h);
  save_wav(kNew, now - 2h);
  save_wav("not-a-uuid", now);
  std::ofstream(*shell::audio_tmp_dir(*folders) / "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee.WAV") << "RIFF";
  // A text action is not a dictation: the chain goes on to the folder.
  last->action.lock()->emplace(shell::TextPolishAction{1, "a", "b", "t"});
  dictation::retry_latest_failed(fx.app);
  EXPECT_EQ(retried(), std::vector<std::string>{"saved_audio_retry source=newest_wav polish=absent"});
  EXPECT_TRUE(
      logs.sink().contains(support::log::Level::Info, std::string("falling back to newest saved audio ") + kOld));
}

}  // namespace
}  // namespace hesk::dictation
