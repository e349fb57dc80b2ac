// The first take after the program starts, on a user's desktop, fails (no speech service key):
// the pill's error card takes the pill's place and stays until the program hides the pill after
// idle. The pill's page loads while that first take runs, so the answers to what it asks on the
// way cross the take's own events; none of them may bring back a finished state or hide the card.
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/dictation_road/dictation_road.h"
#include "testing/dictation_road/real_desktop.h"
#include "testing/dictation_road/tests/real_desktop_case.h"
#include "testing/system_parts/skip.h"
#include "testing/xserver/nested_desktop.h"

namespace test_road {
namespace {

// One window's sizes and its unmapping, as the X server reports them to a connection of the
// test's own, in order.
class WindowWatch {
 public:
  static std::unique_ptr<WindowWatch> open(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return nullptr;
    std::unique_ptr<WindowWatch> watch(new WindowWatch(d, window));
    XSelectInput(d, window, StructureNotifyMask);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, window, &attributes) == 0) return nullptr;
    watch->seen_.push_back(size_text(attributes.width, attributes.height));
    return watch;
  }
  ~WindowWatch() { XCloseDisplay(display_); }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // The size it has now, once every change the server has sent is read.
  std::string current() {
    XSync(display_, False);
    read_pending();
    return seen_.back();
  }

  // Reads the window's changes as they come until `done` holds for what was seen, or `guard`
  // (a failure guard for real events) ran out.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::seconds guard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done(seen_)) {
      read_pending();
      if (done(seen_)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd connection{ConnectionNumber(display_), POLLIN, 0};
      (void)::poll(&connection, 1, static_cast<int>(left.count()));
    }
    return true;
  }

  const std::vector<std::string>& seen() const { return seen_; }

 private:
  WindowWatch(Display* display, unsigned long window) : display_(display), window_(window) {}
  void read_pending() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ConfigureNotify && event.xconfigure.window == window_) {
        std::string size = size_text(event.xconfigure.width, event.xconfigure.height);
        if (seen_.back() != size) seen_.push_back(std::move(size));
      } else if (event.type == UnmapNotify && event.xunmap.window == window_) {
        seen_.push_back("unmapped");
      }
    }
  }
  static std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

  Display* display_;
  unsigned long window_;
  std::vector<std::string> seen_;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " → ") + part;
  return out;
}

RoadOptions keyless_road() {
  RoadOptions options;
  options.real_desktop = true;
  options.cloud_key = "";
  return options;
}

class ErrorCardRoad : public RealDesktopCase {
 protected:
  ErrorCardRoad() : RealDesktopCase(keyless_road()) {}
};

TEST_F(ErrorCardRoad, TheFirstTakeAfterAStartShowsItsErrorCardUntilTheIdleHide) {
  auto up = road.start_program({}, test_road::polish_stream("meet ana at noon", {"Meet Ana at noon."}, "card"));
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(road.log_wait_for("[hotkey] keyboard hook installed", 0)) << road.log_text();

  const std::size_t pressed_at = road.log_text().size();
  record_key(true);
  ASSERT_TRUE(road.log_wait_for("[status-bar] show ok for state=recording", pressed_at)) << road.log_text();
  auto pill = desktop->screen().managed_window_of(road.program_pid());
  ASSERT_TRUE(pill) << pill.error();
  auto watch = WindowWatch::open(desktop->screen().display(), *pill);
  ASSERT_NE(watch, nullptr);
  auto played = road.play_take();
  ASSERT_TRUE(played) << played.error();
  const std::string recording_size = watch->current();
  const std::size_t released_at = watch->seen().size();
  record_key(false);

  ASSERT_TRUE(road.log_wait_for("[pipeline] error: Speech service unavailable", pressed_at)) << road.log_text();
  const bool went = watch->wait_until(
      [](const std::vector<std::string>& seen) { return !seen.empty() && seen.back() == "unmapped"; }, kRoadGuard);
  ASSERT_TRUE(went) << "the pill never went: " << joined(watch->seen()) << "\n" << road.log_text();
  ASSERT_TRUE(road.log_wait_for("[status-bar] hidden after idle", pressed_at)) << road.log_text();

  // The pill went when the program hid it after idle, not at anyone's earlier request.
  const std::string log = road.log_text();
  EXPECT_EQ(log.find("[status-bar] hidden by", pressed_at), std::string::npos) << log.substr(pressed_at);
  // Up to then the window had the card's size, not the recording pill's it had while recording.
  const std::vector<std::string>& seen = watch->seen();
  ASSERT_GE(seen.size(), released_at + 1);
  const std::string& last_size = seen[seen.size() - 2];
  EXPECT_NE(last_size, recording_size) << "the error card never took the pill's place: " << joined(seen) << "\n"
                                       << log.substr(pressed_at);
}

}  // namespace
}  // namespace test_road
