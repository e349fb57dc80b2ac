/*
 * Runs the X11 clipboard against a real X server, with a test window playing the other program
 * that owns or reads the clipboard. The fixture connects with a manual clock, so the time limit on
 * a silent owner passes only when a test moves the time; those tests run the blocking open on its
 * own thread. Two tests outside the fixture use the real clock: one covers connections that fail
 * or break, the other sends a whole paste through injector, clipboard and window.
 */
#include "platform/clipboard/linux/x11_clipboard.h"

#include <gtest/gtest.h>

#include <atomic>

#include "paster/paster.h"
#include "platform/clipboard/linux/text_forms.h"
#include "platform/input/linux/x11_input_injector.h"
#include "support/base/spawn_thread.h"
#include "support/time/manual_clock.h"
#include "testing/system_parts/skip.h"
#include "testing/xserver/test_window.h"
#include "testing/xserver/x_server.h"
#include "testing/xserver/x_window_test.h"

namespace hesk::platform::x11 {
namespace {

using test_xserver::TestWindow;
using test_xserver::XServer;
using Bytes = std::vector<std::uint8_t>;

// No terminator is added: targets such as UTF8_STRING carry the bare bytes.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

class X11ClipboardTest : public test_xserver::XWindowTest {
 protected:
  void SetUp() override {
    XWindowTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so this one has to stop by
    // itself before using the server.
    if (no_window()) return;
    auto clipboard = X11Clipboard::connect(server_->display(), clock_);
    ASSERT_TRUE(clipboard) << clipboard.error();
    clipboard_ = std::move(*clipboard);
  }

  // Runs open() on a thread, as the paster would, while the test plays the other program.
  support::ThreadHandle open_in_background(std::optional<support::Result<void>>& result, std::atomic<bool>& done) {
    // The thread writes through references to the caller's locals, so it must be joined before
    // they go out of scope. done is atomic because the test reads it while the thread runs; result
    // is a plain object and may be read only after the join.
    return support::spawn_thread("clipboard-open", [this, &result, &done] {
      result = clipboard_->open();
      done = true;
    });
  }

  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::unique_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, ReadsEveryTargetTheOwnerOffers) {
  // The zero in the middle shows that data is handled by length and not as a C string.
  const Bytes png = {0x89, 'P', 'N', 'G', 0, 1, 2};
  window_->own_clipboard({{"UTF8_STRING", bytes_of("Grüße ✓")},
                          {"text/plain;charset=utf-8", bytes_of("Grüße ✓")},
                          {"image/png", png},
                          {"text/html", bytes_of("<b>Grüße</b>")}});
  ASSERT_TRUE(clipboard_->open());
  const std::uint32_t png_format = clipboard_->format_of_target("image/png");
  const std::uint32_t html_format = clipboard_->format_of_target("text/html");
  // Both UTF-8 targets are the one text format; the order is the owner's.
  EXPECT_EQ(clipboard_->formats(), (std::vector<std::uint32_t>{kClipboardUnicodeText, png_format, html_format}));
  EXPECT_EQ(clipboard_->get(kClipboardUnicodeText), utf16_text_of_utf8("Grüße ✓"));
  EXPECT_EQ(clipboard_->get(png_format), png);
  EXPECT_EQ(clipboard_->get(html_format), bytes_of("<b>Grüße</b>"));
  EXPECT_EQ(clipboard_->target_of_format(html_format), "text/html");
  EXPECT_NE(png_format, html_format);
  // A format the owner does not have, and one no target stands for, read as nothing.
  EXPECT_FALSE(clipboard_->get(clipboard_->format_of_target("application/x-other")).has_value());
  EXPECT_FALSE(clipboard_->get(7).has_value());
  clipboard_->close();
}

TEST_F(X11ClipboardTest, LatinOneOnlyOwnerStillGivesText) {
  // 0xFC is ü in Latin-1; the text still comes back as UTF-16 under the same text format.
  window_->own_clipboard({{"STRING", Bytes{'G', 0xFC, 'e'}}});
  ASSERT_TRUE(clipboard_->open());
  EXPECT_EQ(clipboard_->formats(), std::vector<std::uint32_t>{kClipboardUnicodeText});
  EXPECT_EQ(clipboard_->get(kClipboardUnicodeText), utf16_text_of_utf8("Güe"));
}

TEST_F(X11ClipboardTest, EmptyClipboardHasNoFormats) {
  // Nobody owns the clipboard here, and open still succeeds.
  ASSERT_TRUE(clipboard_->open());
  EXPECT_TRUE(clipboard_->formats().empty());
  EXPECT_FALSE(clipboard_->get(kClipboardUnicodeText).has_value());
}

TEST_F(X11ClipboardTest, WrittenTextIsServedToOtherPrograms) {
  ASSERT_TRUE(clipboard_->open());
  // Makes this program the owner, which the set calls below rely on.
  ASSERT_TRUE(clipboard_->empty());
  EXPECT_EQ(clipboard_->set(kClipboardUnicodeText, utf16_text_of_utf8("Grüße — ✓ नमस्ते")), std::nullopt);
  const std::uint32_t html = clipboard_->format_of_target("text/html");
  EXPECT_EQ(clipboard_->set(html, bytes_of("<p>x</p>")), std::nullopt);
  // No target was given this id, so there is no name to offer the data under.
  const auto refused = clipboard_->set(0xBEEF, bytes_of("x"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, ClipboardSetError::Kind::Set);
  clipboard_->close();

  // One stored text is served under both UTF-8 targets, turned back from UTF-16 and without its
  // NUL unit.
  EXPECT_EQ(window_->read_clipboard("UTF8_STRING"), bytes_of("Grüße — ✓ नमस्ते"));
  EXPECT_EQ(window_->read_clipboard("text/plain;charset=utf-8"), bytes_of("Grüße — ✓ नमस्ते"));
  EXPECT_EQ(window_->read_clipboard("text/html"), bytes_of("<p>x</p>"));
  EXPECT_FALSE(window_->read_clipboard("image/png").has_value());
  auto targets = window_->clipboard_targets();
  ASSERT_TRUE(targets);
  EXPECT_NE(std::find(targets->begin(), targets->end(), "UTF8_STRING"), targets->end());

  // Our own offer reads back without asking the server.
  ASSERT_TRUE(clipboard_->open());
  EXPECT_EQ(clipboard_->formats(), (std::vector<std::uint32_t>{kClipboardUnicodeText, html}));
  EXPECT_EQ(clipboard_->get(kClipboardUnicodeText), utf16_text_of_utf8("Grüße — ✓ नमस्ते"));
  clipboard_->close();

  // Once another program takes the clipboard, setting fails instead of serving stale data.
  window_->own_clipboard({{"UTF8_STRING", bytes_of("theirs")}});
  ASSERT_TRUE(clipboard_->open());
  EXPECT_EQ(clipboard_->get(kClipboardUnicodeText), utf16_text_of_utf8("theirs"));
  // empty was not called after the window took over, so this program is not the owner.
  EXPECT_TRUE(clipboard_->set(kClipboardUnicodeText, utf16_text_of_utf8("late")).has_value());
}

TEST_F(X11ClipboardTest, BusyOwnerFailsAtTheClockDeadline) {
  window_->own_clipboard({{"UTF8_STRING", bytes_of("never sent")}}, /*answer=*/false);
  std::optional<support::Result<void>> result;
  std::atomic<bool> done{false};
  auto thread = open_in_background(result, done);
  ASSERT_TRUE(window_->wait_for_requests(1));
  // Both waits come before the first advance. The one above shows that the request reached the
  // owner, this one that open is already waiting on the clock; if the time moved earlier, the
  // deadline could be counted from the later time and the thread would wait on.
  ASSERT_TRUE(clock_->wait_for_waiters(1, TestWindow::kGuard));
  // Stops at 249 ms, where open must still be waiting; the next step reaches 250.
  clock_->advance(X11Clipboard::kOwnerAnswerLimit - std::chrono::milliseconds(1));
  EXPECT_FALSE(done.load());
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(thread.join());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "the clipboard owner did not answer within 250 ms");
}

TEST_F(X11ClipboardTest, VanishedOwnerFailsWithoutWaitingForTheDeadline) {
  window_->own_clipboard({{"UTF8_STRING", bytes_of("never sent")}}, /*answer=*/false);
  std::optional<support::Result<void>> result;
  std::atomic<bool> done{false};
  auto thread = open_in_background(result, done);
  // The request has to be in flight first; otherwise the owner could be gone before open asks it,
  // which is another case.
  ASSERT_TRUE(window_->wait_for_requests(1));
  // The owner ends while our request is open; the clock never moves.
  window_.reset();
  ASSERT_TRUE(thread.join());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  // With the clock standing still, the deadline cannot be what ended the wait.
  EXPECT_EQ(result->error(), "the clipboard owner went away");
}

TEST(X11ClipboardErrors, NoDisplayIsAClearError) {
  // Needs no server, so it comes before the skip and runs on machines without Xvfb.
  EXPECT_EQ(X11Clipboard::connect("", support::real_clock()).error(), "no X display: DISPLAY is not set");
  if (!XServer::available()) SKIP_WITHOUT_SYSTEM_PART("Xvfb is not installed; run scripts/install-deps");
  auto server = XServer::start();
  ASSERT_TRUE(server) << server.error();
  const std::string display = (*server)->display();
  auto clipboard = X11Clipboard::connect(display, support::real_clock());
  ASSERT_TRUE(clipboard) << clipboard.error();
  // The server going away later is an error on the next use, not a crash.
  (*server)->stop();
  auto opened = (*clipboard)->open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "the connection to the X server broke");
  // A display name nobody serves fails at connect, unlike the broken connection above, which shows
  // only at the next open.
  const std::string gone = XServer::unused_display();
  EXPECT_EQ(X11Clipboard::connect(gone, support::real_clock()).error(), "cannot open X display \"" + gone + "\"");
}

// The focused field as the paste confirmation reads it: the test window's text, once the paste
// has had the chance to arrive (a bounded real wait for the X event, not a pause).
class WindowFieldReader final : public paster::FocusedValueReader {
 public:
  // Keeps a reference, so the window must outlive the reader.
  WindowFieldReader(TestWindow& window, std::string expected) : window_(window), expected_(std::move(expected)) {}
  std::optional<std::string> uia_read_focused(bool, std::optional<std::uint32_t>, std::chrono::milliseconds) override {
    // Whether the text arrived is not checked here: the reader returns whatever the window holds
    // and leaves the verdict to the paster.
    window_.wait_for_text(expected_);
    return window_.text();
  }

 private:
  TestWindow& window_;
  std::string expected_;
};

TEST(X11Paste, PasteTypesThroughTheClipboardAndPutsTheOwnersContentsBack) {
  if (!XServer::available()) SKIP_WITHOUT_SYSTEM_PART("Xvfb is not installed; run scripts/install-deps");
  auto server = XServer::start();
  ASSERT_TRUE(server) << server.error();
  auto window = TestWindow::open((*server)->display());
  ASSERT_TRUE(window) << window.error();
  // The paster's own pauses run on the real clock here: the X round trips they wait for are real.
  auto clock = support::real_clock();
  auto clipboard = X11Clipboard::connect((*server)->display(), clock);
  ASSERT_TRUE(clipboard) << clipboard.error();
  auto injector = X11InputInjector::open((*server)->display(), clock);
  ASSERT_TRUE(injector) << injector.error();

  (*window)->own_clipboard({{"UTF8_STRING", bytes_of("before")}, {"text/html", bytes_of("<i>before</i>")}});
  // Differs from the old contents and reaches beyond ASCII, so neither a leftover nor a lossy
  // conversion could pass for it.
  const std::string text = "Grüße — ✓ नमस्ते";
  WindowFieldReader reader(**window, text);
  // Declared last and so destroyed first, before the injector, clipboard and reader it works with.
  paster::Paster paster(**injector, **clipboard, clock, reader);

  auto pasted = paster.paste_text_plain(text);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(*pasted, paster::PasteConfirmation::Seen);
  EXPECT_EQ((*window)->text(), text);
  // The window no longer owns the clipboard, but what it offered is offered again.
  EXPECT_FALSE((*window)->owns_clipboard());
  EXPECT_EQ((*window)->read_clipboard("UTF8_STRING"), bytes_of("before"));
  EXPECT_EQ((*window)->read_clipboard("text/html"), bytes_of("<i>before</i>"));
}

}  // namespace
}  // namespace hesk::platform::x11
