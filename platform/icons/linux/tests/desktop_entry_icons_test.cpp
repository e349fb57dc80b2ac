/*
 * Runs the icon reader on small folder trees built under the test's temp folder, with a user and a
 * system data folder named through the environment. Images are plain words such as "large", since
 * the reader returns bytes without decoding them, and the word shows which file was chosen. The
 * last test checks the folder list alone and touches no files.
 */
#include "platform/icons/linux/desktop_entry_icons.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace hesk::platform {
namespace {

namespace fs = std::filesystem;

class DesktopEntryIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Named after the running test, so tests do not share a tree. SetUp clears it first in case an
    // earlier run left files behind.
    root = fs::path(::testing::TempDir()) / (std::string("icons-") + info->name());
    fs::remove_all(root);
    write(root / "bin" / "editor", "#!/bin/sh\n");
    fs::create_symlink(root / "bin" / "editor", root / "bin" / "editor-link");
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::path user() const { return root / "home"; }
  fs::path system() const { return root / "sys"; }
  support::Env env() const {
    // Both variables are set, so the defaults under HOME and /usr never apply and the machine's
    // own entries stay out of the result.
    return support::Env::hermetic().set("XDG_DATA_HOME", user().string()).set("XDG_DATA_DIRS", system().string());
  }
  support::Result<std::string> read(const fs::path& executable) {
    return DesktopEntryIconReader(env()).read_icon_png(executable);
  }

  fs::path root;
};

TEST_F(DesktopEntryIcons, LargestHicolorImageOfTheMatchingEntry) {
  // The action group stands first with its own Exec and Icon, so a parser that ignored group
  // headers would have to get past them. The quoted Exec also has to lose its quotes and
  // arguments.
  write(system() / "applications" / "org.example.Editor.desktop",
        "[Desktop Action new]\nExec=/nowhere --new\nIcon=wrong\n\n"
        "[Desktop Entry]\nName=Editor\nExec=\"" +
            (root / "bin" / "editor").string() + "\" --new-window %F\nIcon=org.example.editor\n");
  write(system() / "icons" / "hicolor" / "48x48" / "apps" / "org.example.editor.png", "small");
  write(system() / "icons" / "hicolor" / "256x256" / "apps" / "org.example.editor.png", "large");
  EXPECT_EQ(read(root / "bin" / "editor").value_or("error"), "large");
  // Started through a link, the program is still the entry's.
  EXPECT_EQ(read(root / "bin" / "editor-link").value_or("error"), "large");
}

TEST_F(DesktopEntryIcons, BareProgramNamesAndEntryNamesMatchTheFileName) {
  // Placed in a subfolder to show that the search for entries goes below "applications".
  write(user() / "applications" / "tools" / "term.desktop", "[Desktop Entry]\nExec=term -e sh\nIcon=utilities-term\n");
  write(system() / "pixmaps" / "utilities-term.png", "pixmap");
  write(root / "opt" / "v.png", "absolute");
  write(system() / "applications" / "viewer.desktop",
        "[Desktop Entry]\nExec=env X=1 launcher\nIcon=" + (root / "opt" / "v.png").string() + "\n");
  // An absolute path that does not exist fails before any entry is read, although term.desktop
  // would match by name. This relies on the machine having no such program.
  EXPECT_EQ(read("/usr/bin/term").error(), "no such file: /usr/bin/term");
  EXPECT_EQ(read("term").value_or("error"), "pixmap");
  // The Exec program here is env, so the entry is found by its file name, and its absolute Icon
  // path is read directly.
  EXPECT_EQ(read("viewer").value_or("error"), "absolute");
}

TEST_F(DesktopEntryIcons, MissingPiecesAreErrors) {
  write(system() / "applications" / "silent.desktop", "[Desktop Entry]\nExec=silent\n");
  write(system() / "applications" / "lost.desktop", "[Desktop Entry]\nExec=lost\nIcon=lost-icon\n");
  write(system() / "applications" / "broken.desktop", "[Desktop Entry]\nName=No program\nIcon=x\n");
  // The entry matches but names no icon, which is an error and not a reason to search on.
  EXPECT_FALSE(read("silent"));
  EXPECT_EQ(read("lost").error(), "no image of the icon lost-icon");
  // Without an Exec key the text is no entry at all, so even its matching file name does not
  // count.
  EXPECT_EQ(read("broken").error(), "no desktop entry starts broken");
  EXPECT_EQ(read("unknown").error(), "no desktop entry starts unknown");
}

TEST(XdgDataDirs, DefaultsWhenUnsetOrEmpty) {
  EXPECT_EQ(xdg_data_dirs(support::Env::hermetic().set("HOME", "/home/u")),
            (std::vector<fs::path>{"/home/u/.local/share", "/usr/local/share", "/usr/share"}));
  EXPECT_EQ(xdg_data_dirs(support::Env::hermetic().set("XDG_DATA_HOME", "/d").set("XDG_DATA_DIRS", "/a::/b")),
            (std::vector<fs::path>{"/d", "/a", "/b"}));
}

}  // namespace
}  // namespace hesk::platform
