/*
 * Exercises the small state file of a meeting folder: its exact text, which records are accepted,
 * and what happens when the folder is gone or a write fails. Writes take their time from a manual
 * clock, and the result is checked both as raw text and through the readers. The strict loader
 * tells an unreadable file from a missing one, while the plain reader reports no state for both. A
 * last group covers threads that write while another reads, the settled phases and the clock
 * conversion.
 */
#include "desktop/meeting/model/processing_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/paths/testing/temp_folder.h"
#include "support/fs/atomic_write.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;

struct MeetingStateFile : ::testing::Test {
  core::testing::TempFolder temp;
  support::ManualClock clock;  // wall time 2024-01-01T00:00:00Z
  fs::path folder;

  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    folder = temp.path() / "local-1";
    fs::create_directories(folder);
  }
  // Gives an empty string when the file cannot be opened, so a missing file and an empty one look
  // the same here.
  std::string file_text() const {
    std::ifstream in(folder / kMeetingStateFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes straight to the file without a temporary sibling, which allows content that the real
  // writer would not produce.
  void write_file(std::string_view text) const {
    std::ofstream(folder / kMeetingStateFileName, std::ios::binary) << text;
  }
};

TEST_F(MeetingStateFile, WritesPhaseAndTimeAndTheErrorOnlyWhenThereIsOne) {
  ASSERT_TRUE(write_meeting_state(folder, "transcribed", std::nullopt, clock));
  EXPECT_EQ(file_text(), "{\n  \"phase\": \"transcribed\",\n  \"updated_at_ms\": 1704067200000\n}");
  auto plain = read_meeting_state(folder);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (MeetingProcessingState{"transcribed", 1704067200000, std::nullopt}));

  // The second record must show 1704067200000 + 1500 ms, which proves that the time is taken anew
  // for every write.
  clock.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(write_meeting_state(folder, "cancelled", "processing cancelled by user", clock));
  EXPECT_EQ(file_text(),
            "{\n  \"phase\": \"cancelled\",\n  \"updated_at_ms\": 1704067201500,\n"
            "  \"error\": \"processing cancelled by user\"\n}");
  EXPECT_EQ(read_meeting_phase(folder), "cancelled");
  EXPECT_EQ(read_meeting_state(folder)->error, "processing cancelled by user");
  EXPECT_FALSE(fs::exists(support::tmp_path_for(folder / kMeetingStateFileName)));
}

TEST_F(MeetingStateFile, ReadsValidRecordsAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<MeetingProcessingState> expected;
  };
  // The phase is not checked against a list, but both it and a whole, non-negative time are
  // required. A null error equals an absent one, unknown members are ignored, and a repeated
  // member makes the record invalid.
  const Case cases[] = {
      {"no error member", R"({"phase": "summarized", "updated_at_ms": 1})",
       MeetingProcessingState{"summarized", 1, {}}},
      {"null error", R"({"error": null, "updated_at_ms": 2, "phase": "failed"})",
       MeetingProcessingState{"failed", 2, {}}},
      {"unknown members", R"({"phase": "recording", "updated_at_ms": 3, "pid": 9, "x": {}})",
       MeetingProcessingState{"recording", 3, {}}},
      {"white space after", "{\"phase\": \"failed\", \"updated_at_ms\": 4, \"error\": \"boom\"}\n\n",
       MeetingProcessingState{"failed", 4, "boom"}},
      {"no updated_at_ms", R"({"phase": "failed"})", std::nullopt},
      {"no phase", R"({"updated_at_ms": 1})", std::nullopt},
      {"negative time", R"({"phase": "failed", "updated_at_ms": -1})", std::nullopt},
      {"fractional time", R"({"phase": "failed", "updated_at_ms": 1.5})", std::nullopt},
      {"phase not a string", R"({"phase": 3, "updated_at_ms": 1})", std::nullopt},
      {"error not a string", R"({"phase": "failed", "updated_at_ms": 1, "error": 5})", std::nullopt},
      {"trailing text", R"({"phase": "failed", "updated_at_ms": 1} x)", std::nullopt},
      {"repeated phase", R"({"phase": "failed", "phase": "recording", "updated_at_ms": 1})", std::nullopt},
      {"not JSON", "recording", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "{\"phase\": \"f\xff\", \"updated_at_ms\": 1}", std::nullopt},
  };
  for (const Case& c : cases) {
    // Replaces the previous text completely, so the cases do not affect each other.
    write_file(c.text);
    EXPECT_EQ(read_meeting_state(folder), c.expected) << c.name;
  }
  fs::remove(folder / kMeetingStateFileName);
  EXPECT_EQ(read_meeting_state(folder), std::nullopt);
  EXPECT_EQ(read_meeting_phase(folder), std::nullopt);
}

TEST_F(MeetingStateFile, AFileThatCannotBeReadIsAnErrorAndAMissingOneIsNoState) {
  auto missing = load_meeting_state(folder);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);

  // A folder under the file's name exists but cannot be read as text, which forces a read error
  // without changing permissions.
  fs::create_directories(folder / kMeetingStateFileName);
  auto unreadable = load_meeting_state(folder);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "failed to read meeting state: Is a directory");
  EXPECT_EQ(read_meeting_state(folder), std::nullopt) << "the plain reader still sees no state";
}

TEST_F(MeetingStateFile, AWriteIntoADeletedFolderCreatesNothing) {
  fs::remove_all(folder);
  // Reported as success although nothing is written: a job that ends after its meeting was deleted
  // has no state left to record.
  EXPECT_TRUE(write_meeting_state(folder, "transcribing", "late", clock));
  EXPECT_FALSE(fs::exists(folder));

  // A file where the folder should be is no meeting folder either.
  std::ofstream(folder) << "x";
  EXPECT_TRUE(write_meeting_state(folder, "transcribing", std::nullopt, clock));
  EXPECT_TRUE(fs::is_regular_file(folder));
}

TEST_F(MeetingStateFile, AFailedWriteIsLoggedAndReturnedAndKeepsTheOldFile) {
  // Leaves a good record behind, against which the file is compared after the failed write.
  ASSERT_TRUE(write_meeting_state(folder, "recording", std::nullopt, clock));
  const std::string before = file_text();
  // The temporary sibling cannot be created while a folder holds its name.
  fs::create_directory(support::tmp_path_for(folder / kMeetingStateFileName));

  support::log::testing::ScopedRecordingLogger logs;
  auto written = write_meeting_state(folder, "failed", "boom", clock);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), ::testing::StartsWith("failed to write meeting state: "));
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "[meeting_engine] failed to write meeting state"));
  EXPECT_EQ(file_text(), before);
}

// Two writers make 100 writes each while a reader polls. Writers that shared a temporary file
// without taking turns could fail or expose a partial record.
TEST_F(MeetingStateFile, WritersOnSeveralThreadsNeverLeaveABrokenOrMissingFile) {
  // Written before the threads start, so the reader may count every absent state as an error.
  ASSERT_TRUE(write_meeting_state(folder, "recording", std::nullopt, clock));
  constexpr int kWrites = 100;
  std::atomic<int> failed_writes{0};
  std::atomic<int> bad_reads{0};
  std::atomic<bool> writing{true};
  // Captures the counters by reference, so both writer threads have to be joined before this test
  // returns.
  auto writer = [&](std::string phase, std::optional<std::string> error, fs::path spelling) {
    for (int i = 0; i < kWrites; ++i) {
      if (!write_meeting_state(spelling, phase, error, clock)) failed_writes.fetch_add(1);
    }
  };
  std::thread reader([&] {
    while (writing.load()) {
      if (!read_meeting_state(folder)) bad_reads.fetch_add(1);
    }
  });
  // The exit step and the job worker, each naming the folder its own way.
  std::thread exit_step(writer, "transcribing",
                        "processing interrupted because Tolvane closed; it will resume on next launch.", folder);
  // The link leads to the same folder by another path, so any locking between writers must not
  // depend on the path as spelled.
  const fs::path link = temp.path() / "linked";
  fs::create_directory_symlink(folder, link);
  std::thread job_worker(writer, "transcribed", std::nullopt, link);
  exit_step.join();
  job_worker.join();
  // Cleared after both writers are done, so the reader covers the whole period; without it the
  // join below would never return.
  writing = false;
  reader.join();

  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  auto last = read_meeting_state(folder);
  ASSERT_TRUE(last);
  // Either writer may come last, so both phases are valid.
  EXPECT_TRUE(last->phase == "transcribing" || last->phase == "transcribed") << last->phase;
}

TEST(MeetingPhases, SettledPhasesAreTheFourEndStates) {
  for (const char* phase : {"transcribed", "summarized", "failed", "cancelled"}) EXPECT_TRUE(is_settled_phase(phase));
  // "Failed" shows that upper and lower case matter.
  for (const char* phase : {"recording", "transcribing", "", "Failed"}) EXPECT_FALSE(is_settled_phase(phase));
}

TEST(NowUnixMs, CountsFromTheEpochAndNeverGoesBelowZero) {
  support::ManualClock clock;
  EXPECT_EQ(now_unix_ms(clock), 1704067200000U);
  // Five seconds before the epoch is -5000 ms, which would become a huge number as unsigned; the
  // result stops at 0.
  clock.set_wall_now(support::WallTime(std::chrono::seconds(-5)));
  EXPECT_EQ(now_unix_ms(clock), 0U);
}

}  // namespace
}  // namespace hesk::meeting
