#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "core/reporter/diagnostics_queue.h"
#include "support/base/spawn_thread.h"

namespace hesk::core {
namespace {

using Lines = std::vector<std::string>;

TEST(BatchRemoval, DropsTheBatchFromTheFrontAndKeepsWhatFollows) {
  struct Case {
    const char* name;
    Lines file;
    Lines batch;
    Lines kept;
    std::size_t removed;
  };
  const Case cases[] = {
      {"whole batch at the front", {"a", "b", "c"}, {"a", "b"}, {"c"}, 2},
      {"blank lines before and inside the batch go", {"", " ", "a", "", "b", "c"}, {"a", "b"}, {"c"}, 2},
      {"blank lines after the batch stay", {"a", "", "c", ""}, {"a"}, {"", "c", ""}, 1},
      {"oldest batch lines already trimmed away", {"b", "c", "d"}, {"a", "b", "c"}, {"d"}, 2},
      {"whole batch trimmed away", {"x", "y"}, {"a", "b"}, {"x", "y"}, 0},
      {"file gone", {}, {"a"}, {}, 0},
      {"equal lines are matched in order", {"a", "a", "b"}, {"a", "a"}, {"b"}, 2},
  };
  for (const Case& c : cases) {
    BatchRemoval removal = lines_after_batch(c.file, c.batch);
    EXPECT_EQ(removal.kept, c.kept) << c.name;
    EXPECT_EQ(removal.removed, c.removed) << c.name;
  }
}

class QueueFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp.ok()); }
  std::filesystem::path file() const { return temp.path() / "diagnostics" / "queue.ndjson"; }
  std::string content() const { return testing::read_file_or_missing(file()); }

  testing::TempFolder temp;
};

TEST_F(QueueFile, AppendCreatesTheFolderAndEndsEachLineWithOneLineFeed) {
  DiagnosticsQueue queue(file());
  ASSERT_TRUE(queue.append(R"({"a":1})"));
  ASSERT_TRUE(queue.append(R"({"b":2})"));
  EXPECT_EQ(content(), "{\"a\":1}\n{\"b\":2}\n");
}

TEST_F(QueueFile, MissingFileGivesNoBatch) {
  DiagnosticsQueue queue(file());
  auto batch = queue.read_batch(50);
  ASSERT_TRUE(batch);
  EXPECT_FALSE(batch->has_value());
}

TEST_F(QueueFile, BatchSkipsBlankAndUnreadableLinesAndLeavesOutWhatDoesNotParse) {
  temp.write("diagnostics/queue.ndjson", "\n  \t\n{\"n\":1}\r\nnot json\n\xff\xfe bad utf8\n{\"n\":2}\n{\"n\":3}");
  DiagnosticsQueue queue(file());
  auto batch = queue.read_batch(3);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->has_value());
  EXPECT_EQ((*batch)->lines, (Lines{"{\"n\":1}", "not json", "{\"n\":2}"}));
  ASSERT_EQ((*batch)->events.size(), 2u);
  EXPECT_EQ((*batch)->events[1]["n"].as_i64(), 2);
}

TEST_F(QueueFile, RemovingABatchKeepsLinesAppendedAfterTheRead) {
  DiagnosticsQueue queue(file());
  for (const char* line : {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}) ASSERT_TRUE(queue.append(line));
  auto batch = queue.read_batch(2);
  ASSERT_TRUE(batch && batch->has_value());
  ASSERT_TRUE(queue.append("{\"n\":4}"));
  auto removed = queue.remove_batch((*batch)->lines);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(content(), "{\"n\":3}\n{\"n\":4}\n");
}

// The removal's rewrite and the cap's trim write the kept lines back; a line that ends in a
// carriage return of its own must read the same afterwards.
TEST_F(QueueFile, RewritesKeepLinesThatEndInACarriageReturnAsTheyRead) {
  temp.write("diagnostics/queue.ndjson", "{\"n\":1}\n{\"n\":2}\r\r\n{\"n\":3}\r\n");
  DiagnosticsQueue queue(file());
  auto batch = queue.read_batch(1);
  ASSERT_TRUE(batch && batch->has_value());
  ASSERT_EQ(queue.remove_batch((*batch)->lines).value_or(0), 1u);
  auto rest = queue.read_batch(50);
  ASSERT_TRUE(rest && rest->has_value());
  EXPECT_EQ((*rest)->lines, (Lines{"{\"n\":2}\r", "{\"n\":3}"}));

  // 6 bytes and a line of 25 pass the cap of 30; the trim to 29 keeps "a\r" and drops "x".
  temp.write("diagnostics/queue.ndjson", "x\na\r\r\n");
  DiagnosticsQueue capped(file(), QueueLimits{30, 29});
  const std::string line(24, 'z');
  ASSERT_TRUE(capped.append(line));
  auto trimmed = capped.read_batch(50);
  ASSERT_TRUE(trimmed && trimmed->has_value());
  EXPECT_EQ((*trimmed)->lines, (Lines{"a\r", line}));
}

TEST_F(QueueFile, CapDropsTheOldestWholeLines) {
  // Lines of 10 bytes with their line feed; the cap holds 10 of them, a trim leaves 6.
  DiagnosticsQueue queue(file(), QueueLimits{100, 60});
  for (int i = 0; i < 25; ++i) {
    std::string line = "line-" + std::to_string(1000 + i);
    ASSERT_TRUE(queue.append(line)) << i;
    EXPECT_LE(std::filesystem::file_size(file()), 100u) << i;
  }
  // 10 lines fill the cap; the 11th trims to the newest 5 plus itself, and so on.
  EXPECT_EQ(content(),
            "line-1015\nline-1016\nline-1017\nline-1018\nline-1019\n"
            "line-1020\nline-1021\nline-1022\nline-1023\nline-1024\n");
  ASSERT_TRUE(queue.append("line-1025"));
  EXPECT_EQ(content(), "line-1020\nline-1021\nline-1022\nline-1023\nline-1024\nline-1025\n");
}

TEST_F(QueueFile, LineLongerThanTheCapIsRefusedAndTheQueueKept) {
  DiagnosticsQueue queue(file(), QueueLimits{100, 60});
  ASSERT_TRUE(queue.append("keep"));
  EXPECT_FALSE(queue.append(std::string(60, 'x')));
  EXPECT_EQ(content(), "keep\n");
}

// A queue path that opens but cannot be read (here a folder) is an error, not an exception.
TEST_F(QueueFile, UnreadableQueueFailsRemovalWithAnError) {
  std::filesystem::create_directories(file());
  DiagnosticsQueue queue(file());
  const std::vector<std::string> batch = {"a"};
  auto removed = queue.remove_batch(batch);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().rfind("read diagnostics queue: ", 0), 0u) << removed.error();
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

// Appenders race the read-and-remove cycle; every line must end up either in a removed batch
// or still in the file, exactly once.
TEST_F(QueueFile, ConcurrentAppendsAndRemovalsLoseNothing) {
  DiagnosticsQueue queue(file());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  std::vector<support::ThreadHandle> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.push_back(support::spawn_thread("queue-writer", [&queue, t] {
      for (int i = 0; i < kPerThread; ++i) {
        (void)queue.append("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
      }
    }));
  }
  std::multiset<std::string> removed;
  std::atomic<bool> writing{true};
  support::ThreadHandle remover = support::spawn_thread("queue-remover", [&] {
    // Bounded: stops once writers are done and the file is drained, or after many rounds.
    for (int round = 0; round < 100'000; ++round) {
      bool done_writing = !writing.load();
      auto batch = queue.read_batch(7);
      if (!batch || !batch->has_value() || (*batch)->lines.empty()) {
        if (done_writing) return;
        continue;
      }
      auto count = queue.remove_batch((*batch)->lines);
      if (count) {
        // Removal takes the batch's last lines when a trim took its first ones.
        const Lines& lines = (*batch)->lines;
        removed.insert(lines.end() - static_cast<std::ptrdiff_t>(*count), lines.end());
      }
    }
  });
  for (auto& writer : writers) ASSERT_TRUE(writer.join());
  writing = false;
  ASSERT_TRUE(remover.join());

  std::multiset<std::string> seen = removed;
  auto rest = queue.read_batch(kThreads * kPerThread);
  ASSERT_TRUE(rest);
  if (rest->has_value()) seen.insert((*rest)->lines.begin(), (*rest)->lines.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

}  // namespace
}  // namespace hesk::core
