/*
 * Tests the file and standard-error sinks against real files and a captured stream. Events carry
 * fixed times, so the expected text can be computed with the same formatter the sinks use. Each
 * file test works in its own temporary folder, and the cases cover rotation, appending across
 * opens, folder creation and the two ways a failed open is reported.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log/console_sink.h"
#include "support/log/file_sink.h"
#include "support/log/line_format.h"

namespace support::log {
namespace {

namespace fs = std::filesystem;

// Info level, fixed target and one field; only time and message vary between events.
LogEvent event_at(long long micros, std::string message) {
  return LogEvent{Level::Info,  "hesk_desktop",
                  {},           std::move(message),
                  {{"n", "1"}}, std::chrono::system_clock::time_point(std::chrono::microseconds(micros))};
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the folder's
    // name is known only after the call.
    std::string pattern = (fs::path(::testing::TempDir()) / "log-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(LogFileTest, AFullFileIsRotatedAndOnlyTheKeptOnesStay) {
  const fs::path path = dir_ / "hesk.log";
  const std::string line = format_line(event_at(0, "a line of forty-odd bytes")) + "\n";
  const SizeRotation rotation{line.size() * 4, 2};  // four lines to a file
  auto sink = open_log_file_sink(path, rotation);
  ASSERT_TRUE(sink.has_value()) << sink.error();
  for (int i = 0; i < 14; ++i) (*sink)->write(event_at(0, "a line of forty-odd bytes"));
  // 14 lines: three full files rotated (the oldest of them dropped), two in the live one.
  EXPECT_EQ(read_all(path), line + line);
  EXPECT_EQ(read_all(rotated_path(path, 1)), line + line + line + line);
  EXPECT_EQ(read_all(rotated_path(path, 2)), line + line + line + line);
  EXPECT_FALSE(fs::exists(rotated_path(path, 3)));
  // Live and rotated files alike must be readable and writable by their owner alone.
  for (const fs::path& file : {path, rotated_path(path, 1)}) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}

TEST_F(LogFileTest, AppendsLinesAcrossOpens) {
  fs::path path = dir_ / "hesk.log";
  // The temporary stream closes at the end of the statement, so its text is on disk before the
  // sink opens the file.
  std::ofstream(path) << "older run\n";
  {
    auto sink = open_log_file_sink(path);
    ASSERT_TRUE(sink.has_value()) << sink.error();
    (*sink)->write(event_at(0, "[main] hesk desktop starting"));
    (*sink)->write(event_at(1, "second"));
    // Written through at once: readable while the sink is still open.
    EXPECT_EQ(read_all(path), "older run\n" + format_line(event_at(0, "[main] hesk desktop starting")) + "\n" +
                                  format_line(event_at(1, "second")) + "\n");
  }
  // The first sink is gone by now, so this stands for a later run: it must add to the file, not
  // truncate it.
  auto again = open_log_file_sink(path);
  ASSERT_TRUE(again.has_value());
  (*again)->write(event_at(2, "next run"));
  EXPECT_EQ(read_all(path), "older run\n" + format_line(event_at(0, "[main] hesk desktop starting")) + "\n" +
                                format_line(event_at(1, "second")) + "\n" + format_line(event_at(2, "next run")) +
                                "\n");
}

TEST_F(LogFileTest, StartUpOpenCreatesTheFolder) {
  fs::path path = dir_ / "Tolvane" / "logs" / "hesk.log";
  ::testing::internal::CaptureStderr();
  // Unlike the plain open, this one makes the missing parent folders first, and it stays silent
  // when that works.
  auto sink = open_log_file_or_warn(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(sink, nullptr);
  sink->write(event_at(0, "hello"));
  EXPECT_EQ(read_all(path), format_line(event_at(0, "hello")) + "\n");
}

TEST_F(LogFileTest, StartUpOpenFailureWarnsOnceOnStandardError) {
  // A regular file where the folder should be: neither the folder nor the file can be made.
  std::ofstream(dir_ / "blocker") << "x";
  // Creating the folders fails too, but that error is ignored; the text in the warning comes from
  // the open that follows.
  fs::path path = dir_ / "blocker" / "logs" / "hesk.log";
  ::testing::internal::CaptureStderr();
  auto sink = open_log_file_or_warn(path);
  EXPECT_EQ(sink, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[main] cannot open log file " + path.string() +
                                                          ": Not a directory; continuing with stderr logging only\n");
}

TEST_F(LogFileTest, OpenFailureGivesTheSystemErrorText) {
  // The plain open creates no folders, so a missing parent is reported to the caller and nothing
  // is printed.
  auto sink = open_log_file_sink(dir_ / "missing" / "hesk.log");
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error(), "No such file or directory");
}

TEST(StderrSink, WritesOneLinePerEvent) {
  // Made before the capture starts: the capture redirects the descriptor, so a sink already
  // holding stderr is caught as well.
  auto sink = make_stderr_sink();
  ::testing::internal::CaptureStderr();
  sink->write(event_at(5, "to the console"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), format_line(event_at(5, "to the console")) + "\n");
}

}  // namespace
}  // namespace support::log
