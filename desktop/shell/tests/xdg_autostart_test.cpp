/*
 * Checks the XDG autostart code from the inside out: quoting of one Exec argument, the text of a
 * whole desktop entry, the choice of folder, then XdgAutostart working on real files in a
 * temporary folder. The first three tests compare returned values, with the environment passed in
 * as a hermetic Env. The last two take an object through a sequence of calls, so their steps
 * depend on the state left by the steps before.
 */
#include "desktop/shell/xdg/xdg_autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/paths/testing/temp_folder.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a search in the result fails the
// expectation instead of throwing.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ExecArgument, QuotesAndEscapesAsDesktopEntriesRequire) {
  struct Case {
    std::string argument;
    std::string expected;
  };
  // Two layers of escaping are expected: quoting puts a backslash before $, a double quote, a
  // backtick or a backslash, and the entry's string rules then double each backslash. So one
  // backslash comes out as four. A percent sign is doubled without quotes, and an empty argument
  // becomes a pair of quotes so that it stays an argument.
  const Case cases[] = {
      {"--tolvane-autostart", "--tolvane-autostart"},
      {"/opt/Tolvane App/hesk_desktop", R"("/opt/Tolvane App/hesk_desktop")"},
      {"100%", "100%%"},
      {"a$b", R"("a\\$b")"},
      {"say \"hi\"", R"("say \\"hi\\"")"},
      {"back\\slash", R"("back\\\\slash")"},
      {"tick`x`", R"("tick\\`x\\`")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_argument(c.argument), c.expected) << c.argument;
}

TEST(AutostartEntry, StartsTheQuotedProgramWithTheAutostartArgument) {
  std::string entry = autostart_entry("Tolvane", "/usr/bin/hesk_desktop", {std::string(kAutostartArgument)});
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/hesk_desktop\" --tolvane-autostart\n"), std::string::npos) << entry;
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  EXPECT_NE(entry.find("\nName=Tolvane\n"), std::string::npos);
}

TEST(AutostartFolder, FollowsXdgConfigHome) {
  support::Env env = support::Env::hermetic();
  EXPECT_EQ(autostart_folder(env, fs::path("/home/u")), fs::path("/home/u/.config/autostart"));
  EXPECT_EQ(autostart_folder(env, std::nullopt), std::nullopt);
  env.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
  EXPECT_EQ(autostart_folder(env, fs::path("/home/u")), fs::path("/home/u/.config/autostart"));
  // An absolute value is enough by itself: no home folder is passed here.
  env.set("XDG_CONFIG_HOME", "/etc-like/config");
  EXPECT_EQ(autostart_folder(env, std::nullopt), fs::path("/etc-like/config/autostart"));
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  core::testing::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  // The autostart subfolder does not exist yet, so enable() has to create it.
  fs::path entry = folder.path() / "autostart" / "app.tolvane.desktop";
  XdgAutostart autostart(entry, "Tolvane", "/opt/Tolvane App/hesk_desktop");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_NE(read(entry).find("Exec=\"/opt/Tolvane App/hesk_desktop\" --tolvane-autostart\n"), std::string::npos);
  ASSERT_TRUE(autostart.enable());  // again: the same entry
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove is fine
}

TEST(XdgAutostart, AHiddenEntryCountsAsOffAndAFailedWriteIsReported) {
  core::testing::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  fs::path entry = folder.path() / "app.tolvane.desktop";
  // The temporary stream closes at the end of the statement, so the entry is written out before
  // is_enabled() reads it.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nHidden=true\n";
  XdgAutostart autostart(entry, "Tolvane", "/usr/bin/hesk_desktop");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);

  // The folder cannot be made: a file stands where it would go.
  std::ofstream(folder.path() / "blocked") << "x";
  XdgAutostart blocked(folder.path() / "blocked" / "app.desktop", "Tolvane", "/usr/bin/hesk_desktop");
  auto failed = blocked.enable();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("blocked"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace hesk::shell
