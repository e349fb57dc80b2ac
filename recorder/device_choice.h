#pragma once
// Which microphone a recording uses: the system's default input, unless its name looks like a
// Bluetooth headset. Opening a headset's microphone switches it into its hands-free mode, which
// lowers the quality of both directions, so another real microphone is taken when one exists.
// TOLVANE_ALLOW_BLUETOOTH_MIC turns the avoidance off.

#include <memory>
#include <string>
#include <string_view>

#include "platform/audio/input_device.h"
#include "recorder/console.h"
#include "support/base/env.h"
#include "support/base/result.h"

namespace hesk::recorder {

inline constexpr std::string_view kNoInputDevice = "no input device found";
inline constexpr std::string_view kAllowBluetoothMicVar = "TOLVANE_ALLOW_BLUETOOTH_MIC";
// Stands in for a device name that cannot be read, and is tested like any other name.
inline constexpr std::string_view kUnknownDeviceName = "unknown";

// Whether a friendly device name looks like a Bluetooth headset.
bool looks_like_bluetooth_headset(std::string_view name);

// The device to record from, or kNoInputDevice. Blocks on the device layer; call it off the
// user-interface thread. Keeps nothing between calls.
support::Result<std::shared_ptr<platform::InputDevice>> choose_input_device(platform::AudioHost& host,
                                                                            const support::Env& env,
                                                                            RecorderConsole& console);

// The device's friendly name, or kUnknownDeviceName.
std::string device_name_or_unknown(const platform::InputDevice& device);

}  // namespace hesk::recorder
