/*
 * Checks launch at login and the desktop notification on a fake shell that logs each operation and
 * can be told to fail one. Applying reads the current autostart state, switches it if it differs
 * from the wanted one, and returns an error text naming the step that failed. Syncing takes the
 * wanted state from the saved preferences and turns such an error into a warning in the log.
 * Sending a notification returns nothing to the caller, so its outcome is read from the log too.
 */
#include "desktop/shell/xdg/login_and_notify.h"

#include <gtest/gtest.h>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"
#include "desktop/shell/testing/app_fixture.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::shell {
namespace {

using support::log::Level;

TEST(ApplyLaunchAtLogin, SwitchesOnlyWhenTheStateDiffers) {
  struct Case {
    bool current;
    bool wanted;
    std::vector<std::string> operations;
    bool logs;
  };
  // Where the states already match, the state is read and nothing more happens: no switch and no
  // log line.
  const Case cases[] = {
      {false, true, {"autostart: is_enabled", "autostart: enable"}, true},
      {true, false, {"autostart: is_enabled", "autostart: disable"}, true},
      {true, true, {"autostart: is_enabled"}, false},
      {false, false, {"autostart: is_enabled"}, false},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each row, so a row that expects no line cannot find one from the row
    // before.
    support::log::testing::ScopedRecordingLogger logs;
    testing::AppFixture fixture;
    fixture.shell->set_autostart_enabled(c.current);
    // Cleared after the starting state is set, so the operations compared below are those of the
    // call under test.
    fixture.shell->clear_log();
    // Having nothing to change counts as success.
    EXPECT_TRUE(apply_launch_at_login(fixture.app, c.wanted));
    EXPECT_EQ(fixture.shell->autostart_enabled(), c.wanted);
    EXPECT_EQ(fixture.shell->log_of("autostart"), c.operations) << c.current << "->" << c.wanted;
    std::string line = std::string("[prefs] launch_at_login applied: ") + (c.wanted ? "true" : "false");
    EXPECT_EQ(logs.sink().contains(Level::Info, line), c.logs) << c.current << "->" << c.wanted;
  }
}

TEST(ApplyLaunchAtLogin, ReportsEachFailure) {
  struct Case {
    const char* operation;
    bool current;
    bool wanted;
    std::string expected;
  };
  // The states in each row are chosen so that the failing operation is reached: "disable", for
  // example, runs only from on to off. The expected text is the step's own prefix followed by the
  // "denied" that the fake reports.
  const Case cases[] = {
      {"is_enabled", false, true, "read launch-at-login state: denied"},
      {"enable", false, true, "enable launch-at-login: denied"},
      {"disable", true, false, "disable launch-at-login: denied"},
  };
  for (const Case& c : cases) {
    testing::AppFixture fixture;
    fixture.shell->set_autostart_enabled(c.current);
    fixture.shell->fail("autostart", c.operation, "denied");
    auto result = apply_launch_at_login(fixture.app, c.wanted);
    ASSERT_FALSE(result) << c.operation;
    EXPECT_EQ(result.error(), c.expected);
    // A failed step leaves autostart as it was.
    EXPECT_EQ(fixture.shell->autostart_enabled(), c.current) << c.operation;
  }
  // Here the app has no autostart manager at all, which gives an error of its own without a step
  // prefix.
  testing::AppFixture without(platform::fake::Facilities{.autostart = false});
  auto result = apply_launch_at_login(without.app, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "autostart manager unavailable");
}

TEST(SyncLaunchAtLogin, FollowsTheSavedPreferenceAndWarnsOnFailure) {
  core::testing::TempFolder data;
  ASSERT_TRUE(data.ok());
  core::FixedFolderProvider folders;
  folders.local_app_data_folder = data.path();
  support::log::testing::ScopedRecordingLogger logs;
  testing::AppFixture fixture;
  // Autostart begins switched on, so that the default of off makes a visible change.
  fixture.shell->set_autostart_enabled(true);
  // No preferences file: the default is off.
  sync_launch_at_login(fixture.app, folders);
  EXPECT_FALSE(fixture.shell->autostart_enabled());

  core::DesktopPrefs prefs;
  prefs.launch_at_login = true;
  ASSERT_TRUE(core::save_prefs(folders, prefs));
  sync_launch_at_login(fixture.app, folders);
  EXPECT_TRUE(fixture.shell->autostart_enabled());

  prefs.launch_at_login = false;
  ASSERT_TRUE(core::save_prefs(folders, prefs));
  fixture.shell->fail("autostart", "disable", "read-only folder");
  sync_launch_at_login(fixture.app, folders);
  // The preference says off, but the switch failed, so autostart stays on and the difference is
  // reported in the log alone.
  EXPECT_TRUE(fixture.shell->autostart_enabled());
  EXPECT_TRUE(logs.sink().contains(Level::Warn,
                                   "[prefs] launch_at_login sync failed: disable launch-at-login: read-only folder"));
}

TEST(SendOsNotification, ShowsItAndLogsTheOutcome) {
  support::log::testing::ScopedRecordingLogger logs;
  testing::AppFixture fixture;
  send_os_notification(fixture.app, "Added to vocabulary", "Kubernetes");
  // Stops the test if the entry is absent, since the next line indexes it.
  ASSERT_EQ(fixture.shell->log_of("notification").size(), 1u);
  EXPECT_NE(fixture.shell->log_of("notification")[0].find("Kubernetes"), std::string::npos);
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[notify] plugin sent: Added to vocabulary"));

  fixture.shell->fail("notification", "notify", "no daemon");
  send_os_notification(fixture.app, "Pinned to vocabulary", "x");
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[notify] plugin failed: no daemon"));
  // The first notification's success line is still in the recorder, so the check names the title
  // of the second one.
  EXPECT_FALSE(logs.sink().contains(Level::Info, "[notify] plugin sent: Pinned"));
}

}  // namespace
}  // namespace hesk::shell
