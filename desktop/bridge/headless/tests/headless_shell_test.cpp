// The headless shell's records and its event loop, without a browser: windows, monitors, tray,
// facilities, run events and the core's listeners.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/bridge/headless/headless_shell.h"
#include "support/base/panic.h"
#include "support/time/manual_clock.h"

namespace hesk::config {
// Exercises a HeadlessShell with the fixture page table, with no browser behind it. Most checks
// build something through the shell and read the recorded state straight back on the test's
// thread. Whatever goes through the event loop is queued first, and then run() is called on that
// same thread and returns once an exit goes unprevented, so an exit or a restart must be queued
// before run() or the test hangs. The fixture's run event handler logs into events and uses up
// prevent_exits, which is how tests check order and refuse chosen exits.
AssetTable bridge_fixture_assets();
}  // namespace hesk::config

namespace hesk::headless {
namespace {

using platform::LogicalPosition;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::RunEvent;
using platform::WindowBuilder;
using support::json::Value;

// A derived fixture can fill arguments before it calls this SetUp, because they are handed over
// when the shell starts and later changes to the field come too late.
class HeadlessShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessShell::Options options;
    options.table = config::bridge_fixture_assets();
    options.clock = clock;
    options.arguments = arguments;
    auto started = HeadlessShell::start(std::move(options));
    // A fatal failure here keeps the test body from running, so tests can use shell without a null
    // check.
    ASSERT_TRUE(started) << started.error();
    shell = std::move(*started);
    // This handler stays registered for the whole test. Handlers a test adds run beside it, so the
    // log is still written.
    shell->on_run_event([this](RunEvent& e) {
      switch (e.kind()) {
        case RunEvent::Kind::ready: events.push_back("ready"); break;
        case RunEvent::Kind::exit_requested:
          // An exit request need not carry a code. The last window going logs "exit_requested
          // none", while exit(3) logs "exit_requested 3".
          events.push_back("exit_requested " + (e.exit_code() ? std::to_string(*e.exit_code()) : "none"));
          // Each refused request uses up one count. With prevent_exits at 1 the first request is
          // refused and the second ends the loop.
          if (prevent_exits > 0) {
            --prevent_exits;
            e.prevent_exit();
          }
          break;
        case RunEvent::Kind::exit: events.push_back("exit"); break;
      }
    });
  }

  // Held here as well as in the shell's options, so the fixture and the shell refer to one clock.
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::vector<std::string> arguments;
  std::unique_ptr<HeadlessShell> shell;
  // Run events in the order they were delivered, written only by the handler from SetUp.
  std::vector<std::string> events;
  // How many of the coming exit requests to refuse. Tests set it before the request is made.
  int prevent_exits = 0;
};

TEST_F(HeadlessShellTest, AWindowKeepsItsBuilderPropertiesAndStateAndReadsBack) {
  auto main = shell->build_window(WindowBuilder("main", "index.html").title("Tolvane").inner_size(940, 680));
  ASSERT_TRUE(main) << main.error();
  auto bar = shell->build_window(WindowBuilder("status-bar", "index.html?view=statusbar#statusbar")
                                     .inner_size(300, 142)
                                     .position(40, 900)
                                     .decorations(false)
                                     .transparent(true)
                                     .always_on_top(true)
                                     .visible_on_all_workspaces(true)
                                     .skip_taskbar(true)
                                     .focused(false)
                                     .visible(false));
  ASSERT_TRUE(bar) << bar.error();

  auto main_state = shell->window_state("main");
  ASSERT_TRUE(main_state);
  EXPECT_EQ(main_state->properties.title, "Tolvane");
  // The builder said nothing about visibility or focus, so these are the defaults: shown and
  // focused.
  EXPECT_TRUE(main_state->visible);
  EXPECT_TRUE(main_state->focused);
  EXPECT_EQ(main_state->inner_size, (PhysicalSize{940, 680}));
  // No position was given, so the window is centred on 1920 by 1080: (1920 - 940) / 2 = 490 and
  // (1080 - 680) / 2 = 200.
  EXPECT_EQ(main_state->position, (PhysicalPosition{490, 200})) << "centred on the virtual monitor";

  auto bar_state = shell->window_state("status-bar");
  ASSERT_TRUE(bar_state);
  EXPECT_FALSE(bar_state->visible);
  EXPECT_FALSE(bar_state->focused);
  EXPECT_TRUE(bar_state->always_on_top);
  EXPECT_TRUE(bar_state->visible_on_all_workspaces);
  EXPECT_FALSE(bar_state->properties.decorations);
  EXPECT_TRUE(bar_state->properties.skip_taskbar);
  EXPECT_EQ(bar_state->position, (PhysicalPosition{40, 900}));

  // State changes are kept and read back through any handle of the window.
  auto w = shell->window("status-bar");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->show());
  ASSERT_TRUE(w->set_focus());
  // The virtual monitor's scale is 1.0, so logical 10, 20 reads back below as physical 10, 20.
  ASSERT_TRUE(w->set_position(LogicalPosition{10, 20}));
  ASSERT_TRUE(w->set_size(PhysicalSize{320, 150}));
  ASSERT_TRUE(w->set_ignore_cursor_events(true));
  // bar came from build_window and w from a lookup by label, so this proves both reach one record.
  // The inner dereferences unwrap the build result and its handle, the outer one the call's own
  // result.
  EXPECT_EQ(*(*bar)->is_visible(), true);
  EXPECT_EQ(*(*bar)->is_focused(), true);
  EXPECT_EQ(*(*main)->is_focused(), false) << "focus is one window's";
  EXPECT_EQ(*(*bar)->outer_position(), (PhysicalPosition{10, 20}));
  // The undecorated window has no frame to add, so the outer size equals the size that was set.
  EXPECT_EQ(*(*bar)->outer_size(), (PhysicalSize{320, 150}));
  EXPECT_TRUE(shell->window_state("status-bar")->ignores_cursor_events);
  ASSERT_TRUE(w->minimise());
  EXPECT_EQ(*w->is_minimised(), true);
  // Minimising takes the focus away without another window asking for it.
  EXPECT_EQ(*w->is_focused(), false);

  // The page address is the bridge's.
  EXPECT_EQ(*w->url(), shell->bridge().origin() + "/index.html?view=statusbar#statusbar");
  // Build order and alphabetical order agree for these two labels, so this does not settle which
  // of them the list follows.
  EXPECT_EQ(shell->window_labels(), (std::vector<std::string>{"main", "status-bar"}));
}

TEST_F(HeadlessShellTest, BuildingRefusesATakenLabelAndOneWithoutAPage) {
  ASSERT_TRUE(shell->build_window(WindowBuilder("main", "index.html")));
  auto again = shell->build_window(WindowBuilder("main", "index.html"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window called main already exists");
  // The label decides, not the path: index.html was accepted for main just above and is refused
  // for settings.
  auto unknown = shell->build_window(WindowBuilder("settings", "index.html"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "the headless shell has no page for a window called settings");
  // This label does have a page, as the next test builds it, so the error comes from the window
  // not being open.
  auto address = shell->window_address("meeting-pill");
  ASSERT_FALSE(address) << "a window that was never built has no address";
  EXPECT_EQ(address.error(), "no window is called meeting-pill");
}

TEST_F(HeadlessShellTest, AHandleOfAWindowThatWentReachesNoLaterWindow) {
  auto first = shell->build_window(WindowBuilder("meeting-pill", "index.html?view=meeting-pill#meeting-pill"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(shell->remove_window("meeting-pill"));
  EXPECT_FALSE((*first)->is_open());
  EXPECT_EQ(shell->window("meeting-pill"), nullptr);
  // A stale handle stays usable as an object. Its calls return an error that names the label.
  auto shown = (*first)->show();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "window meeting-pill no longer exists");

  // Built hidden on purpose: if the old handle's show() reached this window, its visible flag
  // would turn true and the check below would fail.
  auto second =
      shell->build_window(WindowBuilder("meeting-pill", "index.html?view=meeting-pill#meeting-pill").visible(false));
  ASSERT_TRUE(second);
  EXPECT_FALSE((*first)->show()) << "the old handle stays with the window that went";
  EXPECT_FALSE(shell->window_state("meeting-pill")->visible);
  // Removing a label with no open window is reported as a failure, not passed over.
  EXPECT_FALSE(shell->remove_window("status-bar"));
}

// The queue runs in this order: main's first close is prevented, the status bar closes, main's
// second close succeeds and leaves no window, which asks for an exit without a code. That exit is
// refused, and the posted exit(3) then ends the loop.
TEST_F(HeadlessShellTest, CloseRunsItsHandlersOnTheLoopAndTheLastWindowGoneAsksToExit) {
  auto main = shell->build_window(WindowBuilder("main", "index.html"));
  auto bar = shell->build_window(WindowBuilder("status-bar", "index.html?view=statusbar#statusbar"));
  ASSERT_TRUE(main && bar);
  std::vector<std::string> handled;
  ASSERT_TRUE((*main)->on_close_requested([&](platform::CloseRequest& request) {
    handled.push_back(shell->main_thread().is_current() ? "main on loop" : "main off loop");
    // The size is read after the push, so 1 means the first call. The second close is let through.
    if (handled.size() == 1) request.prevent();  // the first close is kept, as the program hides instead
  }));
  prevent_exits = 1;  // the exit the user's last close asks for is prevented
  // Closes asked from the test's thread before the loop runs wait for it.
  ASSERT_TRUE((*main)->close());
  ASSERT_TRUE((*bar)->close());
  ASSERT_TRUE((*main)->close());
  // Posted after the closes so that it runs behind them. Without it the loop would go on, as the
  // only other exit request is refused.
  shell->main_thread().post("test.end", [&] { shell->exit(3); });
  shell->run();
  // Two entries, both for main: the status bar has no handler and closes directly.
  EXPECT_EQ(handled, (std::vector<std::string>{"main on loop", "main on loop"}));
  EXPECT_TRUE(shell->window_labels().empty());
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit_requested none", "exit_requested 3", "exit"}));
  EXPECT_EQ(shell->exit_code(), 3);
}

TEST_F(HeadlessShellTest, MonitorsAndScaleDecideWhereAWindowIsAndHowLogicalUnitsConvert) {
  EXPECT_EQ(*shell->monitors(), (std::vector<Monitor>{HeadlessShell::virtual_monitor()}));
  // The first dereference unwraps the result and the second the optional monitor inside it.
  EXPECT_EQ(**shell->primary_monitor(), (Monitor{"headless", {0, 0}, {1920, 1080}, 1.0}));
  // The cursor starts in the middle of the virtual monitor: 1920 / 2 = 960 and 1080 / 2 = 540.
  EXPECT_EQ(*shell->cursor_position(), (PhysicalPosition{960, 540}));

  Monitor left{"left", {0, 0}, {2880, 1800}, 1.5};
  // Placed at x 2880, exactly where the left monitor ends, so the two touch without overlapping.
  Monitor right{std::nullopt, {2880, 0}, {1920, 1080}, 1.0};
  // The second argument is an index into the list, so 1 makes the right monitor primary. The left
  // one has the different scale, which lets the checks tell a window's own scale from the
  // primary's.
  shell->set_monitors({left, right}, 1);
  shell->set_cursor_position({3000, 10});
  EXPECT_EQ(*shell->cursor_position(), (PhysicalPosition{3000, 10}));
  EXPECT_EQ(**shell->primary_monitor(), right);
  auto w = shell->build_window(WindowBuilder("main", "index.html").inner_size(100, 50).position(0, 0));
  ASSERT_TRUE(w);
  // Given in physical pixels, so no scale is involved in putting the window on the left monitor.
  ASSERT_TRUE((*w)->set_position(PhysicalPosition{100, 100}));
  EXPECT_EQ(*(*w)->scale_factor(), 1.5);
  EXPECT_EQ(**(*w)->current_monitor(), left);
  ASSERT_TRUE((*w)->set_size(platform::LogicalSize{200, 100}));
  // The logical size is multiplied by the scale of the monitor the window is on: 200 * 1.5 = 300
  // and 100 * 1.5 = 150.
  EXPECT_EQ(*(*w)->inner_size(), (PhysicalSize{300, 150}));
  // The window is 300 pixels wide, so it ends left of 0 whichever scale converts the position: x
  // runs from -750 to -450 at 1.5, or from -500 to -200 at 1.0.
  ASSERT_TRUE((*w)->set_position(LogicalPosition{-500, -500}));
  EXPECT_EQ(*(*w)->current_monitor(), std::nullopt) << "off every monitor";
  EXPECT_EQ(*(*w)->scale_factor(), 1.0) << "then the primary's scale";
  // Having no monitors is a valid state: the primary is then an empty optional inside a successful
  // result, not an error.
  shell->set_monitors({}, std::nullopt);
  EXPECT_EQ(*shell->primary_monitor(), std::nullopt);
}

TEST_F(HeadlessShellTest, TheTrayKeepsWhatItIsGivenAndClicksArriveOnTheLoop) {
  std::vector<std::string> clicks;
  platform::TrayBuilder builder;
  builder.id = "hesk";
  builder.title = "Tolvane";
  builder.tooltip = "Tolvane — idle";
  builder.icon = platform::Icon{1, 1, {1, 2, 3, 4}};
  builder.menu.item("settings", "Settings…").separator().item("quit", "Quit");
  // Captures clicks by reference, so clicks must outlive run(). The quit branch is what ends the
  // loop.
  builder.on_menu_click = [&](const std::string& id) {
    clicks.push_back(id + (shell->main_thread().is_current() ? " on loop" : " off loop"));
    if (id == "quit") shell->exit(0);
  };
  // The builder is passed as a named object and kept, so the next line can offer the same id
  // again.
  auto tray = shell->build_tray(builder);
  ASSERT_TRUE(tray);
  EXPECT_FALSE(shell->build_tray(builder)) << "one tray per id";
  ASSERT_TRUE((*tray)->set_title("Tolvane ●"));
  // One change goes through the built handle and one through a lookup by id. Both must show up in
  // the single state read below.
  ASSERT_TRUE(shell->tray("hesk")->set_tooltip("Tolvane — recording"));
  platform::Menu menu;
  menu.item("stop", "Stop recording");
  // Replaces the whole menu, so settings and quit are no longer in it.
  ASSERT_TRUE((*tray)->set_menu(menu));

  auto state = shell->tray_state("hesk");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->title, "Tolvane ●");
  EXPECT_EQ(state->tooltip, "Tolvane — recording");
  EXPECT_EQ(state->icon, (platform::Icon{1, 1, {1, 2, 3, 4}}));
  EXPECT_EQ(state->menu, menu);
  EXPECT_EQ(shell->tray("other"), nullptr);
  // The tray id is checked at once, so an unknown tray fails here rather than on the loop.
  EXPECT_FALSE(shell->click_tray_item("other", "quit"));

  ASSERT_TRUE(shell->click_tray_item("hesk", "stop"));
  // The menu now holds only stop, yet quit is delivered: a click is passed on by its id without
  // being looked up in the current menu. Both clicks wait in the queue until run().
  ASSERT_TRUE(shell->click_tray_item("hesk", "quit"));
  shell->run();
  EXPECT_EQ(clicks, (std::vector<std::string>{"stop on loop", "quit on loop"}));
}

TEST_F(HeadlessShellTest, RunDeliversReadyThenPostsAndEndsOnAnExitNobodyPrevents) {
  std::vector<std::string> order;
  // events.back() needs a log that is not empty, which holds because ready is delivered before the
  // first post.
  shell->main_thread().post("a", [&] { order.push_back("post a, after " + events.back()); });
  shell->main_thread().post("request", [&] {
    prevent_exits = 1;
    shell->exit(7);  // prevented: the loop goes on
    // Posted from inside a running post, after the refused exit, so reaching it proves the loop
    // still takes and runs work.
    shell->main_thread().post("b", [&] {
      order.push_back("post b");
      shell->exit(0);
    });
  });
  shell->run();
  EXPECT_EQ(order, (std::vector<std::string>{"post a, after ready", "post b"}));
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit_requested 7", "exit_requested 0", "exit"}));
  // The code kept is that of the exit that went through, 0, and not the refused 7.
  EXPECT_EQ(shell->exit_code(), 0);
  EXPECT_FALSE(shell->main_thread().post("late", [] {})) << "the loop has ended";
}

TEST_F(HeadlessShellTest, APanicInARunEventOrAPostDoesNotEndTheLoop) {
  // Silences the report for the two panics this test causes on purpose.
  support::set_panic_hook([](const support::PanicInfo&) {});
  // Added to the fixture's handler rather than replacing it: ready is still logged below although
  // this handler panics.
  shell->on_run_event([](RunEvent& e) {
    if (e.kind() == RunEvent::Kind::ready) support::panic("ready handler failed");
  });
  bool after = false;
  shell->main_thread().post("bad", [] { support::panic("post failed"); });
  shell->main_thread().post("good", [&] {
    after = true;
    shell->exit(0);
  });
  shell->run();
  // Puts the usual hook back so that tests run later in the same process report their panics.
  support::reset_panic_hook_for_tests();
  EXPECT_TRUE(after);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit_requested 0", "exit"}));
}

class HeadlessShellStartedByALink : public HeadlessShellTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which passes the arguments on. The list mixes a program
    // name, a flag, a link with an upper-case scheme and a link whose scheme is never registered.
    arguments = {"hesk_desktop", "--tolvane-autostart", "TOLVANE://auth/callback?token=t", "other://x"};
    HeadlessShellTest::SetUp();
  }
};

TEST_F(HeadlessShellStartedByALink, DeepLinksAreLinksOfRegisteredSchemesOnly) {
  platform::DeepLink* links = shell->deep_link();
  ASSERT_NE(links, nullptr);
  // The start arguments are filtered when current() is asked, not at start, so the same call gives
  // a link once its scheme is registered.
  EXPECT_EQ(*links->current(), std::nullopt) << "no scheme is registered yet";
  ASSERT_TRUE(links->register_scheme("tolvane"));
  EXPECT_FALSE(links->register_scheme(""));
  EXPECT_EQ(shell->registered_schemes(), (std::vector<std::string>{"tolvane"}));
  // The scheme is matched without regard to case, and the link is returned as it was written.
  EXPECT_EQ(*links->current(), (std::vector<std::string>{"TOLVANE://auth/callback?token=t"}));

  std::vector<std::string> opened;
  links->on_open_url([&](const std::vector<std::string>& urls) {
    for (const auto& u : urls) opened.push_back(u);
  });
  std::vector<std::string> heard;
  // The same links also reach listeners of this event, as a JSON array, with the core as their
  // source.
  shell->listen("deep-link://new-url", [&](const Value& payload, const platform::EventSource& source) {
    heard.push_back(payload.dump() + (source.from_core() ? " from core" : " from a page"));
  });
  links->handle_arguments({"--flag", "tolvane://meeting/m-1", "https://example.invalid"});
  // No argument is a link, so nobody is told. An event with an empty array would show up as a
  // second entry in heard.
  links->handle_arguments({"--nothing"});
  EXPECT_EQ(opened, (std::vector<std::string>{"tolvane://meeting/m-1"}));
  EXPECT_EQ(heard, (std::vector<std::string>{R"(["tolvane://meeting/m-1"] from core)"}));
}

TEST_F(HeadlessShellTest, TheOtherFacilitiesAreRecords) {
  // A null pointer means the shell does not offer this facility, unlike those below, which exist
  // and may refuse.
  EXPECT_EQ(shell->single_instance(), nullptr);

  platform::Autostart* autostart = shell->autostart();
  ASSERT_NE(autostart, nullptr);
  EXPECT_EQ(*autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable());
  EXPECT_TRUE(shell->autostart_enabled());
  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(*autostart->is_enabled(), false);

  // No session bus was named, so no notification service can answer (see notifications_test).
  platform::Notifications* notifications = shell->notifications();
  ASSERT_NE(notifications, nullptr);
  EXPECT_EQ(*notifications->permission(), platform::NotificationPermission::unavailable);
  EXPECT_FALSE(notifications->notify("Update ready", "Restart to use 2.4.5"));
  EXPECT_TRUE(shell->notifications_shown().empty());

  platform::Updater* updater = shell->updater();
  ASSERT_NE(updater, nullptr);
  // This build does not update itself, and a check says so rather than "no newer release".
  auto checked = updater->check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), platform::kNoSelfUpdate);
  EXPECT_FALSE(updater->install(platform::DownloadedUpdate{"9.9.9", {}}));

  // A restart is an exit with code 0 that the caller is told to follow with a new start.
  ASSERT_TRUE(shell->process()->restart());
  shell->run();
  EXPECT_TRUE(shell->restart_requested());
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit_requested 0", "exit"}));
}

}  // namespace
}  // namespace hesk::headless
