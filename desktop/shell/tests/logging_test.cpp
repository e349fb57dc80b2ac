// The program's log composition: the filter, hesk.log and its rights, and a file that cannot open.

#include "desktop/shell/logging/logging.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/paths/testing/temp_folder.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

using support::log::Level;

// Installs `composed` for the scope, so lines go through the real outputs.
class Installed {
 public:
  // Any logger still installed is dropped first, so that this one can take its place. The composed
  // logging is passed by reference, and its logger is handed on to the log library.
  explicit Installed(const ComposedLogging& composed) {
    support::log::reset_logger_for_tests();
    EXPECT_TRUE(support::log::install_logger(composed.logger).has_value());
  }
  // Uninstalls the logger at the end of the scope, which lets the next run in the same process
  // install its own.
  ~Installed() { support::log::reset_logger_for_tests(); }
};

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ComposeLogging, TheDefaultFilterLetsHotkeyAndPasterDebugThrough) {
  core::testing::TempFolder temp;
  // An empty entry means that the variable is left unset. The other one ends in a part that does
  // not parse.
  for (const char* variable : {"", "info,hesk_hotkey=debug,not a directive=="}) {
    SCOPED_TRACE(variable);
    support::Env env = support::Env::hermetic();
    if (*variable) env.set("SPDLOG_LEVEL", variable);
    auto logger = compose_logging(temp.path(), env).logger;
    EXPECT_TRUE(logger->enabled(Level::Info, "hesk_desktop::shell"));
    EXPECT_TRUE(logger->enabled(Level::Debug, "hesk_hotkey"));
    // The second text does not mention hesk_paster, yet its debug lines pass. One bad part
    // therefore brings back the whole default filter; the good parts are not kept on their own.
    EXPECT_TRUE(logger->enabled(Level::Debug, "hesk_paster"));
    EXPECT_FALSE(logger->enabled(Level::Debug, "hesk_desktop::shell"));
  }
  support::Env env = support::Env::hermetic();
  env.set("SPDLOG_LEVEL", "debug");
  // A value that does parse replaces the default, so debug lines now pass for the shell as well.
  EXPECT_TRUE(compose_logging(temp.path(), env).logger->enabled(Level::Debug, "hesk_desktop::shell"));
}

TEST(ComposeLogging, TwoRunsLeaveTwoMarkersInOnePrivateLog) {
  core::testing::TempFolder temp;
  const auto logs = temp.path() / "Tolvane" / "logs";
  // Both rounds use the same folder, so the second has to add to the log that the first one left.
  for (int run = 1; run <= 2; ++run) {
    ComposedLogging composed = compose_logging(logs, support::Env::hermetic());
    ASSERT_TRUE(composed.file_open);
    EXPECT_EQ(composed.log_file, logs / "hesk.log");
    // Declared after the composed logging and so destroyed before it, at the end of each round.
    Installed installed(composed);
    ::testing::internal::CaptureStderr();
    support::log::info("hesk_desktop",
                       fmt::format("[main] hesk desktop starting — log file: {}", composed.log_file.string()));
    support::log::info("hesk_desktop", fmt::format("[main] run {}", run));
    ::testing::internal::GetCapturedStderr();
  }
  const std::string text = core::testing::read_file_or_missing(logs / "hesk.log");
  EXPECT_EQ(count_of(text, std::string(kStartMarkerPrefix)), 2u) << text;
  // The last marker belongs to the second run. Finding the first run's line before it shows that
  // the second run appended to the file.
  EXPECT_LT(text.find("[main] run 1"), text.rfind(kStartMarkerPrefix));

  struct stat st {};
  ASSERT_EQ(::stat((logs / "hesk.log").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // A folder also needs the execute bit for its owner to enter it, hence 0700 and not 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ComposeLogging, AnEarlierLogWithWiderRightsIsNarrowed) {
  core::testing::TempFolder temp;
  auto file = temp.write("hesk.log", "old run\n");
  ::chmod(file.c_str(), 0644);
  // Composing is enough to narrow the rights; no logger is installed and no line is written.
  compose_logging(temp.path(), support::Env::hermetic());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The old text is unchanged, so the file was not truncated when it was opened.
  EXPECT_EQ(core::testing::read_file_or_missing(file), "old run\n");
}

TEST(ComposeLogging, ALinkPlantedAsTheLogIsReplacedAndItsTargetNeitherWrittenNorNarrowed) {
  core::testing::TempFolder temp;
  const auto target = temp.write("elsewhere/notes.txt", "not a log\n");
  ::chmod(target.c_str(), 0644);
  const auto logs = temp.path() / "Tolvane" / "logs";
  std::filesystem::create_directories(logs);
  // The link sits exactly where the log belongs and leads to a file outside the log folder that
  // everyone may read.
  std::filesystem::create_symlink(target, logs / "hesk.log");

  ComposedLogging composed = compose_logging(logs, support::Env::hermetic());
  ASSERT_TRUE(composed.file_open);
  {
    Installed installed(composed);
    ::testing::internal::CaptureStderr();
    support::log::info("hesk_desktop", "[main] a line for the log");
    ::testing::internal::GetCapturedStderr();
  }
  // This check looks at the path itself and does not follow a link, so it holds once a plain file
  // has taken the link's place.
  EXPECT_FALSE(std::filesystem::is_symlink(logs / "hesk.log"));
  EXPECT_NE(core::testing::read_file_or_missing(logs / "hesk.log").find("[main] a line for the log"),
            std::string::npos);
  EXPECT_EQ(core::testing::read_file_or_missing(target), "not a log\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // A change of rights made through the link would have landed on the target, which still has its
  // 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ComposeLogging, ALogThatCannotOpenWarnsOnceAndTheMarkerGoesToStandardError) {
  core::testing::TempFolder temp;
  // A file where the folder should be: neither the folder nor hesk.log can be made, even by root.
  const auto logs = temp.write("blocked", "x") / "logs";
  ::testing::internal::CaptureStderr();
  // Standard error is captured from before this call, so a warning written while composing is
  // included.
  ComposedLogging composed = compose_logging(logs, support::Env::hermetic());
  EXPECT_FALSE(composed.file_open);
  {
    Installed installed(composed);
    support::log::info("hesk_desktop",
                       fmt::format("[main] hesk desktop starting — log file: {}", composed.log_file.string()));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string warning = fmt::format("[main] cannot open log file {}: ", composed.log_file.string());
  EXPECT_EQ(count_of(err, warning), 1u) << err;
  EXPECT_NE(err.find("; continuing with stderr logging only\n"), std::string::npos) << err;
  // The warning has to come before the start marker, which still reaches standard error without a
  // file.
  EXPECT_LT(err.find(warning), err.find(kStartMarkerPrefix)) << err;
}

}  // namespace
}  // namespace hesk::shell
