#pragma once
// For the tests of the two calls: the fake provider, a manual clock whose pauses are recorded,
// meeting settings of the test's own with a deployment key, a meeting folder with a telemetry
// file, the recording main thread and events, and a recording logger.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/intelligence/meeting_llm_call.h"
#include "desktop/meeting/intelligence/tests/pause_recording_clock.h"
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "desktop/meeting/model/tests/meeting_settings_fixture.h"
#include "support/base/spawn_thread.h"
#include "support/events/fake_main_thread.h"
#include "support/events/recording_app_events.h"
#include "support/log/testing/recording_sink.h"
#include "testing/fake_llm_server/fake_llm_server.h"

namespace hesk::meeting::testing {

inline constexpr std::string_view kDeploymentKey = "dk-secret-7f3a";
inline constexpr std::string_view kMinutesPrompt =
    "You are Tolvane's meeting intelligence engine.\nTurn it into minutes.";
inline constexpr std::string_view kChatPrompt =
    "You are Tolvane's meeting Q&A engine.\n\nAnswer using only the transcript.";

class LlmCallFixture : public MeetingSettingsFixture {
 protected:
  void SetUp() override {
    MeetingSettingsFixture::SetUp();
    folder = temp.make_folder("meetings/m-1");
    start_meeting_telemetry(folder, "m-1", 1704067200000, 1704067200000, std::nullopt);
    ASSERT_TRUE(load_telemetry_artifact(folder));
    with_env(support::Env::hermetic().set(std::string(kDeploymentKeyVariable), std::string(kDeploymentKey)));
  }

  // `env` with the fake provider's address, for the settings and the call.
  void with_env(support::Env env) {
    env.set(std::string(kProviderBaseUrlVariable), provider.base_url());
    use(env);
    services.env = std::make_shared<const support::Env>(std::move(env));
  }

  MeetingLlmConfig config() {
    auto resolved = meeting_ai_provider_config(*services.env);
    EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error());
    return resolved ? *resolved : MeetingLlmConfig{};
  }

  MeetingLlmRequest request(std::string_view system_prompt, std::uint64_t timeout_secs = 30) {
    return MeetingLlmRequest{system_prompt, "the transcript", timeout_secs, 8192, "meeting_intelligence", folder};
  }

  support::Result<MeetingLlmReply> run(std::uint64_t timeout_secs = 30) {
    return run_meeting_llm(services, request(kMinutesPrompt, timeout_secs), config());
  }
  support::Result<MeetingLlmReply> stream(std::uint64_t timeout_secs = 60) {
    return stream_meeting_llm(services, request(kChatPrompt, timeout_secs), config(), "q-1", chat_events);
  }

  std::vector<ProviderUsagePayload> usage_rows() const {
    auto artifact = load_telemetry_artifact(folder);
    return artifact ? artifact->provider_usage : std::vector<ProviderUsagePayload>{};
  }

  // The deltas emitted so far, once the main thread has run what was posted.
  std::vector<std::string> deltas() {
    main_thread->run_pending();
    std::vector<std::string> out;
    for (const support::json::Value& payload : events->payloads(kMeetingChatDeltaEvent)) {
      EXPECT_EQ(payload["request_id"].as_string(), "q-1");
      out.emplace_back(payload["delta"].as_string().value_or(""));
    }
    return out;
  }

  // No log line may carry the key.
  void expect_key_never_logged() {
    for (const std::string& line : logs.sink().lines()) {
      EXPECT_EQ(line.find(kDeploymentKey), std::string::npos) << line;
    }
  }

  support::log::testing::ScopedRecordingLogger logs;
  test_llm::FakeLlmServer provider;
  std::filesystem::path folder;
  std::shared_ptr<support::ManualClock> manual = std::make_shared<support::ManualClock>();
  std::shared_ptr<PauseRecordingClock> clock = std::make_shared<PauseRecordingClock>(manual);
  MeetingLlmServices services{clock, nullptr};
  std::shared_ptr<support::FakeMainThread> main_thread = std::make_shared<support::FakeMainThread>();
  std::shared_ptr<support::RecordingAppEvents> events = std::make_shared<support::RecordingAppEvents>();
  MeetingChatEvents chat_events{main_thread, events};
};

// A call on a thread of its own, so the test can move the clock while it runs.
class BackgroundLlmCall {
 public:
  explicit BackgroundLlmCall(std::function<support::Result<MeetingLlmReply>()> call) {
    thread_ = support::spawn_thread("llm-call", [this, call = std::move(call)] {
      auto result = call();
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      done_.notify_all();
    });
  }
  ~BackgroundLlmCall() {
    if (thread_.joinable()) (void)thread_.join();
  }
  // Waits (bounded, as a failure guard) for the call's end.
  support::Result<MeetingLlmReply> result() {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, test_http::kRealWaitBound, [&] { return result_.has_value(); })) {
      ADD_FAILURE() << "the call did not end";
      return std::unexpected(std::string("did not end"));
    }
    return *result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<support::Result<MeetingLlmReply>> result_;
  support::ThreadHandle thread_;
};

}  // namespace hesk::meeting::testing
