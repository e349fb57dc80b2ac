// The table built into the program holds exactly the front end's build output.
#include <gtest/gtest.h>

#include "desktop/config/embedded_assets.h"
#include "desktop/config/tests/fixture_table.h"

namespace hesk::config {
namespace {

TEST(EmbeddedAssets, EqualTheBuiltFrontEnd) {
  auto files = testing::files_by_key(TOLVANE_FRONTEND_DIST);
  AssetTable table = embedded_assets();
  // Must come first: with an empty folder and an empty table the counts would agree and the loop
  // would check nothing.
  ASSERT_FALSE(files.empty()) << "the front-end build wrote nothing";
  ASSERT_EQ(table.entries.size(), files.size());
  for (const auto& [key, bytes] : files) {
    auto body = table.get(key);
    ASSERT_TRUE(body) << key;
    EXPECT_EQ(*body, bytes) << key;
  }
}

TEST(EmbeddedAssets, EntryPageRefersToModulesAndStylesOfTheTable) {
  AssetTable table = embedded_assets();
  auto page = serve_page(table, "/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->key, "/index.html");
  std::size_t referenced = 0;
  for (const AssetEntry& e : table.entries) {
    // The entry page is left out so that a mention of its own key cannot count as a reference.
    if (e.key == "/index.html") continue;
    // Keys start with a slash, so a file counts only if the page names it by its full path from
    // the root, not by a relative one.
    if (page->body.find(std::string(e.key)) != std::string::npos) ++referenced;
  }
  EXPECT_GE(referenced, 2u) << "the page names its script module and style sheet";
  EXPECT_NE(page->body.find("type=\"module\""), std::string::npos);
}

}  // namespace
}  // namespace hesk::config
