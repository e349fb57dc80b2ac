/*
 * Holds the injected scripts to the files they come from, to the digests both asset tables carry,
 * and to text that can stand inside a script element. The expected digests are computed afresh
 * from the scripts, so a script changed without its table fails here.
 */
#include "desktop/bridge/injected_scripts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "desktop/bridge/tests/bridge_harness.h"
#include "desktop/config/asset_table.h"
#include "desktop/config/embedded_assets.h"

namespace hesk::bridge {
namespace {

std::string file_text(const char* path) {
  // Binary mode keeps the bytes as stored; a text stream on Windows would turn CR LF into LF and
  // spoil the comparison.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(InjectedScripts, AreTheFilesTheTablesTakeTheirDigestsFrom) {
  const auto& scripts = injected_scripts();
  EXPECT_EQ(scripts[0], file_text(TOLVANE_INJECTED_META));
  EXPECT_EQ(scripts[1], file_text(TOLVANE_INJECTED_BRIDGE));

  std::vector<std::string> expected{config::csp_source_digest(scripts[0]), config::csp_source_digest(scripts[1])};
  struct Table {
    const char* name;
    config::AssetTable table;
  };
  const Table tables[] = {{"embedded", config::embedded_assets()}, {"fixture", config::bridge_fixture_assets()}};
  for (const Table& t : tables) {
    std::vector<std::string> carried(t.table.csp_digests.begin(), t.table.csp_digests.end());
    EXPECT_EQ(carried, expected) << t.name;
    for (const std::string& digest : carried) EXPECT_EQ(digest.size(), 53u) << t.name;
  }
}

TEST(InjectedScripts, NeitherCanEndItsElementEarly) {
  for (std::string_view script : injected_scripts()) {
    // HTML matches tag names in either case, so `</SCRIPT` must be found as well.
    std::string text = testing::lower(script);
    EXPECT_EQ(text.find("</script"), std::string::npos);
    EXPECT_EQ(text.find("<!--"), std::string::npos);
    EXPECT_FALSE(script.empty());
  }
}

}  // namespace
}  // namespace hesk::bridge
