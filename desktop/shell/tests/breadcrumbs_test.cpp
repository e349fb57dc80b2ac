// Breadcrumbs: the ring and its trail, the file lines, the clock and the lock-holder record.

#include "desktop/shell/logging/breadcrumbs.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/paths/testing/temp_folder.h"
#include "support/base/text.h"
#include "support/time/manual_clock.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;

// A line that is not JSON fails the test and is left out of the result. A file that cannot be
// opened gives an empty list, so callers assert the size before they index.
std::vector<support::json::Value> file_lines(const std::filesystem::path& file) {
  std::vector<support::json::Value> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto parsed = support::json::Value::parse(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

class BreadcrumbsTest : public ::testing::Test {
 protected:
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  core::testing::TempFolder temp;
  // Members are initialised in declaration order: the trail needs the clock and the path, and the
  // path needs the temporary folder, so the order must stay.
  std::filesystem::path file = temp.path() / "a" / "logs" / "crash-breadcrumbs.jsonl";
  BreadcrumbTrail trail{clock, file};
};

TEST_F(BreadcrumbsTest, AFullFileIsRotatedWithOneOlderKept) {
  // Forty lines of over 30 bytes come to more than 1,200 bytes, so the 400-byte bound is passed
  // more than once and the oldest lines are gone by the end.
  BreadcrumbTrail small{clock, file, support::SizeRotation{400, 1}};
  for (int i = 0; i < 40; ++i) small.push("step:" + std::to_string(i));
  EXPECT_LE(std::filesystem::file_size(file), 400u + 100u);
  ASSERT_TRUE(std::filesystem::exists(support::rotated_path(file, 1)));
  EXPECT_FALSE(std::filesystem::exists(support::rotated_path(file, 2)));
  // The newest line is in the live file, its predecessors in the rotated one, none lost between.
  const auto live = file_lines(file);
  const auto older = file_lines(support::rotated_path(file, 1));
  ASSERT_FALSE(live.empty());
  ASSERT_FALSE(older.empty());
  EXPECT_EQ(live.back()["ev"].as_string(), "step:39");
  // A step of exactly one shows that rotation fell between two lines. If both numbers were
  // missing, this would compare 1 with 0 and still fail.
  EXPECT_EQ(older.back()["seq"].as_u64().value_or(0) + 1, live.front()["seq"].as_u64().value_or(0));
}

TEST_F(BreadcrumbsTest, TheRingKeepsTheNewest32AndTheTrailTheNewest20OldestFirst) {
  for (int i = 1; i <= 33; ++i) {
    trail.push("step:" + std::to_string(i));
    clock->advance(10ms);
  }
  auto ring = trail.ring();
  ASSERT_EQ(ring.size(), 32u);
  EXPECT_EQ(ring.front().ev, "step:2");
  EXPECT_EQ(ring.back().ev, "step:33");

  auto recent = trail.recent();
  ASSERT_EQ(recent.size(), 20u);
  // The last 20 of 33 start at 33 - 20 + 1 = 14. For i = 0 that is step:14, 200 ms old; for i = 19
  // it is step:33, 10 ms old.
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(recent[i]["ev"].as_string(), "step:" + std::to_string(14 + i));
    // Each was pushed 10 ms before the next, and the clock moved 10 ms after the last.
    EXPECT_EQ(recent[i]["ago_ms"].as_u64(), (20 - i) * 10u);
  }
  // The file keeps every line, with seq counting from 1.
  auto lines = file_lines(file);
  ASSERT_EQ(lines.size(), 33u);
  // Step 1 has left the ring, so its time is worked out from step 2, pushed 10 ms later. Comparing
  // the whole dump also fixes the key order.
  EXPECT_EQ(lines.front().dump(), fmt::format(R"({{"ev":"step:1","seq":1,"t_ms":{}}})", ring.front().t_ms - 10));
  EXPECT_EQ(lines.back()["seq"].as_u64(), 33u);
}

TEST_F(BreadcrumbsTest, ALongTextIsCutTo240CharactersInTheFileOnlyAndLineBreaksBecomeSpaces) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "é";  // two bytes each: the cut counts characters
  trail.push(long_text);
  trail.push("tray:click\nsecond\r\nthird");

  auto recent = trail.recent();
  EXPECT_EQ(recent[0]["ev"].as_string(), long_text);
  EXPECT_EQ(recent[1]["ev"].as_string(), "tray:click\nsecond\r\nthird");

  auto lines = file_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["ev"].as_string(), support::cut_to_chars(long_text, 240));
  // 240 two-byte characters are 480 bytes; a cut by bytes would leave 240.
  EXPECT_EQ(lines[0]["ev"].as_string()->size(), 480u);
  // Each of the two characters of CRLF becomes a space of its own, hence the double gap.
  EXPECT_EQ(lines[1]["ev"].as_string(), "tray:click second  third");
}

TEST_F(BreadcrumbsTest, AClockSetBackGivesAgoZero) {
  trail.push("recovery:attempt");
  // With the first push at T, the second is at T - 5 s and the reading at T - 3 s. The first
  // entry's age would be -3 s and is held at zero; the second's is 2 s.
  clock->set_wall_now(clock->wall_now() - 5s);
  trail.push("recovery:done");
  clock->advance(2s);
  auto recent = trail.recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["ago_ms"].as_u64(), 0u);  // recorded 3 s "in the future"
  EXPECT_EQ(recent[1]["ago_ms"].as_u64(), 2000u);
}

TEST_F(BreadcrumbsTest, SeqStartsAgainAtOneInANewProcessAndEarlierLinesStay) {
  trail.push("first:run");
  trail.push("first:run_again");
  // A second trail on the same file stands in for a new process. The counter belongs to the trail
  // object and is not read back, so seq is unique within one run, not within the file.
  BreadcrumbTrail next_run(clock, file);
  next_run.push("second:run");
  auto lines = file_lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["seq"].as_u64(), 1u);
  EXPECT_EQ(lines[1]["seq"].as_u64(), 2u);
  EXPECT_EQ(lines[2]["seq"].as_u64(), 1u);
  EXPECT_EQ(lines[2]["ev"].as_string(), "second:run");
  EXPECT_EQ(next_run.recent().size(), 1u);
}

TEST_F(BreadcrumbsTest, TheFoldersItMakesAndTheFileAreTheUsersOnly) {
  trail.push("guard:recovered:run_event");
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Both folders are checked, since making a nested path can give parents another mode than the
  // last folder. The mask drops the file-type bits in st_mode.
  ASSERT_EQ(::stat(file.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BreadcrumbsTest, AFileThatCannotBeWrittenStillKeepsTheRingEntry) {
  // A regular file in the folder's place makes the write fail for any user, whereas removed
  // permissions would not stop root.
  BreadcrumbTrail blocked(clock, temp.write("not-a-folder", "x") / "crash-breadcrumbs.jsonl");
  blocked.push("lock:poison_recovered");
  ASSERT_EQ(blocked.ring().size(), 1u);
  EXPECT_EQ(blocked.ring()[0].ev, "lock:poison_recovered");
}

TEST_F(BreadcrumbsTest, APoisonedRingKeepsFileLinesAndGivesAnEmptyTrailWithoutWedging) {
  trail.push("recovery:attempt");
  trail.poison_ring_for_tests();
  trail.push("heal:stuck_recording_finish");  // must not block or throw
  EXPECT_EQ(trail.recent().dump(), "[]");
  EXPECT_TRUE(trail.ring().empty());
  auto lines = file_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["ev"], support::json::Value("heal:stuck_recording_finish"));
  // The number is 2, so the counter goes on although the ring can no longer be used.
  EXPECT_EQ(lines[1]["seq"], support::json::Value(2));
}

TEST_F(BreadcrumbsTest, ConcurrentPushesWriteWholeLinesWithDistinctSeq) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) trail.push(fmt::format("thread{}:{}", t, std::string(100, 'x')));
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = file_lines(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::uint64_t> seqs;
  for (const auto& line : lines) seqs.insert(*line["seq"].as_u64());
  EXPECT_EQ(seqs.size(), lines.size());
  // 200 distinct numbers with a highest of 200, counted from 1, leave no gap.
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(trail.ring().size(), 32u);
}

TEST(DiagNowMs, CountsWholeMillisecondsAndZeroBefore1970) {
  support::ManualClock clock;
  clock.set_wall_now(support::WallTime(std::chrono::microseconds(1'700'000'000'123'999)));
  EXPECT_EQ(diag_now_ms(clock), 1'700'000'000'123u);
  clock.set_wall_now(support::WallTime(-1s));
  EXPECT_EQ(diag_now_ms(clock), 0u);
}

TEST(LockHolderRecord, ReportsTheHolderAndHowLongItHeldTheLock) {
  LockHolderRecord record;
  EXPECT_EQ(record.report(5'000).dump(), R"({"held_ms":0,"holder":"none"})");
  record.set("record_key.press", 4'000);
  // The caller passes the present time in milliseconds: 5,250 - 4,000 gives 1,250, while 3,000 -
  // 4,000 below is held at 0 instead of going negative.
  EXPECT_EQ(record.report(5'250).dump(), R"({"held_ms":1250,"holder":"record_key.press"})");
  EXPECT_EQ(record.report(3'000).dump(), R"({"held_ms":0,"holder":"record_key.press"})");  // clock set back
  record.clear();
  EXPECT_EQ(record.report(6'000).dump(), R"({"held_ms":0,"holder":"none"})");
}

TEST(ProcessBreadcrumbs, TheFreeFunctionsUseTheProcessTrail) {
  core::testing::TempFolder temp;
  auto clock = std::make_shared<support::ManualClock>();
  replace_process_breadcrumbs_for_tests(std::make_shared<BreadcrumbTrail>(clock, temp.path() / "b.jsonl"));
  push_breadcrumb(std::string("heal:stuck_recording_finish"));
  push_breadcrumb_str("recovery:attempt");
  auto recent = recent_breadcrumbs();
  // The test's trail is taken out before the first assertion, because a failed ASSERT returns at
  // once and would leave it in place for later tests.
  replace_process_breadcrumbs_for_tests(nullptr);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1]["ev"].as_string(), "recovery:attempt");
  EXPECT_EQ(file_lines(temp.path() / "b.jsonl").size(), 2u);
  EXPECT_EQ(breadcrumbs_path().filename(), "crash-breadcrumbs.jsonl");
  EXPECT_EQ(backend_log_path().parent_path(), breadcrumbs_path().parent_path());
}

}  // namespace
}  // namespace hesk::shell
