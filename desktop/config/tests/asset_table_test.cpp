/*
 * Checks the compressed asset table, and the page lookup built on it, against the raw files of a
 * fixture folder. files_by_key reads that folder straight from disk, so a fault in packing or
 * decompression shows up as a byte difference. Each test builds what it needs and shares no state
 * with the others. The last tests need no fixture at all: they feed fixed keys and strings to the
 * content type and digest helpers.
 */
#include "desktop/config/asset_table.h"

#include <gtest/gtest.h>

#include "desktop/config/tests/fixture_table.h"

namespace hesk::config {
namespace {

TEST(AssetTable, HoldsEveryBuiltFileCompressedAndGivesItBackExactly) {
  AssetTable table = fixture_assets();
  auto files = testing::files_by_key(TOLVANE_FIXTURE_DIST);
  // With equal counts, finding every file of the folder also proves that the table has no extra
  // entries, which the loop alone would miss.
  ASSERT_EQ(table.entries.size(), files.size());
  for (const auto& [key, bytes] : files) {
    const AssetEntry* entry = table.find(key);
    ASSERT_NE(entry, nullptr) << key;
    // size is the length after decompression, not that of the stored stream.
    EXPECT_EQ(entry->size, bytes.size()) << key;
    auto body = table.get(key);
    ASSERT_TRUE(body) << key;
    EXPECT_EQ(*body, bytes) << key;
  }
  // The table stores compressed data, not a copy.
  const AssetEntry* js = table.find("/assets/app-3f9a.js");
  ASSERT_NE(js, nullptr);
  EXPECT_LT(js->compressed.size(), js->size);
  EXPECT_FALSE(table.get("/assets/none.js"));
  EXPECT_FALSE(table.get("assets/app-3f9a.js")) << "lookup uses the exact key";
}

TEST(AssetTable, PageRequestsFallBackToTheEntryPage) {
  AssetTable table = fixture_assets();
  struct Case {
    const char* path;
    const char* key;
    const char* type;
    std::size_t fallbacks;
  };
  // A path without its leading slash still hits directly, unlike in table.get. Otherwise the
  // counts fit a fixed order of tries: "/guide" misses as itself and as "/guide.html" and hits
  // "/guide/index.html", so 2. A path that also misses there ends at the entry page with 3, even
  // for a script that is gone.
  const Case cases[] = {
      {"", "/index.html", "text/html; charset=utf-8", 0},
      {"/", "/index.html", "text/html; charset=utf-8", 0},
      {"/index.html", "/index.html", "text/html; charset=utf-8", 0},
      {"/assets/app-77c1.css", "/assets/app-77c1.css", "text/css", 0},
      {"assets/app-3f9a.js", "/assets/app-3f9a.js", "text/javascript", 0},
      {"/about", "/about.html", "text/html; charset=utf-8", 1},
      {"/guide", "/guide/index.html", "text/html; charset=utf-8", 2},
      {"/settings/profile", "/index.html", "text/html; charset=utf-8", 3},
      {"/assets/gone-0000.js", "/index.html", "text/html; charset=utf-8", 3},
  };
  auto files = testing::files_by_key(TOLVANE_FIXTURE_DIST);
  for (const Case& c : cases) {
    auto page = serve_page(table, c.path);
    ASSERT_TRUE(page) << c.path;
    EXPECT_EQ(page->key, c.key) << c.path;
    EXPECT_EQ(page->content_type, c.type) << c.path;
    EXPECT_EQ(page->fallbacks.size(), c.fallbacks) << c.path;
    EXPECT_EQ(page->body, files.at(c.key)) << c.path;
  }
}

TEST(AssetTable, EmptyTableHasNoPage) {
  // The last resort, "/index.html", must be in the table too; without it the result is empty
  // rather than a blank page.
  EXPECT_FALSE(serve_page(AssetTable{}, "/"));
  EXPECT_FALSE(serve_page(AssetTable{}, "/anything"));
}

TEST(AssetTable, CorruptOrMisSizedStreamsAreRefused) {
  AssetTable table = fixture_assets();
  const AssetEntry* css = table.find("/assets/app-77c1.css");
  ASSERT_NE(css, nullptr);
  EXPECT_TRUE(brotli_decompress(css->compressed, css->size));
  // The declared size must match exactly. One byte more than the stream yields is an error that
  // names the expected size, and one byte less fails as well.
  auto shorter = brotli_decompress(css->compressed, css->size + 1);
  ASSERT_FALSE(shorter);
  EXPECT_NE(shorter.error().find("expected"), std::string::npos) << shorter.error();
  EXPECT_FALSE(brotli_decompress(css->compressed, css->size - 1));
  std::vector<std::uint8_t> broken(css->compressed.begin(), css->compressed.end());
  broken.resize(broken.size() / 2);
  EXPECT_FALSE(brotli_decompress(broken, css->size));
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(garbage, 10));
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
  struct Case {
    const char* key;
    const char* type;
  };
  // "/js" has no dot, so it counts as having no extension and gets the general binary type.
  const Case cases[] = {{"/a.js", "text/javascript"},
                        {"/a.css", "text/css"},
                        {"/index.html", "text/html; charset=utf-8"},
                        {"/a.json", "application/json"},
                        {"/a.bin", "application/octet-stream"},
                        {"/js", "application/octet-stream"}};
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

TEST(AssetTable, ScriptDigestInPolicySourceForm) {
  std::string empty = csp_source_digest("");
  EXPECT_EQ(empty, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 53 is 8 characters for the opening quote and "sha256-", 44 for the 32 digest bytes in base64,
  // and 1 for the closing quote.
  EXPECT_EQ(empty.size(), 53u);
  EXPECT_EQ(csp_source_digest("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

}  // namespace
}  // namespace hesk::config
