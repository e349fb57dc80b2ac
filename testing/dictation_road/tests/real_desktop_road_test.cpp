// The dictation road as a user walks it on a desktop: a nested X desktop whose keyboard is a real
// device to the program, a window manager, a session bus with its accessibility bus and a real
// dconf, a browser open with a text area, and the GTK field focused. The record key is held on
// the desktop's keyboard while espeak-ng speaks into the private microphone, the polished text
// lands in the field (read back over AT-SPI), the pill comes and goes on the desktop, an edit
// made after the paste is learned when the watch goes idle (no next take) while the browser
// runs, and the desktop's accessibility setting is as it was once the program has ended.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/value.h"
#include "testing/atspi/atspi_session.h"
#include "testing/dictation_road/dictation_road.h"
#include "testing/dictation_road/real_desktop.h"
#include "testing/dictation_road/tests/real_desktop_case.h"
#include "testing/fake_cloud_asr/fake_cloud_asr.h"
#include "testing/system_parts/skip.h"
#include "testing/xserver/nested_desktop.h"

namespace test_road {
namespace {

using support::json::Value;

constexpr std::string_view kTranscript = "meet ana at noon";
constexpr std::string_view kPolished = "Meet Ana at noon.";
constexpr std::string_view kEdited = "Meet Ann at noon.";

std::string polish_stream() { return test_road::polish_stream(kTranscript, {"Meet Ana ", "at noon."}, "desk"); }

RoadOptions road_options() {
  RoadOptions options;
  options.transcript = std::string(kTranscript);
  options.real_desktop = true;
  return options;
}

class RealDesktopRoad : public RealDesktopCase {
 protected:
  RealDesktopRoad() : RealDesktopCase(road_options()) {}

  std::string switch_value() const {
    auto value = desktop->dconf({"read", std::string(kAccessibilitySwitch)});
    EXPECT_TRUE(value) << value.error();
    return value.value_or("(unreadable)");
  }

  // Whether the program has a window on the desktop. Started at login, its main window is
  // hidden: what it shows is its pill.
  bool pill_shown() const {
    const int program = road.program_pid();
    for (const test_xserver::ManagedWindow& window : desktop->screen().managed_windows()) {
      if (window.pid == program) return true;
    }
    return false;
  }
  bool pill_becomes(bool shown) {
    return desktop->screen().wait_for([&] { return pill_shown() == shown; });
  }

  // Waits for `needle` in the program's log past `from`; where it starts, or none.
  std::optional<std::size_t> logged(std::string_view needle, std::size_t from) {
    if (!road.log_wait_for(needle, from)) return std::nullopt;
    return road.log_text().find(needle, from);
  }

  std::string log_text() const { return road.log_text(); }
};

TEST_F(RealDesktopRoad, TheHeldKeyTypesTheTakeAndTheEditIsLearnedByTheIdleWatchWhileABrowserRuns) {
  // A desktop that never had its accessibility switch written, and a browser on its
  // accessibility bus.
  ASSERT_EQ(switch_value(), "");
  const int browser = desktop->browser_pid();
  ASSERT_EQ(road.desktop().lists_application(browser), true);
  auto up = road.start_program({}, polish_stream());
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(road.log_wait_for("[hotkey] keyboard hook installed", 0)) << log_text();
  ASSERT_TRUE(pill_becomes(false)) << "a window of the program stayed on the desktop at login\n" << log_text();
  ASSERT_EQ(desktop->screen().active_pid(), road.desktop().app_pid());
  // The program announces an assistive technology while it runs, which the desktop keeps in its
  // switch.
  EXPECT_EQ(road.desktop().assistive_technology_announced(), true);
  EXPECT_EQ(switch_value(), "true\n");

  // The key held while the take is spoken: the pill shows the recording.
  const std::size_t pressed_at = log_text().size();
  record_key(true);
  auto recording = logged("[status-bar] show ok for state=recording", pressed_at);
  ASSERT_TRUE(recording) << "the held key started no take\n" << log_text();
  EXPECT_TRUE(pill_becomes(true)) << "no pill on the desktop while recording\n" << log_text();
  auto played = road.play_take();
  ASSERT_TRUE(played) << played.error();
  record_key(false);

  // Released: the pill shows the processing, the polished text lands in the field, and the
  // pill goes once the program is idle.
  auto processing = logged("[status-bar] show ok for state=processing", *recording);
  ASSERT_TRUE(processing) << log_text();
  EXPECT_EQ(road.field_text_when(kPolished), std::optional<std::string>(kPolished)) << log_text();
  auto idle = logged("[status-bar] sync state=idle", *processing);
  ASSERT_TRUE(idle) << log_text();
  ASSERT_TRUE(logged("[status-bar] hidden after idle", *idle)) << log_text();
  EXPECT_TRUE(pill_becomes(false)) << "the pill stayed after the take\n" << log_text();
  ASSERT_EQ(road.cloud().requests().size(), 1u) << log_text();

  // The watch reads the field it pasted into, whatever the browser's tree holds; the user
  // corrects the name on the keyboard once the watch has its baseline, and the watch, idle
  // after the edit, sends it to classification without any next take.
  auto watching = logged("[edit-watch] watching ", *idle);
  ASSERT_TRUE(watching) << log_text();
  const std::string watch_line = log_text().substr(*watching, log_text().find('\n', *watching) - *watching);
  EXPECT_NE(watch_line.find("initial field readable: true (len=" + std::to_string(kPolished.size()) + ")"),
            std::string::npos)
      << watch_line;
  // On the desktop's keyboard: to the end, back past " at noon.", the "a" of "Ana" out, an "n" in.
  std::vector<unsigned long> keys = {XK_End};
  keys.insert(keys.end(), std::string_view(" at noon.").size(), XK_Left);
  keys.insert(keys.end(), {XK_BackSpace, XK_n});
  for (unsigned long keysym : keys) {
    desktop->screen().key(keysym, true);
    desktop->screen().key(keysym, false);
  }
  ASSERT_EQ(road.field_text_when(kEdited), std::optional<std::string>(kEdited)) << log_text();
  ASSERT_TRUE(logged("reason=post_edit_idle", *watching)) << log_text();
  auto classify = road.backend_requests_when("POST", "/v1/classify-edit", 1);
  ASSERT_EQ(classify.size(), 1u) << log_text();
  auto body = Value::parse(classify[0].body);
  ASSERT_TRUE(body) << classify[0].body;
  EXPECT_EQ(std::as_const(*body)["ai_output"].as_string(), kPolished) << classify[0].body;
  EXPECT_EQ(std::as_const(*body)["user_kept"].as_string(), kEdited) << classify[0].body;
  ASSERT_TRUE(logged("learned=true", *watching)) << log_text();
  EXPECT_EQ(log_text().find("[record] session begin", *recording), std::string::npos) << "a second take started";
  EXPECT_TRUE(desktop->browser_running());
  EXPECT_EQ(road.desktop().lists_application(browser), true) << "the browser left the accessibility bus";

  // Once the program has ended, the desktop's switch is as it found it: unset, not written false.
  ASSERT_TRUE(road.stop_program()) << log_text();
  EXPECT_EQ(switch_value(), "");
  EXPECT_EQ(road.desktop().assistive_technology_announced(), false);
}

}  // namespace
}  // namespace test_road
