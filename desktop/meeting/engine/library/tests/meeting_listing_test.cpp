// The library's list over meeting folders whose state or files are not what processing leaves:
// each is still listed, and a state that cannot be read is said so on its row.
#include "desktop/meeting/engine/library/meeting_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/engine/library/tests/library_fixture.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;

// Counted by blanks this is six words, as the stamp's three parts count too.
constexpr std::string_view kCompletedTranscript =
    R"({"status":"completed","transcript":"[00:00 Speaker 1] hello there everyone"})";

// The audio and transcript are the same in each case and only the state file differs, so a bad
// state must neither drop the row nor change its status.
TEST(MeetingListing, AMeetingWhoseStateCannotBeReadIsListedAndSaysSo) {
  struct Case {
    const char* name;
    // Prepares the state file. It gets both the library and the meeting's folder, since one case
    // creates a folder at that place and the others write a file.
    std::function<void(const testing::MeetingLibraryFolder&, const fs::path&)> arrange;
    // Only the beginning is compared, because the rest depends on how the read failed. Without a
    // value the row must carry no error at all.
    std::optional<std::string> state_error;  // the start of the row's
  };
  const Case cases[] = {
      {"a folder in the state file's place",
       [](const testing::MeetingLibraryFolder&, const fs::path& folder) {
         fs::create_directories(folder / "meeting.state.json");
       },
       "failed to read meeting state: "},
      {"a state file that does not decode",
       [](const testing::MeetingLibraryFolder& library, const fs::path&) {
         library.write("local-1700000000000-0", "meeting.state.json", "{{{");
       },
       "failed to read meeting state: "},
      {"a readable state",
       [](const testing::MeetingLibraryFolder& library, const fs::path&) {
         library.write("local-1700000000000-0", "meeting.state.json", R"({"phase":"summarized","updated_at_ms":1})");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::MeetingLibraryFolder library;
    const fs::path folder = library.make_meeting("local-1700000000000-0");
    testing::write_track(folder / "mic.wav", testing::constant_samples(1600, 900));
    library.write("local-1700000000000-0", "meeting.transcript.json", kCompletedTranscript);
    // Runs last, when the meeting is otherwise complete.
    c.arrange(library, folder);

    const std::vector<LocalMeetingSummary> rows = list_local_meetings(library.meetings(), std::nullopt, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "local-1700000000000-0");
    // The status is "ended" in all three cases, so an unreadable state does not make a finished
    // meeting look as if it were still going on.
    EXPECT_EQ(rows[0].status, "ended");
    EXPECT_TRUE(rows[0].has_local_files);
    // Whether an error is present is asserted before its text is looked at, because reading an
    // empty optional below would be undefined.
    ASSERT_EQ(rows[0].state_error.has_value(), c.state_error.has_value());
    if (c.state_error) {
      EXPECT_TRUE(rows[0].state_error->starts_with(*c.state_error)) << *rows[0].state_error;
    }
  }
}

// One text file is enough for a row: no audio, JSON transcript or state file is needed.
TEST(MeetingListing, AFolderHoldingOnlyATranscriptTextIsListed) {
  const testing::MeetingLibraryFolder library;
  library.write("local-1700000000000-0", "meeting.transcript.txt", "[00:00 Speaker 1] hello there everyone\n");
  const std::vector<LocalMeetingSummary> rows = list_local_meetings(library.meetings(), std::nullopt, {});
  ASSERT_EQ(rows.size(), 1u);
  // The words of the line's stamp are counted with the spoken ones: "[00:00", "Speaker" and "1]"
  // make three, and "hello there everyone" three more.
  EXPECT_EQ(rows[0].word_count, 6u);
  EXPECT_TRUE(rows[0].has_local_files);
}

}  // namespace
}  // namespace hesk::meeting
