/*
 * Checks how the fake shell models windows: what a build keeps, how geometry converts between
 * logical and physical units, how state changes, and what happens when a window closes or goes
 * away. Handles returned by build_window stay usable as objects after their window is gone, but
 * their operations then fail. The tests act through such handles and compare the handle's answers
 * with the shell's own window state and log. Closing runs through the window's close handler first
 * and, for the last window, on to the run handler as an exit request.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/fake/recording_shell.h"

namespace hesk::platform::fake {
namespace {

// Each call returns a fresh, equal builder, so tests can rebuild the window under the same label
// or compare stored properties with a new copy.
WindowBuilder meeting_pill() {
  return WindowBuilder("meeting-pill", "index.html?view=meeting-pill#meeting-pill")
      .title("Tolvane Meeting")
      .inner_size(200, 52)
      .decorations(false)
      .shadow(false)
      .transparent(true)
      .always_on_top(true)
      .visible_on_all_workspaces(true)
      .skip_taskbar(true)
      .focused(false)
      .resizable(false)
      .visible(false);
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed build is
// reported here and returns null, so callers check the pointer before going on.
std::shared_ptr<Window> build(RecordingShell& shell, const WindowBuilder& builder) {
  auto window = shell.build_window(builder);
  EXPECT_TRUE(window.has_value()) << (window ? "" : window.error());
  return window ? *window : nullptr;
}

// The builder's properties must be stored unchanged and also seed the live state, so the window
// begins hidden, unfocused and on top without further calls.
TEST(RecordingShellWindows, BuildKeepsEveryPropertyAndStartsFromThem) {
  RecordingShell shell;
  auto pill = build(shell, meeting_pill());
  ASSERT_TRUE(pill);

  auto state = shell.window_state("meeting-pill");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->properties, meeting_pill().properties());
  EXPECT_FALSE(state->visible);
  EXPECT_FALSE(state->focused);
  EXPECT_TRUE(state->always_on_top);
  EXPECT_TRUE(state->visible_on_all_workspaces);
  // No monitors were set, and the requested 200x52 comes back unscaled as a physical size.
  EXPECT_EQ(state->inner_size, (PhysicalSize{200, 52}));
  // Flags are logged as + when switched on and - when switched off, in the log's own order:
  // -resizable comes before -decorations although the builder set it later.
  EXPECT_EQ(shell.log(),
            std::vector<std::string>{"window meeting-pill: build index.html?view=meeting-pill#meeting-pill "
                                     "\"Tolvane Meeting\" size=200x52 -resizable -decorations -shadow +transparent "
                                     "+always_on_top +all_workspaces +skip_taskbar -focused -visible"});
  EXPECT_EQ(pill->url(), "index.html?view=meeting-pill#meeting-pill");

  auto again = shell.build_window(meeting_pill());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "a window labelled \"meeting-pill\" already exists");
  // The refused duplicate leaves no second entry in the list of labels.
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"meeting-pill"});
}

TEST(RecordingShellWindows, LogicalGeometryFollowsTheScaleOfTheWindowsMonitor) {
  RecordingShell shell;
  // The monitors lie side by side: left covers x from 0 up to 1920, right begins at 1920. A
  // window's place therefore decides whether scale 1.0 or 1.25 applies.
  shell.set_monitors({Monitor{"left", {0, 0}, {1920, 1080}, 1.0}, Monitor{"right", {1920, 0}, {2560, 1440}, 1.25}});
  auto w = build(shell, WindowBuilder("status-bar", "index.html").inner_size(300, 142));
  ASSERT_TRUE(w);

  struct Case {
    const char* name;
    Position move_to;
    PhysicalPosition expected_position;
    double expected_scale;
    std::optional<std::string> expected_monitor;
  };
  // The rows share one window and depend on their order. The third converts at 1.25 because the
  // second left the window on the right monitor: 2410 x 1.25 = 3012.5 becomes 3013 and 946 x 1.25
  // = 1182.5 becomes 1183, halves rounding up. Off every monitor the scale falls back to 1.0.
  const Case cases[] = {
      {"logical on the first monitor", LogicalPosition{810, 874}, {810, 874}, 1.0, "left"},
      {"physical onto the second", PhysicalPosition{2000, 100}, {2000, 100}, 1.25, "right"},
      // Converted at the scale of the monitor the window is on when it is moved.
      {"logical while on the second", LogicalPosition{2410, 946}, {3013, 1183}, 1.25, "right"},
      {"off every monitor", PhysicalPosition{-5000, -5000}, {-5000, -5000}, 1.0, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(w->set_position(c.move_to)) << c.name;
    // A result equals a plain value when it succeeded and holds that value, so these comparisons
    // also catch a failed call.
    EXPECT_EQ(w->outer_position(), c.expected_position) << c.name;
    EXPECT_EQ(w->scale_factor(), c.expected_scale) << c.name;
    // Being on no monitor is a success with an empty optional, so the result itself must hold a
    // value in every row.
    auto monitor = w->current_monitor();
    ASSERT_TRUE(monitor.has_value()) << c.name;
    EXPECT_EQ(monitor->has_value() ? (*monitor)->name : std::nullopt, c.expected_monitor) << c.name;
  }

  // The last row left the window off every monitor, where the scale is 1.0. Moving it onto the
  // right monitor first makes the size convert at 1.25: 200 becomes 250 and 52 becomes 65.
  ASSERT_TRUE(w->set_position(PhysicalPosition{1920, 0}));
  ASSERT_TRUE(w->set_size(LogicalSize{200, 52}));
  EXPECT_EQ(w->inner_size(), (PhysicalSize{250, 65}));
  // Outer and inner size agree: no frame is added around the content.
  EXPECT_EQ(w->outer_size(), (PhysicalSize{250, 65}));
}

// Each setter is followed by a read, either through the handle or, for the cursor and on-top
// flags, through the shell's window state.
TEST(RecordingShellWindows, StateOperationsChangeWhatTheWindowReports) {
  RecordingShell shell;
  auto main = build(shell, WindowBuilder("main", "index.html"));
  auto pill = build(shell, meeting_pill());
  ASSERT_TRUE(main && pill);
  // The main window took the focus when it was built, and the pill, built with focused(false), did
  // not take it away.
  EXPECT_EQ(main->is_focused(), true);

  ASSERT_TRUE(pill->show());
  ASSERT_TRUE(pill->set_focus());
  EXPECT_EQ(pill->is_focused(), true);
  EXPECT_EQ(main->is_focused(), false);  // one window has the focus at a time

  ASSERT_TRUE(main->minimise());
  EXPECT_EQ(main->is_minimised(), true);
  ASSERT_TRUE(main->unminimise());
  EXPECT_EQ(main->is_minimised(), false);

  ASSERT_TRUE(main->set_fullscreen(true));
  EXPECT_EQ(main->is_fullscreen(), true);
  ASSERT_TRUE(pill->hide());
  EXPECT_EQ(pill->is_visible(), false);
  ASSERT_TRUE(pill->set_ignore_cursor_events(true));
  ASSERT_TRUE(pill->set_always_on_top(false));
  auto state = shell.window_state("meeting-pill");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->ignores_cursor_events);
  EXPECT_FALSE(state->always_on_top);
}

// Every operation of a handle whose window has gone, named as the log names it.
struct HandleOperation {
  const char* name;
  // Takes the window as an argument, so the same row can be run against an open window and against
  // a dead handle.
  std::function<support::Result<void>(Window&)> call;
};

// Turns a result of any value type into Result<void>, keeping the error text, so that reads fit
// the same table as the other operations.
template <class T>
support::Result<void> discard(support::Result<T> result) {
  TRY(std::move(result));
  return support::ok();
}

// Built once on first use and shared by both passes of the test below. A new window operation
// needs a row here to be covered. is_open() is left out because it answers for a closed window
// instead of failing.
const std::vector<HandleOperation>& every_handle_operation() {
  static const std::vector<HandleOperation> operations = {
      {"show", [](Window& w) { return w.show(); }},
      {"hide", [](Window& w) { return w.hide(); }},
      {"minimise", [](Window& w) { return w.minimise(); }},
      {"unminimise", [](Window& w) { return w.unminimise(); }},
      {"set_focus", [](Window& w) { return w.set_focus(); }},
      {"is_visible", [](Window& w) { return discard(w.is_visible()); }},
      {"is_minimised", [](Window& w) { return discard(w.is_minimised()); }},
      {"is_focused", [](Window& w) { return discard(w.is_focused()); }},
      {"is_fullscreen", [](Window& w) { return discard(w.is_fullscreen()); }},
      {"set_fullscreen", [](Window& w) { return w.set_fullscreen(false); }},
      {"set_always_on_top", [](Window& w) { return w.set_always_on_top(true); }},
      {"set_visible_on_all_workspaces", [](Window& w) { return w.set_visible_on_all_workspaces(true); }},
      {"set_ignore_cursor_events", [](Window& w) { return w.set_ignore_cursor_events(true); }},
      {"scale_factor", [](Window& w) { return discard(w.scale_factor()); }},
      {"outer_position", [](Window& w) { return discard(w.outer_position()); }},
      {"inner_size", [](Window& w) { return discard(w.inner_size()); }},
      {"outer_size", [](Window& w) { return discard(w.outer_size()); }},
      {"set_position",
       [](Window& w) {
         return w.set_position(LogicalPosition{1, 2});
       }},
      {"set_size",
       [](Window& w) {
         return w.set_size(LogicalSize{3, 4});
       }},
      {"current_monitor", [](Window& w) { return discard(w.current_monitor()); }},
      {"url", [](Window& w) { return discard(w.url()); }},
      {"start_dragging", [](Window& w) { return w.start_dragging(); }},
      {"close", [](Window& w) { return w.close(); }},
      {"on_close_requested", [](Window& w) { return w.on_close_requested([](CloseRequest&) {}); }},
  };
  return operations;
}

TEST(RecordingShellWindows, EveryOperationOnAVanishedWindowFails) {
  RecordingShell shell;
  auto old_pill = build(shell, meeting_pill());
  ASSERT_TRUE(old_pill);
  for (const HandleOperation& op : every_handle_operation()) {
    // This first pass shows that each call works on an open window, so the failures in the second
    // pass come from the window being gone.
    ASSERT_TRUE(op.call(*old_pill)) << op.name << " on the open window";
    // Without the rebuild, on_close_requested, which follows close in the table, would run on a
    // dead handle and fail.
    if (!old_pill->is_open()) old_pill = build(shell, meeting_pill());  // close did close it
  }
  // A once-failure scripted before the window went is still there for the window built next.
  shell.fail("window meeting-pill", "show", "no display");
  // The return value says whether there was a window to remove, so the second call gives false.
  ASSERT_TRUE(shell.remove_window("meeting-pill"));
  EXPECT_FALSE(shell.remove_window("meeting-pill"));
  EXPECT_EQ(shell.window("meeting-pill"), nullptr);
  EXPECT_FALSE(old_pill->is_open());

  // This pass includes show, for which "no display" is still scripted. The vanished-window error
  // must win and must not use that failure up.
  for (const HandleOperation& op : every_handle_operation()) {
    auto result = op.call(*old_pill);
    ASSERT_FALSE(result.has_value()) << op.name;
    EXPECT_EQ(result.error(), "window meeting-pill no longer exists") << op.name;
  }

  // A window rebuilt under the same label is a different window: the old handle stays dead.
  auto new_pill = build(shell, meeting_pill());
  ASSERT_TRUE(new_pill);
  EXPECT_FALSE(old_pill->show().has_value());
  // The first show on the new window meets the waiting failure and consumes it, so the next one
  // succeeds. The old handle's show just before did not consume it either.
  EXPECT_EQ(new_pill->show(), std::unexpected(std::string("no display")));
  EXPECT_TRUE(new_pill->show().has_value());
  EXPECT_TRUE(shell.window("meeting-pill")->is_open());
}

// Two separate vetoes are tested: the window's handler can keep the window open, and the run
// handler can keep the program running. In the last row the window is gone although the exit was
// prevented.
TEST(RecordingShellWindows, CloseRequestsCanBePreventedAndTheLastCloseAsksToExit) {
  struct Case {
    const char* name;
    std::vector<std::string> windows;
    bool handler_prevents;
    bool run_handler_prevents_exit;
    bool expect_closed;
    // An exit asked for by closing the last window carries no code, hence "none", unlike
    // shell.exit(3), which passes its number. Closing one of two windows causes no run event.
    std::vector<std::string> expect_run_events;
  };
  const Case cases[] = {
      {"prevented", {"main"}, true, false, false, {}},
      {"one of two windows", {"main", "status-bar"}, false, false, true, {}},
      {"the last window", {"main"}, false, false, true, {"exit_requested(none)", "exit"}},
      {"the last window, exit prevented", {"main"}, false, true, true, {"exit_requested(none)"}},
  };
  for (const Case& c : cases) {
    RecordingShell shell;
    for (const std::string& label : c.windows) build(shell, WindowBuilder(label, "index.html"));
    auto main = shell.window("main");
    ASSERT_TRUE(main) << c.name;
    int handler_calls = 0;
    ASSERT_TRUE(main->on_close_requested([&](CloseRequest& request) {
      ++handler_calls;
      if (c.handler_prevents) request.prevent();
    }));
    std::vector<std::string> run_events;
    shell.on_run_event([&](RunEvent& event) {
      if (event.kind() == RunEvent::Kind::exit_requested) {
        run_events.push_back(event.exit_code() ? "exit_requested(" + std::to_string(*event.exit_code()) + ")"
                                               : "exit_requested(none)");
        if (c.run_handler_prevents_exit) event.prevent_exit();
      } else if (event.kind() == RunEvent::Kind::exit) {
        run_events.push_back("exit");
      }
    });

    // Returns whether the window really closed, so it is false when the handler prevented it.
    EXPECT_EQ(shell.request_close("main"), c.expect_closed) << c.name;
    EXPECT_EQ(handler_calls, 1) << c.name;
    EXPECT_EQ(main->is_open(), !c.expect_closed) << c.name;
    EXPECT_EQ(run_events, c.expect_run_events) << c.name;
    // The shell has exited when an exit was requested and not prevented. The third row has events
    // and no veto, so true; the fourth has an event but a veto, so false.
    EXPECT_EQ(shell.exited(), !c.expect_run_events.empty() && !c.run_handler_prevents_exit) << c.name;
  }
}

// The close handler calls back into the window whose close is being processed, so hide() must work
// from inside that callback.
TEST(RecordingShellWindows, ACloseHandlerThatHidesKeepsTheWindowAround) {
  RecordingShell shell;
  auto main = build(shell, WindowBuilder("main", "index.html"));
  ASSERT_TRUE(main);
  // What the program does with its main window: keep it, only hide it.
  ASSERT_TRUE(main->on_close_requested([&](CloseRequest& request) {
    // Preventing is what keeps the window open; hide() on its own changes visibility and would not
    // stop the close.
    request.prevent();
    (void)main->hide();
  }));
  // Succeeds although the handler prevented the close: the result means the request was made, not
  // that the window went away.
  ASSERT_TRUE(main->close());
  EXPECT_TRUE(main->is_open());
  EXPECT_EQ(main->is_visible(), false);
  EXPECT_FALSE(shell.exited());
  // hide comes after close because it runs inside the close handler. The is_visible line comes
  // from the check above, while is_open() leaves no line.
  EXPECT_EQ(shell.log_of("window main"), (std::vector<std::string>{
                                             "window main: build index.html \"\"",
                                             "window main: on_close_requested",
                                             "window main: close",
                                             "window main: hide",
                                             "window main: is_visible",
                                         }));
}

}  // namespace
}  // namespace hesk::platform::fake
