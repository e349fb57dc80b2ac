// The take's target on a desktop: while the record key is held, its grab takes the GTK window's
// active state away on the accessibility bus, yet the window locked at the press is the field's
// (the window manager's word) and the field's text goes with the take; and when the user goes to
// the browser after the release, before the text is back, the text is kept for paste, not typed
// into the browser.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "testing/atspi/atspi_session.h"
#include "testing/dictation_road/dictation_road.h"
#include "testing/dictation_road/real_desktop.h"
#include "testing/dictation_road/tests/real_desktop_case.h"
#include "testing/fake_cloud_asr/fake_cloud_asr.h"
#include "testing/http_server/gate.h"
#include "testing/system_parts/skip.h"
#include "testing/xserver/nested_desktop.h"

namespace test_road::target_window {
namespace {

constexpr std::string_view kTranscript = "meet ana at noon";
constexpr std::string_view kBrowserText = "draft notes";  // what the browser's text area holds
constexpr std::string_view kFieldText = "Lunch:";         // what the user had in the field

class TargetWindowRoad : public RealDesktopCase {
 protected:
  TargetWindowRoad() : RealDesktopCase(options()) {}

  void TearDown() override {
    RealDesktopCase::TearDown();
    // The next road starts in the field's window.
    if (desktop) (void)desktop->screen().activate(road.desktop().app_pid());
  }

  // The line of the program's log that holds `needle` past `from`, once it shows; "" when it
  // never did.
  std::string logged_line(std::string_view needle, std::size_t from) {
    if (!road.log_wait_for(needle, from)) return {};
    const std::string text = road.log_text();
    const std::size_t at = text.find(needle, from);
    const std::size_t start = text.rfind('\n', at);
    const std::size_t first = start == std::string::npos ? 0 : start + 1;
    return text.substr(first, text.find('\n', at) - first);
  }

  static RoadOptions options() {
    RoadOptions options;
    options.transcript = std::string(kTranscript);
    options.real_desktop = true;
    return options;
  }
};

TEST_F(TargetWindowRoad, ThePressLocksTheFieldsWindowAndASwitchAfterTheReleaseKeepsTheTextForPaste) {
  const int field_app = road.desktop().app_pid();
  const int browser = desktop->browser_pid();
  auto up = road.start_program({}, polish_stream(kTranscript, {"Meet Ana ", "at noon."}, "target"));
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(road.log_wait_for("[hotkey] keyboard hook installed", 0)) << road.log_text();
  ASSERT_EQ(desktop->screen().active_pid(), field_app);
  auto written = road.desktop().command("set entry " + std::string(kFieldText));
  ASSERT_TRUE(written) << written.error();
  // What the program found of the desktop.
  EXPECT_NE(road.log_text().find("[perm] Accessibility=true InputMonitoring=true"), std::string::npos)
      << road.log_text();

  // The recogniser holds its answer until the user is in the browser.
  auto gate = road.cloud().hang();
  const std::size_t pressed_at = road.log_text().size();
  record_key(true);
  const std::string locked = logged_line("[record] locked frontmost app for edit-watch pid=", pressed_at);
  EXPECT_NE(locked.find("pid=Some(" + std::to_string(field_app) + ")"), std::string::npos)
      << "the press locked no target, or another: " << locked << "\n"
      << road.log_text();
  auto played = road.play_take();
  ASSERT_TRUE(played) << played.error();
  record_key(false);
  ASSERT_TRUE(gate->wait_arrivals(1)) << "the take never reached the recogniser\n" << road.log_text();
  auto switched = desktop->screen().activate(browser);
  ASSERT_TRUE(switched) << switched.error();
  gate->open();

  const std::string kept = logged_line("[main] focus left the dictation target", pressed_at);
  EXPECT_NE(kept.find("(target_pid=" + std::to_string(field_app) + " foreground=" + std::to_string(browser) + ")"),
            std::string::npos)
      << kept << "\n"
      << road.log_text();
  EXPECT_NE(logged_line("[main] voice-output status=manual_paste", pressed_at), "") << road.log_text();
  // The polish request named the application of the press and carried the field's text, which
  // the toolkit hid while the key was held.
  auto polish = road.backend_requests("POST", "/v1/voice/polish");
  ASSERT_EQ(polish.size(), 1u) << road.log_text();
  EXPECT_NE(polish[0].part("target_app"), nullptr) << road.log_text();
  const BackendRequest::Part* context = polish[0].part("screen_context");
  EXPECT_EQ(context ? context->content : "(none)", kFieldText) << road.log_text();

  // Nothing was typed into the browser, nor into the field once the user is back.
  EXPECT_EQ(road.focused_text_of_when(browser, kBrowserText), std::optional<std::string>(kBrowserText));
  auto back = desktop->screen().activate(field_app);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(road.field_text_when(kFieldText), std::optional<std::string>(kFieldText)) << road.log_text();
  EXPECT_TRUE(road.stop_program()) << road.log_text();
}

}  // namespace
}  // namespace test_road::target_window
