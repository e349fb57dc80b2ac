/*
 * Picks a sound settings program that is installed and starts it. The entries of
 * XDG_CURRENT_DESKTOP are matched in turn against a fixed table of desktops, with a general volume
 * control as the last choice. Finding changes nothing, so it can also be used just to learn
 * whether there is something to offer; opening runs the same search and then starts the result.
 */
#include "desktop/commands/system/sound_settings.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "desktop/commands/log_targets.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::commands {
namespace {

struct DesktopPanel {
  std::string_view desktop;  // an XDG_CURRENT_DESKTOP entry, lower case
  std::string_view program;
  std::string_view page;  // its argument that opens the sound page; empty: none needed
};

// GNOME-based desktops name GNOME among their entries ("ubuntu:GNOME", "Budgie:GNOME").
constexpr std::array<DesktopPanel, 7> kDesktopPanels{{
    {"gnome", "gnome-control-center", "sound"},
    {"gnome-classic", "gnome-control-center", "sound"},
    {"gnome-flashback", "gnome-control-center", "sound"},
    {"kde", "systemsettings", "kcm_pulseaudio"},
    {"x-cinnamon", "cinnamon-settings", "sound"},
    {"mate", "mate-volume-control", ""},
    {"lxqt", "pavucontrol-qt", ""},
}};

// What any desktop with a PulseAudio or PipeWire server can use.
constexpr std::string_view kVolumeControl = "pavucontrol";

// The command line, program first and its page after it when there is one, or none when the
// launcher cannot find the program.
std::optional<std::vector<std::string>> installed(std::string_view program, std::string_view page,
                                                  const platform::ProgramLauncher& programs) {
  if (!programs.find(program)) return std::nullopt;
  std::vector<std::string> command{std::string(program)};
  if (!page.empty()) command.emplace_back(page);
  return command;
}

}  // namespace

std::optional<std::vector<std::string>> find_sound_settings(const support::Env& env,
                                                            const platform::ProgramLauncher& programs) {
  // Kept in a named string because `rest` and `entry` are views into it.
  const std::string desktops = support::to_ascii_lower(env.get("XDG_CURRENT_DESKTOP").value_or(""));
  std::string_view rest = desktops;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // Without a colon the whole rest is the entry. "ubuntu:GNOME" gives "ubuntu", which matches no
    // panel, then "gnome", which gives gnome-control-center with "sound".
    const std::string_view entry = support::trim(rest.substr(0, colon));
    for (const DesktopPanel& panel : kDesktopPanels) {
      if (panel.desktop != entry) continue;
      // A matching desktop whose program is missing does not end the search: later entries and
      // then the volume control still get their turn.
      if (auto found = installed(panel.program, panel.page, programs)) return found;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return installed(kVolumeControl, "", programs);
}

bool open_sound_settings(const support::Env& env, platform::ProgramLauncher& programs) {
  std::optional<std::vector<std::string>> command = find_sound_settings(env, programs);
  if (!command) {
    support::log::info(kCommandsLog, "[sound-settings] no sound settings program is installed");
    return false;
  }
  if (auto started = programs.start(*command); !started) {
    support::log::warn(kCommandsLog,
                       fmt::format("[sound-settings] {} did not start: {}", command->front(), started.error()));
    return false;
  }
  return true;
}

}  // namespace hesk::commands
