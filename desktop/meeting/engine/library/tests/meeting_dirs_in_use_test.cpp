// The order of the candidate meeting folders: asked-for, recording, processed, then newest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/meeting/engine/library/meeting_dirs_in_use.h"
#include "desktop/meeting/engine/library/tests/library_fixture.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole order in one list. A folder that several sources name appears once, at its earliest
// place: "b" comes from the session and "c" from the job, so neither is repeated among the listed
// ones.
TEST(MeetingDirsInUse, AskedForThenSessionThenJobThenNewestWithoutDuplicates) {
  testing::MeetingLibraryFolder library;
  for (const char* id : {"a", "b", "c", "d"}) library.make_meeting(id);
  // A plain file among the meetings must not become a candidate, while a folder whose name starts
  // with a dot does.
  library.root().write("Glossmere/meetings/loose-file", "not a folder");
  library.make_meeting(".digests");
  library.set_age("a", 40s);
  library.set_age("b", 30s);
  library.set_age("c", 20s);
  library.set_age("d", 10s);
  library.set_age(".digests", 50s);

  MeetingEngineState state;
  *state.session.lock() = ActiveMeetingSession{"b", library.meeting("b"), {}, {}, 0};
  {
    // The text and JSON paths lie in the same folder, so "c" must be added only once. The guard
    // ends with this block, before the state is passed on.
    auto status = state.transcription->lock();
    status->transcript_text_path = library.meeting("c") / "mic.transcript.txt";
    status->transcript_json_path = library.meeting("c") / "mic.transcript.json";
    // The job's files may lie outside the meetings folder; their folder is a candidate all the
    // same, and it need not exist.
    status->diarization.json_path = library.root().path() / "elsewhere" / "diarization.json";
  }
  // "ghost" is first because it was asked for, though no such folder exists. After the engine's
  // folders come the listed ones by age, 10, 40 and 50 seconds: d, a, .digests.
  const std::vector<fs::path> expected = {
      library.meeting("ghost"), library.meeting("b"), library.meeting("c"),        library.root().path() / "elsewhere",
      library.meeting("d"),     library.meeting("a"), library.meeting(".digests"),
  };
  // Blanks around the id are trimmed here, while the scan compares the id as given and finds
  // nothing for " abc ".
  EXPECT_EQ(meeting_dirs_in_use(state, library.meetings(), "  ghost \t"), expected);
}

// An id that is blank, is a dot name or contains a separator could lead to the meetings folder
// itself or out of it. It is ignored rather than reported, and the listed folders still follow.
// The backslash is refused as well, though it is no separator on every platform.
TEST(MeetingDirsInUse, AnIdThatIsNoPlainNameIsLeftOut) {
  testing::MeetingLibraryFolder library;
  library.make_meeting("only");
  MeetingEngineState state;
  const std::vector<fs::path> just_listed = {library.meeting("only")};
  for (const char* id : {"", "   ", ".", "..", "../x", "a/b", "a\\b"}) {
    EXPECT_EQ(meeting_dirs_in_use(state, library.meetings(), id), just_listed) << '"' << id << '"';
  }
  EXPECT_EQ(meeting_dirs_in_use(state, library.meetings(), std::nullopt), just_listed);
}

// Of 80 folders only the 50 newest are listed. Folder m79 is 1000 - 79 = 921 seconds old and comes
// first; m30, at 970 seconds, is the last one in, and m29 is cut.
TEST(MeetingDirsInUse, ListsTheFiftyNewestFolders) {
  testing::MeetingLibraryFolder library;
  std::vector<fs::path> newest;
  for (int i = 0; i < 80; ++i) {
    const std::string id = "m" + std::to_string(i);
    library.make_meeting(id);
    library.set_age(id, std::chrono::seconds(1000 - i));  // a higher number is newer
  }
  for (int i = 79; i >= 30; --i) newest.push_back(library.meeting("m" + std::to_string(i)));
  MeetingEngineState state;
  EXPECT_EQ(meeting_dirs_in_use(state, library.meetings(), std::nullopt), newest);
}

// A missing meetings folder is not an error and only leaves the listing empty. The id and the
// session name the same folder, so it appears once, and it need not exist.
TEST(MeetingDirsInUse, AMissingMeetingsFolderLeavesTheEngineFolders) {
  testing::MeetingLibraryFolder library;
  fs::remove_all(library.meetings());
  MeetingEngineState state;
  *state.session.lock() = ActiveMeetingSession{"s", library.meeting("s"), {}, {}, 0};
  EXPECT_EQ(meeting_dirs_in_use(state, library.meetings(), "s"), std::vector<fs::path>{library.meeting("s")});
}

// The rule holds for all three ways in: by id, through the job's path and from the listing.
TEST(MeetingDirsInUse, ALinkInAMeetingsPlaceIsNeverListed) {
  testing::MeetingLibraryFolder library;
  library.make_meeting("real");
  const fs::path elsewhere = library.root().path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, library.meetings() / "local-y");
  MeetingEngineState state;
  // Named, and as the job's last folder: a link reached either way is left out too.
  state.transcription->lock()->transcript_json_path = library.meeting("local-y") / "meeting.transcript.json";
  const std::vector<fs::path> only_real = {library.meeting("real")};
  EXPECT_EQ(meeting_dirs_in_use(state, library.meetings(), "local-y"), only_real);
  EXPECT_EQ(meeting_dirs_in_use(state, library.meetings(), std::nullopt), only_real);

  // The meetings folder itself may be a link the user made to keep meetings on another disk.
  const fs::path moved = library.root().path() / "other-disk";
  // After the move the expected path is still the one through the link, not the folder's new
  // location, so a candidate is not rewritten to its resolved path.
  fs::rename(library.meetings(), moved);
  fs::create_directory_symlink(moved, library.meetings());
  EXPECT_EQ(meeting_dirs_in_use(state, library.meetings(), "real"), only_real);
}

}  // namespace
}  // namespace hesk::meeting
