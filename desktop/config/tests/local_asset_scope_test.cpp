#include "desktop/config/local_asset_scope.h"

#include <gtest/gtest.h>

#include "core/paths/testing/temp_folder.h"

namespace hesk::config {
namespace {

using hesk::core::testing::TempFolder;

class LocalAssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    root = temp.make_folder("data/Glossmere");
    audio = temp.write("data/Glossmere/meetings/m1/merged.wav", "RIFF....");
    outside = temp.write("desktop/merged.wav", "RIFF....");
    temp.write("data/GlossmereEvil/x.wav", "RIFF");
    std::filesystem::create_symlink(outside, root / "meetings/m1/link-out.wav");
    std::filesystem::create_symlink(temp.path() / "desktop", root / "escape");
    std::filesystem::create_symlink(audio, root / "link-in.wav");
  }

  TempFolder temp;
  std::filesystem::path root, audio, outside;
};

TEST_F(LocalAssetScopeTest, AllowsFilesInsideAndRefusesEverythingElse) {
  LocalAssetScope scope(root);
  const std::string r = root.string();
  struct Case {
    const char* name;
    std::string path;
    bool allowed;
    bool out_of_scope;  // refused as outside the scope rather than missing
  };
  const Case cases[] = {
      {"file at depth", audio.string(), true, false},
      {"link that stays inside", r + "/link-in.wav", true, false},
      {"same file copied elsewhere", outside.string(), false, true},
      {"dot-dot back in", r + "/meetings/../meetings/m1/merged.wav", false, true},
      {"dot-dot out", r + "/../../desktop/merged.wav", false, true},
      {"link to a file outside", r + "/meetings/m1/link-out.wav", false, true},
      {"folder link leading out", r + "/escape/merged.wav", false, true},
      {"sibling folder sharing the prefix", temp.path().string() + "/data/GlossmereEvil/x.wav", false, true},
      {"relative path", "meetings/m1/merged.wav", false, true},
      {"the root itself", r, false, true},
      {"empty", "", false, true},
      {"missing file inside", r + "/meetings/m2/none.wav", false, false},
      {"a folder inside", r + "/meetings", false, false},
  };
  for (const Case& c : cases) {
    auto result = scope.resolve(c.path);
    EXPECT_EQ(result.has_value(), c.allowed) << c.name;
    if (result) {
      EXPECT_EQ(*result, std::filesystem::canonical(audio)) << c.name;
    } else if (c.out_of_scope) {
      EXPECT_EQ(result.error(), "asset protocol not configured to allow the path: " + c.path) << c.name;
    } else {
      EXPECT_TRUE(result.error().starts_with("asset not found: ")) << c.name << ": " << result.error();
    }
  }
}

TEST_F(LocalAssetScopeTest, RootReachedThroughALinkStillWorks) {
  std::filesystem::create_symlink(root, temp.path() / "data-link");
  LocalAssetScope scope(temp.path() / "data-link");
  auto result = scope.resolve((temp.path() / "data-link/meetings/m1/merged.wav").string());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::filesystem::canonical(audio));
}

}  // namespace
}  // namespace hesk::config
