/*
 * Checks which sound settings program is chosen for a desktop and how the two commands offer and
 * start it. The choice is tried first on its own, from a table of desktop names and installed
 * programs. The commands are then called through the shell with a fake launcher, with none, and
 * with a real lookup on a private PATH. Asking answers the program's name or null and starts
 * nothing; opening answers whether the start worked. A test sets the launcher before it calls,
 * because the commands are installed from the fixture's members at each call.
 */
#include "desktop/commands/system/sound_settings.h"

#include <gtest/gtest.h>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/shell/testing/app_fixture.h"
#include "platform/programs/fake/fake_program_launcher.h"
#include "platform/programs/linux/path_program_launcher.h"
#include "platform/programs/linux/tests/argv_recorder.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

using Argv = std::vector<std::string>;
using support::json::Value;

// Program first, then its arguments; the volume control is started with none.
const Argv kGnome{"gnome-control-center", "sound"};
const Argv kKde{"systemsettings", "kcm_pulseaudio"};
const Argv kVolumeControl{"pavucontrol"};

TEST(SoundSettings, FollowsTheDesktopThenTheVolumeControl) {
  struct Case {
    const char* name;
    std::optional<std::string> desktop;  // XDG_CURRENT_DESKTOP
    std::vector<std::string> installed;  // what PATH holds
    std::optional<Argv> found;
  };
  // The variable is read as a colon-separated list. In ubuntu:GNOME the first entry has no panel
  // here and the second gives gnome-control-center. When no named desktop's panel is installed the
  // fallback is pavucontrol and not another desktop's panel: KDE with just gnome-control-center
  // finds nothing.
  const Case cases[] = {
      {"GNOME", "GNOME", {"gnome-control-center", "pavucontrol"}, kGnome},
      {"a GNOME-based desktop", "ubuntu:GNOME", {"gnome-control-center"}, kGnome},
      {"GNOME Flashback", "GNOME-Flashback:GNOME", {"gnome-control-center"}, kGnome},
      {"KDE", "KDE", {"systemsettings", "gnome-control-center", "pavucontrol"}, kKde},
      {"any case", "kde", {"systemsettings"}, kKde},
      {"Cinnamon", "X-Cinnamon", {"cinnamon-settings"}, Argv{"cinnamon-settings", "sound"}},
      {"MATE", "MATE", {"mate-volume-control", "pavucontrol"}, Argv{"mate-volume-control"}},
      {"the desktop's panel is not installed", "GNOME", {"pavucontrol"}, kVolumeControl},
      {"a later entry's panel", "Budgie:GNOME", {"gnome-control-center"}, kGnome},
      {"a desktop without a panel", "XFCE", {"pavucontrol", "gnome-control-center"}, kVolumeControl},
      {"no desktop named", std::nullopt, {"pavucontrol", "systemsettings"}, kVolumeControl},
      {"empty entries", "::KDE:", {"systemsettings"}, kKde},
      {"nothing installed", "GNOME", {}, std::nullopt},
      {"another desktop's panel is not offered", "KDE", {"gnome-control-center"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so a desktop or program from one row does not carry into the next.
    support::Env env = support::Env::hermetic();
    if (c.desktop) env.set("XDG_CURRENT_DESKTOP", *c.desktop);
    platform::FakeProgramLauncher programs;
    for (const std::string& name : c.installed) programs.install(name);
    EXPECT_EQ(find_sound_settings(env, programs), c.found) << c.name;
  }
}

struct SoundSettingsCommands : ::testing::Test {
  core::testing::TempFolder data;
  shell::testing::AppFixture fixture;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  support::Env env = support::Env::hermetic().set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  std::shared_ptr<platform::ProgramLauncher> programs;

  void SetUp() override {
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path();
  }
  void TearDown() override { fixture.shell->set_command_handler({}); }

  std::optional<platform::CommandAnswer> call(std::string_view name) {
    CommandServices services{folders, env, std::make_shared<platform::FakeUriOpener>()};
    services.programs = programs;
    // Installed again at each call, so the launcher a test has just put in programs is the one
    // used; one that was not set goes in as null.
    install(fixture.app, services);
    return fixture.shell->invoke("main", name, support::json::Object{})->answer();
  }
};

TEST_F(SoundSettingsCommands, OfferAndOpenWhatIsInstalled) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    std::optional<std::string> start_failure;
    Value offered;
    bool opened;
    std::vector<Argv> started;
  };
  // In the last row the answer is false though started lists pavucontrol: the fake records the
  // attempt even when it is told to fail.
  const Case cases[] = {
      {"the desktop's panel",
       {"gnome-control-center", "pavucontrol"},
       std::nullopt,
       Value("gnome-control-center"),
       true,
       {kGnome}},
      {"the volume control", {"pavucontrol"}, std::nullopt, Value("pavucontrol"), true, {kVolumeControl}},
      {"nothing to offer", {}, std::nullopt, Value(), false, {}},
      {"a start that fails", {"pavucontrol"}, "Permission denied", Value("pavucontrol"), false, {kVolumeControl}},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<platform::FakeProgramLauncher>();
    for (const std::string& name : c.installed) fake->install(name);
    if (c.start_failure) fake->fail_with(*c.start_failure);
    // fake keeps the concrete type, so started() can be asked after the commands have used the
    // same object through programs.
    programs = fake;
    EXPECT_EQ(call("get_sound_settings"), reply(c.offered)) << c.name;
    EXPECT_TRUE(fake->started().empty()) << c.name << ": asking what there is starts nothing";
    EXPECT_EQ(call("open_microphone_settings"), reply(Value(c.opened))) << c.name;
    EXPECT_EQ(fake->started(), c.started) << c.name;
  }
}

TEST_F(SoundSettingsCommands, WithoutAProgramLauncherThereIsNothingToOffer) {
  EXPECT_EQ(call("get_sound_settings"), reply(Value()));
  EXPECT_EQ(call("open_microphone_settings"), reply(Value(false)));
}

// The real lookup and start: a private PATH folder holds the desktop's panel, a script that writes
// the arguments it got where the test reads them.
TEST_F(SoundSettingsCommands, FindAndStartTheProgramOnThePath) {
  core::testing::TempFolder bin;
  ASSERT_TRUE(bin.ok());
  platform::testing::ArgvRecorder panel(bin.path(), "gnome-control-center");
  ASSERT_TRUE(panel.ok());
  // The first folder on this PATH is not meant to exist, so the lookup has to go on to the second.
  // The desktop still comes from env, which names GNOME.
  programs = std::make_shared<platform::PathProgramLauncher>(
      support::Env::hermetic().set("PATH", "/nonexistent-tolvane:" + bin.path().string()));

  EXPECT_EQ(call("get_sound_settings"), reply(Value("gnome-control-center")));
  EXPECT_EQ(call("open_microphone_settings"), reply(Value(true)));
  // One argument, sound; the program's own name is not among them.
  EXPECT_EQ(panel.read(), "1|sound|");
}

}  // namespace
}  // namespace hesk::commands
