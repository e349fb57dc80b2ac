/*
 * Drives the fake desktop shell through the same calls a program would make, then checks what it
 * remembers. A RecordingShell hands out windows, a tray and facility objects; operations on them
 * append a text line to one shared log, and state, emitted events and callbacks can be read back
 * from the shell. Tests usually script the shell first (monitors, failures, an update offer), act,
 * and then compare. Run-loop tests go further and look at which callbacks arrive, in which order
 * and under which guard label. One test emits from several threads at once and counts the results.
 */
#include "platform/shell/fake/recording_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shell/fake/describe.h"
#include "support/base/spawn_thread.h"

namespace hesk::platform::fake {
namespace {

using support::json::Value;

// Bounds the wait for the loop's ready event. A passing run does not wait this long, because the
// wait ends as soon as the promise is set.
constexpr auto kShellGuard = std::chrono::seconds(10);

// The flag changes the text of the first entry and nothing else; ids and order stay the same.
// Menus for true and false therefore differ in one label, which is enough for a test to tell
// whether set_menu took effect.
Menu tray_menu(bool recording) {
  Menu menu;
  menu.item("tray_toggle", recording ? "Stop recording" : "Start recording")
      .separator()
      .item("show", "Open Tolvane")
      .separator()
      .item("quit", "Quit Tolvane");
  return menu;
}

// Starts from the "Start recording" menu, so a later set_menu(tray_menu(true)) is a visible
// change. The icon buffer is 32 x 32 x 4 = 4096 zero bytes. Tests that leave out on_click do not
// click the tray.
TrayBuilder hesk_tray(std::function<void(const std::string&)> on_click = {}) {
  return TrayBuilder{"hesk",
                     "",
                     "Tolvane \xE2\x80\x94 Glossmere Studio",
                     Icon{32, 32, std::vector<std::uint8_t>(4096)},
                     tray_menu(false),
                     std::move(on_click)};
}

// One log covers the window, app, tray, events and autostart targets in call order. Reads such as
// monitors() leave a line too, while the scripting call set_monitors() does not.
TEST(RecordingShell, RecordsEveryOperationInOrder) {
  RecordingShell shell;
  shell.set_monitors({Monitor{std::nullopt, {0, 0}, {1920, 1080}, 1.0}});
  auto bar = shell.build_window(
      WindowBuilder("status-bar", "index.html?view=statusbar#statusbar").inner_size(300, 142).visible(false));
  ASSERT_TRUE(bar);
  ASSERT_TRUE((*bar)->set_ignore_cursor_events(true));
  ASSERT_TRUE(shell.monitors());
  ASSERT_TRUE((*bar)->set_position(LogicalPosition{810, 874}));
  ASSERT_TRUE((*bar)->set_always_on_top(true));
  ASSERT_TRUE((*bar)->show());
  auto tray = shell.build_tray(hesk_tray());
  ASSERT_TRUE(tray);
  ASSERT_TRUE((*tray)->set_title(" \xE2\x97\x8F REC"));
  ASSERT_TRUE((*tray)->set_menu(tray_menu(true)));
  ASSERT_TRUE(shell.emit("status-bar-resync", Value(support::json::Object{{"reason", "recording"}})));
  ASSERT_TRUE(shell.autostart()->enable());
  shell.exit(0);

  // The build line lists the size and the switched-off flag but no untouched properties, and an
  // unset title shows as "". Fetching autostart() adds no line of its own; just enable() does.
  EXPECT_EQ(shell.log(), (std::vector<std::string>{
                             "window status-bar: build index.html?view=statusbar#statusbar \"\" size=300x142 -visible",
                             "window status-bar: set_ignore_cursor_events true",
                             "app: monitors",
                             "window status-bar: set_position logical(810, 874)",
                             "window status-bar: set_always_on_top true",
                             "window status-bar: show",
                             "tray hesk: build \"\" \"Tolvane \xE2\x80\x94 Glossmere Studio\" icon=32x32 "
                             "[tray_toggle \"Start recording\", -, show \"Open Tolvane\", -, quit \"Quit Tolvane\"]",
                             "tray hesk: set_title \" \xE2\x97\x8F REC\"",
                             "tray hesk: set_menu [tray_toggle \"Stop recording\", -, show \"Open Tolvane\", -, "
                             "quit \"Quit Tolvane\"]",
                             "events: emit status-bar-resync {\"reason\":\"recording\"}",
                             "autostart: enable",
                             "app: exit 0",
                         }));
}

// Checks for many targets that a scripted failure is matched by target and operation, returns its
// own text, and lasts for one call or until it is cleared.
TEST(RecordingShell, ScriptedFailuresComeBackWithTheirTextOnceOrAlways) {
  // Each call is made three times after the failure is scripted.
  struct Case {
    const char* name;
    const char* target;
    const char* operation;
    FailureTimes times;
    // Calls with different result types are brought to Result<void>, so one loop can run them all
    // and compare just success or error text.
    std::function<support::Result<void>(RecordingShell&)> call;
  };
  // Drops the value of a successful result and passes an error on unchanged. TRY returns early
  // with the error, so "boom" reaches the outcome list as scripted.
  auto as_void = [](auto result) -> support::Result<void> {
    TRY(std::move(result));
    return support::ok();
  };
  const Case cases[] = {
      {"window show once", "window status-bar", "show", FailureTimes::once,
       [](RecordingShell& s) { return s.window("status-bar")->show(); }},
      {"window read always", "window status-bar", "scale_factor", FailureTimes::always,
       [&](RecordingShell& s) { return as_void(s.window("status-bar")->scale_factor()); }},
      {"window build always", "window meeting-pill", "build", FailureTimes::always,
       [&](RecordingShell& s) {
         auto built = s.build_window(WindowBuilder("meeting-pill", "index.html"));
         // Frees the label after a successful build. Without this, a repeated call would fail with
         // the duplicate-label error instead of showing what the script does.
         if (built) s.remove_window("meeting-pill");
         return as_void(built);
       }},
      {"tray menu once", "tray hesk", "set_menu", FailureTimes::once,
       [](RecordingShell& s) { return s.tray("hesk")->set_menu(tray_menu(true)); }},
      {"emit always", "events", "emit", FailureTimes::always,
       [](RecordingShell& s) { return s.emit("app-state", Value(nullptr)); }},
      {"cursor once", "app", "cursor_position", FailureTimes::once,
       [&](RecordingShell& s) { return as_void(s.cursor_position()); }},
      {"autostart always", "autostart", "is_enabled", FailureTimes::always,
       [&](RecordingShell& s) { return as_void(s.autostart()->is_enabled()); }},
      {"deep-link once", "deep-link", "register", FailureTimes::once,
       [](RecordingShell& s) { return s.deep_link()->register_scheme("tolvane"); }},
      {"notification always", "notification", "notify", FailureTimes::always,
       [](RecordingShell& s) { return s.notifications()->notify("Tolvane", "Term added"); }},
      {"updater once", "updater", "check", FailureTimes::once,
       [&](RecordingShell& s) { return as_void(s.updater()->check()); }},
      {"process always", "process", "restart", FailureTimes::always,
       [](RecordingShell& s) { return s.process()->restart(); }},
  };
  // Each case gets a fresh shell, so failures, windows and trays of one row cannot affect the
  // next.
  for (const Case& c : cases) {
    RecordingShell shell;
    shell.set_cursor(PhysicalPosition{1, 1});
    // The window and tray must exist before a case runs, since the cases call straight through
    // window("status-bar") and tray("hesk"), and looking up an unknown label gives null.
    ASSERT_TRUE(shell.build_window(WindowBuilder("status-bar", "index.html")));
    ASSERT_TRUE(shell.build_tray(hesk_tray()));
    // A failure for another label or another operation changes nothing here.
    shell.fail("window main", c.operation, "not this one", FailureTimes::always);
    shell.fail(c.target, "not-this-operation", "not this one", FailureTimes::always);
    // Of the three scripted failures this is the one that matches on both target and operation, so
    // "boom" must be the text that comes back, not "not this one".
    shell.fail(c.target, c.operation, "boom", c.times);

    std::vector<std::string> outcomes;
    for (int i = 0; i < 3; ++i) {
      auto result = c.call(shell);
      outcomes.push_back(result ? "ok" : result.error());
    }
    // Traced over the three calls: a once-failure is used up by the first, giving boom, ok, ok; an
    // always-failure gives boom three times.
    std::vector<std::string> expected = c.times == FailureTimes::once
                                            ? std::vector<std::string>{"boom", "ok", "ok"}
                                            : std::vector<std::string>{"boom", "boom", "boom"};
    EXPECT_EQ(outcomes, expected) << c.name;

    // Removes the always-failures as well, so the fourth call succeeds in every row. For the once
    // rows it shows that clearing leaves the operation working.
    shell.clear_failures();
    auto after_clear = c.call(shell);
    EXPECT_TRUE(after_clear.has_value()) << c.name << ": " << (after_clear ? "" : after_clear.error());
  }
}

// A failing operation must return before it touches state: visibility, position, menu, the emitted
// list and the listeners are each checked afterwards.
TEST(RecordingShell, AFailedOperationChangesNothing) {
  RecordingShell shell;
  auto bar = shell.build_window(WindowBuilder("status-bar", "index.html").visible(false));
  auto tray = shell.build_tray(hesk_tray());
  ASSERT_TRUE(bar && tray);
  // With no FailureTimes given a failure fires once, which is enough here because each of the four
  // is met by a single call below.
  shell.fail("window status-bar", "show", "no display");
  shell.fail("window status-bar", "set_position", "no display");
  shell.fail("tray hesk", "set_menu", "menu refused");
  shell.fail("events", "emit", "closed");

  EXPECT_FALSE((*bar)->show());
  EXPECT_FALSE((*bar)->set_position(PhysicalPosition{50, 60}));
  EXPECT_FALSE((*tray)->set_menu(tray_menu(true)));
  std::vector<std::string> heard;
  // Registered before the emit, so an empty list means the failed event was held back from a real
  // listener, not that nobody was listening.
  shell.listen("app-state", [&](const Value&, const EventSource&) { heard.push_back("app-state"); });
  EXPECT_FALSE(shell.emit("app-state", Value(nullptr)));

  auto state = shell.window_state("status-bar");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->visible);
  // The builder set no position, so the origin is where the window began; {50, 60} here would mean
  // the failed move was applied.
  EXPECT_EQ(state->position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(shell.tray_state("hesk")->menu, tray_menu(false));  // the previous menu stays
  EXPECT_TRUE(shell.emitted().empty());
  EXPECT_TRUE(heard.empty());
}

// The click result says whether the tray exists, not whether the menu holds the id: "tray_polis"
// reaches the handler and returns true, while a click on the missing tray "other" returns false.
TEST(RecordingShellTray, ClicksCarryTheItemIdToTheHandler) {
  RecordingShell shell;
  std::vector<std::string> clicks;
  ASSERT_TRUE(shell.build_tray(hesk_tray([&](const std::string& id) { clicks.push_back(id); })));

  EXPECT_TRUE(shell.click_tray_item("hesk", "tray_toggle"));
  EXPECT_TRUE(shell.click_tray_item("hesk", "tray_polis"));  // unknown ids are the handler's business
  EXPECT_FALSE(shell.click_tray_item("other", "quit"));
  EXPECT_EQ(clicks, (std::vector<std::string>{"tray_toggle", "tray_polis"}));

  // Tray ids are unique within a shell. A second build under "hesk" is an error with a fixed text,
  // whereas looking up an unknown id is simply null.
  auto again = shell.build_tray(hesk_tray());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a tray with id \"hesk\" already exists");
  EXPECT_EQ(shell.tray("other"), nullptr);
}

TEST(RecordingShellTray, MenusDescribeAndFindEveryKindOfEntry) {
  Menu menu;
  // Filled entry by entry to reach what the chained calls in tray_menu do not use: disabled items,
  // check items and a submenu. The last flag of item() is enabled; check_item() takes checked
  // first, then enabled.
  menu.entries = {
      MenuEntry::item("tray_toggle", "Start recording", false),
      MenuEntry::separator(),
      MenuEntry::submenu("Language", {MenuEntry::check_item("tray_lang_hindi", "Hindi", true),
                                      MenuEntry::check_item("tray_lang_english", "English", false, false)}),
      MenuEntry::item("settings", "Settings\xE2\x80\xA6"),
  };
  // Disabled entries are marked and enabled ones are not, but a check item states its mark either
  // way. So (true) prints "checked" and (false, false) prints "unchecked disabled". A submenu
  // shows its text without an id, followed by its own bracketed list.
  EXPECT_EQ(describe(menu),
            "[tray_toggle \"Start recording\" disabled, -, \"Language\" [tray_lang_hindi \"Hindi\" checked, "
            "tray_lang_english \"English\" unchecked disabled], settings \"Settings\xE2\x80\xA6\"]");
  // The id sits inside the "Language" submenu, so find() has to descend into nested entries. It
  // matches ids and not texts, which is why "Settings" finds nothing below.
  ASSERT_NE(menu.find("tray_lang_english"), nullptr);
  EXPECT_EQ(menu.find("tray_lang_english")->text, "English");
  EXPECT_EQ(menu.find(""), nullptr);  // separators and submenu headers have no id to click
  EXPECT_EQ(menu.find("Settings"), nullptr);
}

// exit(3) first offers the code to the run handler as exit_requested. If the handler lets it pass,
// exit follows and the code is kept; if it prevents it, no exit event comes and exit_code() stays
// empty.
TEST(RecordingShellRun, ExitRequestsCarryTheCodeAndMayBePrevented) {
  struct Case {
    const char* name;
    bool prevent;
    std::vector<std::string> expected;
    bool exited;
  };
  const Case cases[] = {
      {"goes through", false, {"exit_requested(3)", "exit"}, true},
      {"prevented", true, {"exit_requested(3)"}, false},
  };
  for (const Case& c : cases) {
    RecordingShell shell;
    std::vector<std::string> seen;
    shell.on_run_event([&](RunEvent& event) {
      switch (event.kind()) {
        case RunEvent::Kind::ready: seen.push_back("ready"); break;
        case RunEvent::Kind::exit: seen.push_back("exit"); break;
        case RunEvent::Kind::exit_requested:
          // A request without a code would appear as -1 and so fail the comparison with
          // "exit_requested(3)".
          seen.push_back("exit_requested(" + std::to_string(event.exit_code().value_or(-1)) + ")");
          if (c.prevent) event.prevent_exit();
          break;
      }
    });
    shell.exit(3);
    EXPECT_EQ(seen, c.expected) << c.name;
    EXPECT_EQ(shell.exited(), c.exited) << c.name;
    EXPECT_EQ(shell.exit_code(), c.exited ? std::optional<int>(3) : std::nullopt) << c.name;
  }
}

// run() blocks until an exit, so it gets its own thread while the test thread waits for ready and
// then asks for the restart.
TEST(RecordingShellRun, RunDeliversReadyAndReturnsAfterExit) {
  RecordingShell shell;
  std::atomic<int> ready{0};
  std::promise<void> started;
  shell.on_run_event([&](RunEvent& event) {
    // Setting a promise twice throws, so just the first ready sets it. The counter goes on
    // counting, which lets the test check below that ready came exactly once.
    if (event.kind() == RunEvent::Kind::ready && ready.fetch_add(1) == 0) started.set_value();
  });
  auto loop = support::spawn_thread("fake-loop", [&] { shell.run(); });
  // The loop is running once Ready has come; a restart then ends it through the exit path.
  ASSERT_EQ(started.get_future().wait_for(kShellGuard), std::future_status::ready);
  ASSERT_TRUE(shell.process()->restart());
  // Joining first means run() has returned before the final state is read.
  ASSERT_TRUE(loop.join().has_value());
  EXPECT_EQ(ready.load(), 1);
  EXPECT_TRUE(shell.restart_requested());
  // A restart ends the loop with code 0, and restart_requested() is what tells it apart from a
  // plain exit(0).
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_EQ(shell.log_of("process"), std::vector<std::string>{"process: restart"});
}

// Run events, close requests, tray clicks and main-thread posts must all pass through the injected
// guard, each with its own label. Posts use the label given by the poster.
TEST(RecordingShellRun, CallbacksRunUnderTheInjectedGuardWithTheLoopsLabels) {
  RecordingShell shell;
  std::vector<std::string> guarded;
  // A guard that, like the program's panic guard, keeps a throwing callback from escaping.
  shell.set_callback_guard([&](std::string_view label, const std::function<void()>& body) {
    // The label is stored before the body runs, so a "caught" entry belongs to the label just
    // before it.
    guarded.emplace_back(label);
    try {
      body();
    } catch (const std::exception&) {
      guarded.push_back("caught");
    }
  });
  shell.on_run_event([](RunEvent& event) {
    if (event.kind() == RunEvent::Kind::ready) throw std::runtime_error("ready failed");
  });
  auto window = shell.build_window(WindowBuilder("main", "index.html"));
  ASSERT_TRUE(window);
  // This handler prevents the close and does not throw, so its label has no "caught" after it and
  // request_close returns false.
  ASSERT_TRUE((*window)->on_close_requested([](CloseRequest& request) { request.prevent(); }));
  ASSERT_TRUE(shell.build_tray(hesk_tray([](const std::string&) { throw std::runtime_error("click failed"); })));

  shell.fire_ready();
  EXPECT_FALSE(shell.request_close("main"));
  EXPECT_TRUE(shell.click_tray_item("hesk", "quit"));
  ASSERT_TRUE(shell.main_thread().post("status_bar.show", [] { throw std::runtime_error("post failed"); }));
  // Three callbacks have run by now: run_event and tray.menu_click with a "caught" each, and
  // window.close_requested alone, 2 + 1 + 2 = 5. The post adds its two entries once run_pending()
  // executes it.
  EXPECT_EQ(guarded.size(), 5u) << "a post waits for the test to run it";
  EXPECT_EQ(shell.fake_main_thread().run_pending(), 1u);

  EXPECT_EQ(guarded, (std::vector<std::string>{"run_event", "caught", "window.close_requested", "tray.menu_click",
                                               "caught", "status_bar.show", "caught"}));

  // Without a guard the callbacks run bare, so the test sees what they throw.
  shell.set_callback_guard({});
  EXPECT_THROW(shell.fire_ready(), std::runtime_error);
}

// Follows an update from no offer through check, download and install, where each step hands its
// result to the next.
TEST(RecordingShellFacilities, UpdaterReportsDownloadProgressInOrder) {
  RecordingShell shell;
  // No offer is a success holding an empty optional, which is different from a failed check.
  EXPECT_EQ(shell.updater()->check().value(), std::optional<Update>());
  const Update update{"2.5.0", "2.4.4", std::nullopt, "fixes"};
  // The list gives the chunk sizes the download will report, and the last number is the announced
  // total.
  shell.offer_update(update, {100, 50}, 150);
  auto offered = shell.updater()->check();
  // Two layers to test: the outer result says the check worked, the inner optional says there is
  // an update. That is also why the update is read with a double dereference.
  ASSERT_TRUE(offered && offered->has_value());
  EXPECT_EQ(**offered, update);

  std::vector<DownloadProgress> progress;
  auto downloaded = shell.updater()->download(update, [&](const DownloadProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(downloaded);
  // The total travels with started alone, and each chunk carries its own length. The two chunks
  // add up to the 100 + 50 = 150 bytes checked below.
  EXPECT_EQ(progress, (std::vector<DownloadProgress>{
                          {DownloadProgress::Kind::started, 150, 0},
                          {DownloadProgress::Kind::chunk, std::nullopt, 100},
                          {DownloadProgress::Kind::chunk, std::nullopt, 50},
                          {DownloadProgress::Kind::finished, std::nullopt, 0},
                      }));
  EXPECT_EQ(downloaded->bytes.size(), 150u);
  // Downloading does not install; the version is recorded when install() receives the downloaded
  // bytes.
  EXPECT_EQ(shell.installed_update(), std::nullopt);
  ASSERT_TRUE(shell.updater()->install(*downloaded));
  EXPECT_EQ(shell.installed_update(), "2.5.0");
}

TEST(RecordingShellFacilities, AutostartAndNotificationPermissionKeepTheirState) {
  RecordingShell shell;
  EXPECT_EQ(shell.autostart()->is_enabled(), false);
  ASSERT_TRUE(shell.autostart()->enable());
  EXPECT_EQ(shell.autostart()->is_enabled(), true);
  ASSERT_TRUE(shell.autostart()->disable());
  EXPECT_FALSE(shell.autostart_enabled());

  // The first value is the current permission, the second is the answer given when a request has
  // to ask. So permission() reads prompt, and the request then yields denied.
  shell.set_notification_permission(NotificationPermission::prompt, NotificationPermission::denied);
  EXPECT_EQ(shell.notifications()->permission(), NotificationPermission::prompt);
  EXPECT_EQ(shell.notifications()->request_permission(), NotificationPermission::denied);
  // Once answered, a further request does not ask again.
  shell.set_notification_permission(NotificationPermission::granted, NotificationPermission::denied);
  // The scripted answer is denied, so getting granted back shows that the answer was not
  // consulted.
  EXPECT_EQ(shell.notifications()->request_permission(), NotificationPermission::granted);
  ASSERT_TRUE(shell.notifications()->notify("Added to vocabulary", "Kubernetes"));
  // Just the last line is compared, so the test does not depend on what the permission calls
  // before it log.
  EXPECT_EQ(shell.log_of("notification").back(), "notification: notify \"Added to vocabulary\" \"Kubernetes\"");
}

// Eight threads emit and show at once. The totals must come out exact, so a lost or doubled record
// makes the test fail.
TEST(RecordingShell, OperationsFromManyThreadsAreAllRecorded) {
  RecordingShell shell;
  ASSERT_TRUE(shell.build_window(WindowBuilder("main", "index.html")));
  // Atomic because the listener may be called from several emitting threads at the same time.
  std::atomic<int> heard{0};
  shell.listen("voice-level", [&](const Value&, const EventSource&) { heard.fetch_add(1); });
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<support::ThreadHandle> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(support::spawn_thread("emitter", [&shell] {
      for (int i = 0; i < kEach; ++i) {
        (void)shell.emit("voice-level", Value(i));
        // The window is looked up on each round, so lookups by label also run concurrently with
        // the other operations.
        if (auto main = shell.window("main")) (void)main->show();
      }
    }));
  }
  for (auto& thread : threads) ASSERT_TRUE(thread.join().has_value());
  // 8 threads x 200 rounds = 1600 events. They are counted after all joins, so nothing is still
  // being added.
  EXPECT_EQ(shell.emitted().size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(heard.load(), kThreads * kEach);
  // 1600 show lines plus the one build line from the start of the test, 1601 in all.
  EXPECT_EQ(shell.log_of("window main").size(), std::size_t{kThreads * kEach + 1});
}

}  // namespace
}  // namespace hesk::platform::fake
