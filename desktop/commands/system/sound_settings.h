#pragma once
// The desktop's own sound settings, which is what helps when dictation hears nothing on Linux:
// there is no microphone permission to grant, but an input device to pick or unmute.

#include <optional>
#include <string>
#include <vector>

#include "platform/programs/program_launcher.h"
#include "support/base/env.h"

namespace hesk::commands {

// The command line of the sound settings: the panel of a desktop named in XDG_CURRENT_DESKTOP
// (its entries in order, any case), else the PulseAudio volume control; only an installed program
// counts. None when there is nothing to offer.
std::optional<std::vector<std::string>> find_sound_settings(const support::Env& env,
                                                            const platform::ProgramLauncher& programs);

// Starts what find_sound_settings finds; false when there is none or it did not start (logged).
bool open_sound_settings(const support::Env& env, platform::ProgramLauncher& programs);

}  // namespace hesk::commands
