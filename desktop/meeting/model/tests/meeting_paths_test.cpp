/*
 * Checks how a meeting id becomes a folder path. The first test fixes which ids
 * validate_meeting_id accepts and the trimmed form it returns; the second shows meeting_dir
 * applying the same rules before it joins the id to the meetings folder, so a refused id yields an
 * error and no path.
 */
#include "desktop/meeting/model/meeting_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"

namespace hesk::meeting {
namespace {

TEST(ValidateMeetingId, AcceptsOnlyOneSafeFolderName) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
  };
  // Blanks are trimmed at the ends only, and the limit of 128 bytes still binds after the trim:
  // the padded row is 131 bytes long, trims to 129 and is refused.
  const Case cases[] = {
      {"letters digits dash underscore", "abc-1_2", "abc-1_2"},
      {"blanks around", "  abc-1_2\t", "abc-1_2"},
      {"128 bytes", std::string(128, 'a'), std::string(128, 'a')},
      {"129 bytes", std::string(129, 'a'), std::nullopt},
      {"129 bytes once trimmed is still too long", " " + std::string(129, 'a') + " ", std::nullopt},
      {"empty", "", std::nullopt},
      {"only blanks", "   ", std::nullopt},
      {"inner space", "ab c", std::nullopt},
      {"dot", "a.b", std::nullopt},
      {"dot dot", "..", std::nullopt},
      {"slash", "a/b", std::nullopt},
      {"backslash", "a\\b", std::nullopt},
      {"non-ASCII letter", "caf\u00e9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_meeting_id(c.input), c.expected) << c.name;
}

TEST(MeetingDir, JoinsTheCheckedIdToTheMeetingsFolder) {
  core::FixedFolderProvider folders;
  folders.local_app_data_folder = "/data/local";
  const std::filesystem::path meetings = core::app_data_dir(folders) / "meetings";
  EXPECT_EQ(meetings_dir(folders), meetings);

  auto dir = meeting_dir(folders, "  local-17-2 ");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, meetings / "local-17-2");

  // ".digests" is refused for its dot, so a meeting id can never name that folder under meetings.
  for (const std::string& bad :
       {std::string("../x"), std::string("a b"), std::string(129, 'm'), std::string(".digests")}) {
    auto refused = meeting_dir(folders, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "invalid meeting id");
  }
}

}  // namespace
}  // namespace hesk::meeting
