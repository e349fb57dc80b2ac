/*
 * Checks which files below a data folder may be handed to a page. SetUp lays out real files,
 * folders and symbolic links in a temporary folder, and scope_of builds a scope over it from a
 * root and a few path patterns. resolve must give back the canonical path of a file that is
 * served, or one of two errors: the path is outside the scope, or it is inside but there is no
 * such file.
 */
#include "desktop/config/local_asset_scope.h"

#include <gtest/gtest.h>

#include "core/paths/testing/temp_folder.h"

namespace hesk::config {
namespace {

using hesk::core::testing::TempFolder;

class LocalAssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-built
    // tree.
    ASSERT_TRUE(temp.ok());
    root = temp.make_folder("data/Glossmere");
    audio = temp.write("data/Glossmere/meetings/m1/merged.wav", "RIFF....");
    temp.write("data/Glossmere/settings.json", "{}");
    temp.write("data/Glossmere/meetings/m1/meeting.transcript.json", "{}");
    temp.write("data/Glossmere/meetings/m1/notes/merged.wav", "RIFF");
    // The link's name matches a pattern but its target matches none, so a check of the requested
    // name alone would serve the settings.
    std::filesystem::create_symlink(root / "settings.json", root / "meetings/m1/linked-settings.wav");
    outside = temp.write("desktop/merged.wav", "RIFF....");
    // This folder's path begins with the same characters as the root, so comparing plain string
    // prefixes would take it for a folder inside.
    temp.write("data/GlossmereEvil/x.wav", "RIFF");
    std::filesystem::create_symlink(outside, root / "meetings/m1/link-out.wav");
    std::filesystem::create_symlink(temp.path() / "desktop", root / "escape");
    std::filesystem::create_symlink(audio, root / "meetings/m2-link.wav");
    std::filesystem::create_directories(root / "meetings/m3");
    // A folder, not a file, under a name that the patterns serve.
    std::filesystem::create_directories(root / "meetings/m4/merged.wav");
    std::filesystem::create_symlink(audio, root / "meetings/m3/merged.wav");
  }

  LocalAssetScope scope_of(std::filesystem::path at) const {
    return LocalAssetScope(std::move(at), {"meetings/*/merged.wav", "meetings/*/linked-settings.wav",
                                           "meetings/*/link-out.wav", "escape/merged.wav"});
  }

  TempFolder temp;
  std::filesystem::path root, audio, outside;
};

TEST_F(LocalAssetScopeTest, AllowsFilesInsideAndRefusesEverythingElse) {
  LocalAssetScope scope = scope_of(root);
  const std::string r = root.string();
  struct Case {
    const char* name;
    std::string path;
    bool allowed;
    bool out_of_scope;  // refused as outside the scope rather than missing
  };
  // Name and target must both be served: m3/merged.wav links to m1/merged.wav and passes, while
  // m2-link.wav has the same target but matches no pattern. A path with ".." is refused even where
  // it would lead back to a served file. "Not found" is reported only for paths that match a
  // pattern, such as the absent m2/merged.wav or the folder m4/merged.wav.
  const Case cases[] = {
      {"file at depth", audio.string(), true, false},
      {"served link to a served file", r + "/meetings/m3/merged.wav", true, false},
      {"the settings beside the meetings", r + "/settings.json", false, true},
      {"a transcript in a meeting folder", r + "/meetings/m1/meeting.transcript.json", false, true},
      {"a served name one folder too deep", r + "/meetings/m1/notes/merged.wav", false, true},
      {"an unserved name linked to a served file", r + "/meetings/m2-link.wav", false, true},
      {"a served name linked to the settings", r + "/meetings/m1/linked-settings.wav", false, true},
      {"same file copied elsewhere", outside.string(), false, true},
      {"dot-dot back in", r + "/meetings/../meetings/m1/merged.wav", false, true},
      {"dot-dot out", r + "/../../desktop/merged.wav", false, true},
      {"link to a file outside", r + "/meetings/m1/link-out.wav", false, true},
      {"folder link leading out", r + "/escape/merged.wav", false, true},
      {"sibling folder sharing the prefix", temp.path().string() + "/data/GlossmereEvil/x.wav", false, true},
      {"relative path", "meetings/m1/merged.wav", false, true},
      {"the root itself", r, false, true},
      {"empty", "", false, true},
      {"missing file inside", r + "/meetings/m2/merged.wav", false, false},
      {"a folder inside", r + "/meetings", false, true},
      {"a folder with a served name", r + "/meetings/m4/merged.wav", false, false},
  };
  for (const Case& c : cases) {
    auto result = scope.resolve(c.path);
    EXPECT_EQ(result.has_value(), c.allowed) << c.name;
    if (result) {
      // The link in m3 must come back as the real file in m1, so the caller opens the resolved
      // target and not the link.
      EXPECT_EQ(*result, std::filesystem::canonical(audio)) << c.name;
    } else if (c.out_of_scope) {
      EXPECT_EQ(result.error(), "asset protocol not configured to allow the path: " + c.path) << c.name;
    } else {
      EXPECT_TRUE(result.error().starts_with("asset not found: ")) << c.name << ": " << result.error();
    }
  }
}

TEST_F(LocalAssetScopeTest, RootWithATrailingSeparatorServesTheSameFiles) {
  // Appending an empty part adds a trailing separator to the root. It must neither break the match
  // nor widen it to the settings.
  auto result = scope_of(root / "").resolve(audio.string());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::filesystem::canonical(audio));
  EXPECT_FALSE(scope_of(root / "").resolve((root / "settings.json").string()));
}

TEST(LocalAssetScope, ServesNothingWithoutPatterns) {
  TempFolder temp;
  ASSERT_TRUE(temp.ok());
  const auto audio = temp.write("Glossmere/meetings/m1/mic.wav", "RIFF");
  // The file exists inside the root, so only the empty pattern list can cause the refusal: being
  // below the root is not enough.
  LocalAssetScope scope(temp.path() / "Glossmere", {});
  EXPECT_FALSE(scope.resolve(audio.string()));
}

TEST_F(LocalAssetScopeTest, RootReachedThroughALinkStillWorks) {
  std::filesystem::create_symlink(root, temp.path() / "data-link");
  // Root and request both go through the link, while the result names the real folder. The root
  // therefore has to be resolved as well; compared as given, it would not contain the canonical
  // path of the file.
  LocalAssetScope scope = scope_of(temp.path() / "data-link");
  auto result = scope.resolve((temp.path() / "data-link/meetings/m1/merged.wav").string());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::filesystem::canonical(audio));
}

}  // namespace
}  // namespace hesk::config
