/*
 * Tests the private X server, the clipboard exchange between two windows and the keysym-to-text
 * conversion against a real Xvfb where one is needed. Servers and windows are locals, so windows,
 * declared later, are destroyed before the server they are connected to.
 */
#include "testing/xserver/x_server.h"
#include "testing/system_parts/skip.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "testing/xserver/test_window.h"

namespace test_xserver {
namespace {

TEST(XServer, TwoServersGetTheirOwnDisplaysAndStopCleanly) {
  if (!XServer::available()) SKIP_WITHOUT_SYSTEM_PART("Xvfb is not installed; run scripts/install-deps");
  auto first = XServer::start();
  ASSERT_TRUE(first) << first.error();
  auto second = XServer::start();
  ASSERT_TRUE(second) << second.error();
  // Both servers are still running here, so equal numbers would mean they share a display.
  EXPECT_NE((*first)->display(), (*second)->display());

  Display* display = XOpenDisplay((*first)->display().c_str());
  ASSERT_NE(display, nullptr);
  // The width comes from the 1280x1024x24 screen that XServer::start() asks for.
  EXPECT_EQ(DisplayWidth(display, DefaultScreen(display)), 1280);
  XCloseDisplay(display);

  EXPECT_TRUE((*second)->running());
  (*second)->stop();
  EXPECT_FALSE((*second)->running());
  EXPECT_EQ(XOpenDisplay(XServer::unused_display().c_str()), nullptr);
}

TEST(TestWindow, OwnsAndReadsTheClipboardAcrossClients) {
  if (!XServer::available()) SKIP_WITHOUT_SYSTEM_PART("Xvfb is not installed; run scripts/install-deps");
  auto server = XServer::start();
  ASSERT_TRUE(server) << server.error();
  auto owner = TestWindow::open((*server)->display());
  ASSERT_TRUE(owner) << owner.error();
  auto reader = TestWindow::open((*server)->display());
  ASSERT_TRUE(reader) << reader.error();

  // Non-ASCII on purpose: these five characters are seven bytes in UTF-8, so a per-character copy
  // would show.
  const std::string text = "Grüße";
  (*owner)->own_clipboard({{"UTF8_STRING", {text.begin(), text.end()}}});
  auto read = (*reader)->read_clipboard("UTF8_STRING");
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), text);
  auto targets = (*reader)->clipboard_targets();
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<std::string>{"TARGETS", "UTF8_STRING"}));
  // A target the owner does not offer is refused, which reads as no value rather than as empty
  // bytes.
  EXPECT_FALSE((*reader)->read_clipboard("image/png").has_value());

  // Taking the CLIPBOARD over: the former owner now reads the new owner's (empty) offer.
  (*reader)->own_clipboard({});
  EXPECT_EQ((*owner)->clipboard_targets(), (std::vector<std::string>{"TARGETS"}));
}

TEST(KeysymText, CoversLatinOneUnicodeAndControlKeys) {
  // Unicode keysyms are 0x1000000 plus the code point, so 0x1002713 is U+2713. Shift types nothing
  // and gives empty text.
  struct Case {
    unsigned long keysym;
    std::string text;
  } cases[] = {
      {XK_a, "a"}, {XK_udiaeresis, "ü"}, {0x1002713, "✓"}, {0x1000928, "न"}, {XK_Return, "\n"}, {XK_Shift_L, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(keysym_text(c.keysym), c.text) << c.keysym;
}

}  // namespace
}  // namespace test_xserver
