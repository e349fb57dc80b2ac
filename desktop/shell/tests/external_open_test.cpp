/*
 * Tests the ways out of the shell to the desktop: opening a link, opening the folder that holds a
 * downloaded file, and starting the program that opens things. The first two run mostly against a
 * fake opener that records what it was given and can be told to fail, so a refusal shows both in
 * the error text and in an empty record. The launcher tests write small shell scripts into a
 * temporary folder and really run them, so they need /bin/sh and POSIX FIFOs.
 */
#include "desktop/shell/xdg/external_open.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/paths/testing/temp_folder.h"
#include "desktop/shell/xdg/xdg_opener.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "support/time/manual_clock.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;

TEST(OpenExternalUrl, OpensOnlyWebAndMailLinksUnchanged) {
  struct Case {
    const char* url;
    bool opens;
  };
  // The scheme is matched in any letter case, yet the link is handed on byte for byte, so the
  // mixed-case entries expect themselves back. A leading space or a missing slash is enough for a
  // refusal: nothing is trimmed or repaired first.
  const Case cases[] = {
      {"https://example.com/a", true},
      {"HTTPS://Example.com/Path", true},
      {"http://localhost:8080", true},
      {"MailTo:someone@example.com", true},
      {"https://example.com/search?q=a&b=c&d", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {" https://example.com", false},
      {"https:/example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // A new opener for each case keeps one link's record out of the next link's check.
    platform::FakeUriOpener opener;
    auto result = open_external_url(opener, c.url);
    if (c.opens) {
      EXPECT_TRUE(result) << c.url;
      EXPECT_EQ(opener.opened(), std::vector<std::string>{c.url}) << c.url;
    } else {
      ASSERT_FALSE(result) << c.url;
      // The refused link is repeated whole, so for the empty link the message ends right after the
      // prefix.
      EXPECT_EQ(result.error(), std::string("refusing to open scheme: ") + c.url);
      EXPECT_TRUE(opener.opened().empty()) << c.url;
    }
  }
}

TEST(OpenExternalUrl, ReportsAnOpenerThatCannotStart) {
  platform::FakeUriOpener opener;
  opener.fail_with("no handler");
  auto result = open_external_url(opener, "https://example.com");
  ASSERT_FALSE(result);
  // The opener's own reason is kept behind the prefix.
  EXPECT_EQ(result.error(), "failed to open: no handler");
}

TEST(OpenContainingFolder, OpensTheDownloadFolderForAFileSavedThere) {
  core::testing::TempFolder temp;
  ASSERT_TRUE(temp.ok());
  const fs::path downloads = temp.make_folder("Downloads");
  const fs::path file = temp.write("Downloads/clip.wav", "x");
  platform::FakeUriOpener opener;
  EXPECT_TRUE(open_containing_folder(opener, downloads, file.string()));
  // The folder is opened, not the file, and in canonical form. The expected path is made canonical
  // too, because the temporary folder may itself lie behind a symlink.
  EXPECT_EQ(opener.opened(), std::vector<std::string>{fs::canonical(downloads).string()});
}

TEST(OpenContainingFolder, RefusesEveryPathThatIsNotAFileSavedToTheDownloadFolder) {
  core::testing::TempFolder temp;
  ASSERT_TRUE(temp.ok());
  const fs::path downloads = temp.make_folder("Downloads");
  temp.write("Downloads/clip.wav", "x");
  const fs::path elsewhere = temp.write("private/notes.txt", "x");
  temp.make_folder("Downloads/inner");
  temp.write("Downloads/inner/deep.wav", "x");
  // The link lies directly in the download folder but its target does not, so looking only at the
  // parent of the unresolved path would let it through.
  fs::create_symlink(elsewhere, downloads / "link.wav");
  const std::string d = downloads.string();
  struct Case {
    const char* name;
    std::string path;
  };
  // The climb back in names the existing clip.wav and is still refused, so ending up at a good
  // file is not enough when the path contains "..".
  const Case cases[] = {
      {"a system file", "/etc/passwd"},
      {"a file of another folder", elsewhere.string()},
      {"the download folder itself", d},
      {"a file in a folder below it", d + "/inner/deep.wav"},
      {"a climb back in with ..", d + "/../Downloads/clip.wav"},
      {"a climb out with ..", d + "/../private/notes.txt"},
      {"a link saved in the folder", d + "/link.wav"},
  };
  // One opener serves all the cases, so the single check after the loop covers every one of them.
  platform::FakeUriOpener opener;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = open_containing_folder(opener, downloads, c.path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a file saved to the download folder: " + c.path);
  }
  EXPECT_TRUE(opener.opened().empty());
}

TEST(OpenContainingFolder, RefusesAMissingPathAndReportsAFailedStart) {
  core::testing::TempFolder temp;
  ASSERT_TRUE(temp.ok());
  const fs::path downloads = temp.make_folder("Downloads");
  const fs::path file = temp.write("Downloads/clip.wav", "x");
  platform::FakeUriOpener opener;
  auto missing = open_containing_folder(opener, downloads, (downloads / "gone.wav").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "downloaded file no longer exists");
  EXPECT_TRUE(opener.opened().empty());

  // From here the opener fails. The file exists in the right folder, so the error comes from the
  // start itself and not from the path checks.
  opener.fail_with("no file manager");
  auto failed = open_containing_folder(opener, downloads, file.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "couldn't open containing folder: no file manager");
}

// The opener program stands in for xdg-open: it writes its argument count and arguments into a
// FIFO the test reads, so the test sees exactly what the program was given.
TEST(XdgOpener, PassesTheLinkAsOneArgumentWithoutAShell) {
  core::testing::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  fs::path fifo = folder.path() / "seen";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path script = folder.path() / "opener";
  {
    // The inner scope closes the stream before the script is run; a script still open for writing
    // may be refused with "text file busy".
    std::ofstream out(script);
    // printf repeats its format for each argument, so one argument u gives "1|u|". A link split on
    // its way would change the count in front.
    out << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << fifo.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // Opened before the script starts, so the script's own open finds a reader. Without O_NONBLOCK
  // this call would wait for a writer that does not exist yet.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  XdgOpener opener(script.string());
  // The space, quotes, "&", ";" and "$(...)" would each be acted on by a shell, so they come
  // through intact only if none reads the link.
  const std::string url = "https://example.com/a?x=1&y=$(touch pwned);z 'q'";
  ASSERT_TRUE(opener.open(url));

  std::string seen;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);  // failure guard only
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    // A read of zero means that no writer holds the FIFO, which is also true before the script has
    // opened it. Only after some bytes have come does it mark the end.
    if (n == 0 && !seen.empty()) break;
  }
  ::close(fd);
  EXPECT_EQ(seen, "1|" + url + "|");
}

// xdg-open that finds no browser ends at once with code 3: the link did not open, and the page is
// told so instead of waiting for a browser that never came.
TEST(XdgOpener, AnOpenerThatFindsNoBrowserFailsTheOpen) {
  core::testing::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  fs::path script = folder.path() / "xdg-open";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  XdgOpener opener(script.string(), std::make_shared<support::ManualClock>());
  auto opened = open_external_url(opener, "https://example.com/auth/lark");
  ASSERT_FALSE(opened);
  // Two layers build this text: open_external_url adds the prefix, and the opener names its
  // program and the exit code. What the script wrote to stderr is not part of it.
  EXPECT_EQ(opened.error(), "failed to open: " + script.string() + " ended with exit code: 3");
}

TEST(XdgOpener, SettingsPagesOpenNothingAndAMissingProgramFails) {
  // Since this program cannot be started, a success for a settings page proves that no start was
  // tried.
  XdgOpener missing("/nonexistent/opener-program");
  EXPECT_TRUE(missing.open("ms-settings:privacy-microphone"));
  EXPECT_TRUE(missing.open("MS-SETTINGS:privacy"));
  auto failed = missing.open("https://example.com");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

}  // namespace
}  // namespace hesk::shell
