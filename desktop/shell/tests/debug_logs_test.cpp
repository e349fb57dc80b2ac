// Log tails, the debug-logs record and the backend log's last lines.

#include "desktop/shell/logging/debug_logs.h"
#include "desktop/shell/logging/run_start_marker.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/paths/testing/temp_folder.h"
#include "desktop/shell/logging/log_tail.h"

namespace hesk::shell {
namespace {

// One file size and what must come of it: `kept` counts the bytes expected from the end, so the
// text starts at size - kept.
struct TailCase {
  const char* name;
  std::size_t size;
  bool truncated;
  std::size_t kept;
};

TEST(ReadLogTail, ReadsAtMost240000BytesFromTheEnd) {
  core::testing::TempFolder temp;
  const TailCase cases[] = {
      {"small", 10, false, 10},
      {"exactly the bound", 240'000, false, 240'000},
      {"one byte over", 240'001, true, 240'000},
      {"far over", 700'000, true, 240'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    // The repeating alphabet makes a wrong offset visible: at 240,001 bytes the tail must start at
    // offset 1, with 'b'.
    for (std::size_t i = 0; i < c.size; ++i) bytes += static_cast<char>('a' + i % 26);
    auto file = temp.write("t.log", bytes);
    LogTail tail = read_log_tail(file, "");
    EXPECT_EQ(tail.truncated, c.truncated);
    EXPECT_EQ(tail.text, bytes.substr(c.size - c.kept));
  }
}

TEST(ReadLogTail, AMultiByteCharacterCutAtTheStartBecomesAReplacementCharacter) {
  core::testing::TempFolder temp;
  // "é" is two bytes; one byte over the bound leaves its second byte first.
  auto file = temp.write("t.log", "é" + std::string(239'999, 'z'));
  LogTail tail = read_log_tail(file, "");
  EXPECT_TRUE(tail.truncated);
  EXPECT_EQ(tail.text.substr(0, 3), "\xEF\xBF\xBD");
  // The file has 240,001 bytes, so the read starts at the second byte of the é. That byte alone is
  // not valid UTF-8 and becomes three bytes, so the text, at 240,002 bytes, is longer than the
  // bound on what is read.
  EXPECT_EQ(tail.text.size(), 3 + 239'999u);
}

TEST(ReadLogTail, AMarkerCutsAtItsLastOccurrenceAndAnAbsentOneLeavesTheTailWhole) {
  core::testing::TempFolder temp;
  auto file = temp.write("hesk.log",
                         "old\n[main] hesk desktop starting v1\nrun one\n[main] hesk desktop starting v2\nrun two\n");
  // The cut falls just before the second banner, so the marker itself stays at the start of the
  // text.
  EXPECT_EQ(read_log_tail(file, kDesktopStartMarker).text, "[main] hesk desktop starting v2\nrun two\n");
  EXPECT_EQ(read_log_tail(file, "tolvane-backend build=").text,
            "old\n[main] hesk desktop starting v1\nrun one\n[main] hesk desktop starting v2\nrun two\n");
}

TEST(ReadLogTail, TruncatedStaysTrueWhenTheMarkerCutsFurther) {
  core::testing::TempFolder temp;
  std::string bytes(300'000, 'x');
  bytes += "MARK tail";
  auto file = temp.write("t.log", bytes);
  LogTail tail = read_log_tail(file, "MARK");
  // The tail first holds 239,991 x's and the 9 marked bytes, and the marker then cuts it to 9. The
  // flag tells that the file was longer than the bound, whatever the marker removed.
  EXPECT_EQ(tail.text, "MARK tail");
  EXPECT_TRUE(tail.truncated);
}

TEST(ReadLogTail, AMissingFileOrAFolderIsAnEmptyUntruncatedTail) {
  core::testing::TempFolder temp;
  // On Linux a folder can be opened for reading and fails only when read, so it is a different
  // failure from a missing file, with the same answer.
  for (const auto& path : {temp.path() / "missing.log", temp.make_folder("folder.log")}) {
    LogTail tail = read_log_tail(path, "");
    EXPECT_EQ(tail.text, "");
    EXPECT_FALSE(tail.truncated);
  }
}

TEST(GetDebugLogs, MissingFilesShowThePlaceholders) {
  core::testing::TempFolder temp;
  DebugLogs logs = get_debug_logs(temp.path());
  const std::string dir = temp.path().string();
  EXPECT_EQ(logs.desktop_path, dir + "/hesk.log");
  EXPECT_EQ(logs.backend_path, dir + "/backend.log");
  EXPECT_EQ(logs.breadcrumb_path, dir + "/crash-breadcrumbs.jsonl");
  EXPECT_EQ(logs.combined,
            fmt::format("── Tolvane desktop ({0}/hesk.log) ──\n(no desktop log found)\n\n"
                        "── tolvane-backend ({0}/backend.log) ──\n(no backend log found)\n\n"
                        "── crash breadcrumbs ({0}/crash-breadcrumbs.jsonl) ──\n(no crash breadcrumbs found)",
                        dir));
  // The placeholder goes into the combined text; the section's own field stays empty.
  EXPECT_EQ(logs.desktop, "");
  EXPECT_FALSE(logs.truncated);
}

TEST(GetDebugLogs, SectionsStartAtTheirMarkersAndLoseOnlyTrailingWhiteSpace) {
  core::testing::TempFolder temp;
  temp.write("hesk.log", "earlier run\n[main] hesk desktop starting 1.2\n  indented\n\n");
  temp.write("backend.log", "tolvane-backend build=a\nold\ntolvane-backend build=b\nready\n");
  temp.write("crash-breadcrumbs.jsonl", " \n\t\n");  // white space only counts as missing
  DebugLogs logs = get_debug_logs(temp.path());
  EXPECT_EQ(logs.desktop, "[main] hesk desktop starting 1.2\n  indented\n\n");
  EXPECT_EQ(logs.backend, "tolvane-backend build=b\nready\n");
  // The field keeps the raw text, while the combined record trims the section's end and, with
  // nothing left, shows the placeholder.
  EXPECT_EQ(logs.breadcrumbs, " \n\t\n");
  const std::string dir = temp.path().string();
  EXPECT_EQ(logs.combined,
            fmt::format("── Tolvane desktop ({0}/hesk.log) ──\n[main] hesk desktop starting 1.2\n  indented\n\n"
                        "── tolvane-backend ({0}/backend.log) ──\ntolvane-backend build=b\nready\n\n"
                        "── crash breadcrumbs ({0}/crash-breadcrumbs.jsonl) ──\n(no crash breadcrumbs found)",
                        dir));
  EXPECT_FALSE(logs.truncated);
  auto json = logs.to_json().dump();
  // Position 0 makes desktop_path the first key, and the closing brace in the last search makes
  // truncated the final one, so the key order is checked too.
  EXPECT_EQ(json.find(R"({"desktop_path":)"), 0u) << json;
  EXPECT_NE(json.find(R"(,"combined":)"), std::string::npos);
  EXPECT_NE(json.find(R"(,"truncated":false})"), std::string::npos);
}

TEST(GetDebugLogs, TheDesktopSectionStartsAtThisRunsOwnBannerNotALaterLaunchs) {
  core::testing::TempFolder temp;
  // Making the banner also records it for the whole process, and get_debug_logs looks for that
  // exact text first. The shared marker begins both banners, so a search for it alone would start
  // at the second and lose the error line.
  const std::string own = start_banner(temp.path() / "hesk.log");
  EXPECT_TRUE(own.starts_with(std::string(kDesktopStartMarker) + " — log file: ")) << own;
  EXPECT_EQ(own_start_marker(), own);
  // A second launch's banner names another process, and it came after this run's start-up error.
  const std::string second = std::string(kDesktopStartMarker) + " — log file: x (pid 1)";
  temp.write("hesk.log", "earlier run\n" + own + "\nERROR start-up went wrong\n" + second + "\nhanded over\n");
  EXPECT_EQ(get_debug_logs(temp.path()).desktop, own + "\nERROR start-up went wrong\n" + second + "\nhanded over\n");

  // With the own banner gone from the file (rotated away), the last banner of any run.
  temp.write("hesk.log", "earlier run\n" + second + "\nhanded over\n");
  EXPECT_EQ(get_debug_logs(temp.path()).desktop, second + "\nhanded over\n");
  // The recorded banner is process-wide, so it must be cleared or it would reach later tests.
  reset_own_start_marker_for_tests();
}

TEST(GetDebugLogs, AnyTruncatedTailMarksTheWhole) {
  core::testing::TempFolder temp;
  temp.write("crash-breadcrumbs.jsonl", std::string(240'001, 'b'));
  EXPECT_TRUE(get_debug_logs(temp.path()).truncated);
}

std::string numbered_lines(int count, std::string_view end) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("line {}{}", i, end);
  return out;
}

// The feed goes before each line but the first, so the text has none at its end, the shape
// read_backend_log answers in; numbered_lines ends each line, as a log file does.
std::string numbered_range(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) out += fmt::format("{}line {}", i == first ? "" : "\n", i);
  return out;
}

TEST(ReadBackendLog, AnswersTheLastLines) {
  core::testing::TempFolder temp;
  temp.write("backend.log", numbered_lines(1000, "\n"));
  EXPECT_EQ(read_backend_log(temp.path(), 0), "");
  // No count means the last 600 lines, which start at 1,000 - 600 + 1 = 401. A count of 0 is an
  // empty success, and one beyond the file gives all of it.
  EXPECT_EQ(read_backend_log(temp.path(), std::nullopt), numbered_range(401, 1000));
  EXPECT_EQ(read_backend_log(temp.path(), 3), numbered_range(998, 1000));
  EXPECT_EQ(read_backend_log(temp.path(), 5000), numbered_range(1, 1000));
}

TEST(ReadBackendLog, DropsCarriageReturnsAndKeepsEmptyLines) {
  core::testing::TempFolder temp;
  temp.write("backend.log", "a\r\nb\r\n\r\nc\r\n");
  EXPECT_EQ(read_backend_log(temp.path(), std::nullopt), "a\nb\n\nc");
  // The last two lines are an empty one and c, joined by one feed. The final CRLF ends c and does
  // not open another line.
  EXPECT_EQ(read_backend_log(temp.path(), 2), "\nc");
  temp.write("backend.log", "a\nno final feed");
  EXPECT_EQ(read_backend_log(temp.path(), 1), "no final feed");
  temp.write("backend.log", "a\n\n");
  EXPECT_EQ(read_backend_log(temp.path(), 1), "");
  EXPECT_EQ(read_backend_log(temp.path(), 2), "a\n");
}

// Reading backwards in chunks must give what splitting the whole file gives, also when a line
// or a CRLF pair straddles a chunk's edge.
TEST(ReadBackendLog, ChunkedReadingMatchesTheWholeFileAcrossChunkEdges) {
  core::testing::TempFolder temp;
  const std::string long_line(70'000, 'q');  // longer than one chunk
  // The body has 1 + 1 + 20,000 + 1 = 20,003 lines, so a count of 20,002 leaves out just the
  // first. The numbered lines fill over 200,000 bytes and grow from 8 to 12 bytes each, so chunk
  // edges can fall at different places within a line.
  const std::string body = "first\r\n" + long_line + "\r\n" + numbered_lines(20'000, "\r\n") + "last";
  temp.write("backend.log", body);
  EXPECT_EQ(read_backend_log(temp.path(), 1), "last");
  EXPECT_EQ(read_backend_log(temp.path(), 2), "line 20000\nlast");
  EXPECT_EQ(read_backend_log(temp.path(), 20'002), long_line + "\n" + numbered_range(1, 20'000) + "\nlast");
  EXPECT_EQ(read_backend_log(temp.path(), 20'003), "first\n" + long_line + "\n" + numbered_range(1, 20'000) + "\nlast");
}

TEST(ReadBackendLog, AMissingFileIsAnError) {
  core::testing::TempFolder temp;
  auto answer = read_backend_log(temp.path(), std::nullopt);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            fmt::format("could not read {}/backend.log: No such file or directory", temp.path().string()));
  // A count of 0 still fails here, although it gives an empty text for a file that exists, so a
  // caller can tell the two apart.
  EXPECT_FALSE(read_backend_log(temp.path(), 0).has_value());
}

TEST(BackendLogLocation, IsTheBackendLogInTheLogsFolder) {
  EXPECT_EQ(std::filesystem::path(backend_log_location()).filename(), "backend.log");
}

}  // namespace
}  // namespace hesk::shell
