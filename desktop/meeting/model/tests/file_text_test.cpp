// Whole-file reads of meeting files: what a missing file, a folder in its place, a planted link
// and a real file give, and that the meeting readers built on them answer instead of throwing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/file_text.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/telemetry_artifact.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;

TEST(FileText, ReadsFilesAndNamesEveryOtherCase) {
  core::testing::TempFolder root;
  const fs::path file = root.write("file.json", "{\"a\":1}");
  const fs::path outside = root.write("outside.txt", "secret");
  fs::create_directories(root.path() / "folder.json");
  // The link points at a real, readable file, so a refusal can only come from the link itself and
  // not from a missing target.
  fs::create_symlink(outside, root.path() / "link.json");
  struct Case {
    const char* name;
    fs::path path;
    FileLinks links;
    // Set when the read must succeed with exactly these bytes; empty when it must fail with the
    // error below, which is otherwise not looked at.
    std::optional<std::string> bytes;
    std::errc error;
  };
  const Case cases[] = {
      {"a file", file, FileLinks::refuse, "{\"a\":1}", {}},
      {"missing", root.path() / "none.json", FileLinks::refuse, std::nullopt, std::errc::no_such_file_or_directory},
      {"a folder", root.path() / "folder.json", FileLinks::refuse, std::nullopt, std::errc::is_a_directory},
      {"a link, refused", root.path() / "link.json", FileLinks::refuse, std::nullopt,
       std::errc::too_many_symbolic_link_levels},
      {"a link, followed", root.path() / "link.json", FileLinks::follow, "secret", {}},
  };
  for (const Case& c : cases) {
    auto read = read_file_bytes(c.path, c.links);
    if (c.bytes) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read, *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name << ": " << read.error().message();
    }
    // The text form reports the same bytes but folds each failure into an empty optional, so a
    // caller who needs the cause has to use read_file_bytes.
    EXPECT_EQ(read_file_text(c.path, c.links), c.bytes) << c.name;
  }
  // Only the absent path counts as missing. A folder in the file's place is a different failure,
  // and callers can tell the two apart.
  EXPECT_TRUE(is_missing_file(read_file_bytes(root.path() / "none.json").error()));
  EXPECT_FALSE(is_missing_file(read_file_bytes(root.path() / "folder.json").error()));
}

TEST(FileText, MeetingFilesReplacedByFoldersReadAsAbsentWithoutThrowing) {
  core::testing::TempFolder root;
  // The folders carry the exact names the two readers look for, so each reader finds an entry that
  // exists but cannot be read as a file.
  fs::create_directories(root.path() / "meeting.state.json");
  fs::create_directories(root.path() / std::string(kTelemetryFileName));
  // The equality check sits inside the no-throw check, so an exception is reported as a failure of
  // this line and the telemetry check still runs.
  EXPECT_NO_THROW(EXPECT_EQ(read_meeting_state(root.path()), std::nullopt));
  EXPECT_NO_THROW(EXPECT_EQ(load_telemetry_artifact(root.path()), std::nullopt));
}

}  // namespace
}  // namespace hesk::meeting
