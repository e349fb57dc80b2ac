// Usage rows of meeting language-model calls: which calls record one, the row of a call that
// never finished, and appends from many threads at once.
#include "desktop/meeting/model/provider_usage.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder with one meeting, m-1, whose telemetry file already
// exists, because a call records nothing when that file is absent. Rows are judged by reading the
// file back from disk.
class ProviderUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    folder = temp.make_folder("meetings/m-1");
    // Creates the telemetry file that later rows are appended to. The load after it proves the
    // file readable: rows() turns a failed load into an empty list, so a broken setup could
    // otherwise pass for a call that recorded nothing.
    start_meeting_telemetry(folder, "m-1", 1704067200000, 1704067200000, std::nullopt);
    ASSERT_TRUE(load_telemetry_artifact(folder));
  }
  std::vector<ProviderUsagePayload> rows() const {
    auto artifact = load_telemetry_artifact(folder);
    return artifact ? artifact->provider_usage : std::vector<ProviderUsagePayload>{};
  }

  core::testing::TempFolder temp;
  fs::path folder;
  // Time stands still until a test advances it. One test expects 1704067202750 after advancing
  // 2750 ms, so the clock has to start at 1704067200000.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
};

// The first case is the one that records. Each later one changes a single thing about the call or
// its folder and must give an inactive recorder with an empty key.
TEST_F(ProviderUsageTest, OnlyManagedCallsOfTheBundledModelForAMeetingWithAFileRecord) {
  const fs::path no_file = temp.make_folder("meetings/m-2");
  const fs::path empty_object = temp.make_folder("meetings/m-3");
  temp.write("meetings/m-3/meeting.telemetry.json", "{}");
  // Makes a directory bearing the telemetry file's name, then steps back up to the meeting folder,
  // so the path exists but is not a file.
  const fs::path folder_as_file = temp.make_folder("meetings/m-4/meeting.telemetry.json").parent_path();
  struct Case {
    const char* what;
    std::optional<fs::path> meeting_folder;
    const char* provider;
    const char* model;
    bool managed;
    bool active;
  };
  const Case cases[] = {
      {"managed bundled call", folder, "deepseek", "deepseek-v4-pro", true, true},
      {"the user's own key", folder, "deepseek", "deepseek-v4-pro", false, false},
      {"another model", folder, "deepseek", "deepseek-chat", true, false},
      {"another provider", folder, "groq", "deepseek-v4-pro", true, false},
      {"provider in another case", folder, "DeepSeek", "deepseek-v4-pro", true, false},
      {"no meeting folder", std::nullopt, "deepseek", "deepseek-v4-pro", true, false},
      {"no telemetry file", no_file, "deepseek", "deepseek-v4-pro", true, false},
      {"an unreadable file", empty_object, "deepseek", "deepseek-v4-pro", true, false},
      {"a folder in the file's place", folder_as_file, "deepseek", "deepseek-v4-pro", true, false},
  };
  // Running total of the rows in m-1: the active case adds one finished and one dropped row, and
  // the total must stay 2 through the eight inactive cases after it.
  std::size_t expected_rows = 0;
  for (const Case& c : cases) {
    {
      auto recorder =
          begin_provider_usage(c.meeting_folder, "meeting_intelligence", c.provider, c.model, c.managed, clock);
      EXPECT_EQ(recorder.active(), c.active) << c.what;
      EXPECT_EQ(recorder.idempotency_key().empty(), !c.active) << c.what;
      // The recorder is moved into the call, so leaving the block must not add a second row for
      // it. An inactive recorder takes the same path and writes nothing.
      finish_provider_usage(std::move(recorder), {10, 0, 10, 3, std::nullopt});
    }
    // Dropped unfinished: an "error" row for the active case only.
    {
      auto dropped =
          begin_provider_usage(c.meeting_folder, "meeting_intelligence", c.provider, c.model, c.managed, clock);
    }
    if (c.active) expected_rows += 2;
    EXPECT_EQ(rows().size(), expected_rows) << c.what;
  }
  EXPECT_FALSE(fs::exists(no_file / kTelemetryFileName)) << "no file is ever created for a row";
  EXPECT_EQ(core::testing::read_file_or_missing(empty_object / kTelemetryFileName), "{}");
}

// The row is written when the recorder goes out of scope, so the inner block has to close before
// rows() is read.
TEST_F(ProviderUsageTest, ACallThatNeverFinishedRecordsOneErrorRow) {
  {
    auto recorder =
        begin_provider_usage(folder, "meeting_intelligence_verify", "deepseek", "deepseek-v4-pro", true, clock);
    clock->advance(std::chrono::milliseconds(750));  // first attempt
    clock->advance(std::chrono::seconds(2));         // the retry
    // A moved recorder hands its row over: only one is written.
    ProviderUsageRecorder moved = std::move(recorder);
    // Both objects are destroyed at the closing brace, so the moved-from one must be inactive or
    // the call would be counted twice.
    EXPECT_FALSE(recorder.active());
  }
  auto recorded = rows();
  ASSERT_EQ(recorded.size(), 1u);
  const ProviderUsagePayload& row = recorded[0];
  EXPECT_EQ(row.result_status, "error");
  EXPECT_EQ(row.feature_stage, "meeting_intelligence_verify");
  EXPECT_EQ((std::vector<std::int32_t>{row.prompt_tokens, row.cache_hit_tokens, row.cache_miss_tokens,
                                       row.completion_tokens}),
            (std::vector<std::int32_t>{0, 0, 0, 0}));
  // Unknown, not zero: the other counts fall back to 0, while this one stays unset and is spelled
  // out as null in the file.
  EXPECT_EQ(row.reasoning_tokens, std::nullopt);
  EXPECT_EQ(row.latency_ms, 2750) << "the latency covers every attempt";
  // The row is stamped when the call ends, not when it begins: 1704067200000 + 750 + 2000.
  EXPECT_EQ(row.occurred_at_ms, 1704067202750);
  EXPECT_NE(core::testing::read_file_or_missing(folder / kTelemetryFileName).find("\"reasoning_tokens\": null"),
            std::string::npos);
}

// The throw destroys the recorder during stack unwinding, before EXPECT_THROW catches it. Writing
// the row must not let an exception out there, since one escaping a destructor during unwinding
// ends the process.
TEST_F(ProviderUsageTest, AnUnfinishedCallUnwindingByAnExceptionStillRecordsItsRow) {
  EXPECT_THROW(
      {
        auto recorder = begin_provider_usage(folder, "transcript_cleanup", "deepseek", "deepseek-v4-pro", true, clock);
        throw std::runtime_error("request failed");
      },
      std::runtime_error);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].result_status, "error");
}

// The file exists when the call begins and is gone when the row is due, so the append has to cope
// with its absence by itself and must not create it again.
TEST_F(ProviderUsageTest, ARowIsLostWhenTheFileWentAwayMeanwhile) {
  auto recorder = begin_provider_usage(folder, "meeting_chat", "deepseek", "deepseek-v4-pro", true, clock);
  fs::remove(folder / kTelemetryFileName);
  finish_provider_usage(std::move(recorder), {1, 1, 0, 1, 1});
  EXPECT_FALSE(fs::exists(folder / kTelemetryFileName));
}

TEST_F(ProviderUsageTest, KeysAreFreshPerCallAndNameTheMeetingAndStage) {
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    auto recorder =
        begin_provider_usage(folder, "transcript_transliteration", "deepseek", "deepseek-v4-pro", true, clock);
    // A reference into the recorder, so the key is copied into the set before the recorder is
    // moved away.
    const std::string& key = recorder.idempotency_key();
    const std::string prefix = "meeting:m-1:transcript_transliteration:";
    ASSERT_EQ(key.substr(0, prefix.size()), prefix);
    EXPECT_EQ(key.size(), prefix.size() + 36) << "a hyphenated UUID follows: " << key;
    keys.insert(key);
    finish_provider_usage(std::move(recorder), {});
  }
  EXPECT_EQ(keys.size(), 3u);
  std::set<std::string> written;
  for (const auto& row : rows()) written.insert(row.idempotency_key);
  // Comparing the sets, not just their sizes, shows that each row carries the key its recorder
  // handed out.
  EXPECT_EQ(written, keys);
}

// Eight threads make 12 calls each on one file, so 96 rows must be there at the end. The clock
// never moves here, which leaves the keys to tell the rows apart.
TEST_F(ProviderUsageTest, ConcurrentAppendsLoseNoRow) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 12;
  std::vector<support::ThreadHandle> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(support::spawn_thread("usage-" + std::to_string(t), [this, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        auto recorder = begin_provider_usage(folder, "meeting_chat", "deepseek", "deepseek-v4-pro", true, clock);
        // Half finish, half are dropped: both paths append under the lock.
        if ((t + i) % 2 == 0) finish_provider_usage(std::move(recorder), {t, i, 0, 1, std::nullopt});
      }
    }));
  }
  // Every thread must have ended before the file is read, as a row may be written as late as the
  // end of a thread's last loop pass.
  for (auto& thread : threads) ASSERT_TRUE(thread.join());
  auto recorded = rows();
  EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kThreads * kCallsEach));
  std::set<std::string> keys;
  for (const auto& row : recorded) keys.insert(row.idempotency_key);
  EXPECT_EQ(keys.size(), recorded.size());
}

}  // namespace
}  // namespace hesk::meeting
