/*
 * Judges by name whether the default input is a headset and, if so, walks the device list for a
 * replacement. The first candidate with a preferred phrase wins, otherwise the first that passed
 * the checks. When listing fails or offers nothing suitable, the headset itself is returned, so
 * the only error is having no default input.
 */
#include "recorder/device_choice.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "support/base/text.h"

namespace hesk::recorder {
namespace {

// Matched against the lowered name.
constexpr std::array<std::string_view, 16> kHeadsetPhrases = {
    "airpods", "airpod",  "beats",    "bluetooth",   "hands-free", "hands free",   "handsfree",   "quietcomfort",
    "wh-1000", "wf-1000", "linkbuds", "galaxy buds", "pixel buds", "oneplus buds", "nothing ear", "freebuds",
};
// Matched against the compact name, for names such as "Pixel-Buds" or "WH1000XM5" that the spaced
// and hyphenated phrases miss.
constexpr std::array<std::string_view, 8> kCompactHeadsetPhrases = {
    "wh1000", "wf1000", "galaxybuds", "pixelbuds", "oneplusbuds", "nothingear", "freebuds", "quietcomfort",
};
// Devices that carry other programs' audio, never a microphone.
constexpr std::array<std::string_view, 7> kVirtualPhrases = {
    "aggregate device", "background music", "blackhole", "loopback", "multi-output", "soundflower", "virtual",
};
// A usable candidate matching one of these ends the search, even if another acceptable device was
// listed earlier.
constexpr std::array<std::string_view, 5> kPreferredBuiltInPhrases = {
    "macbook", "built-in", "internal microphone", "studio display", "display microphone",
};

// Plain substring search with no case folding, so the text must already be lowered like the
// phrases.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

// Only ASCII letters and digits of the lowered name.
std::string compact_name(std::string_view lowered) {
  // Needs lowered input, since capitals would be dropped rather than converted: "usb-mic 2"
  // becomes "usbmic2".
  std::string out;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Makes names that differ only in ASCII case or surrounding whitespace compare equal.
std::string name_key(std::string_view name) { return support::to_ascii_lower(support::trim(name)); }

bool headset_allowed(const support::Env& env) {
  const std::optional<std::string> value = env.get(kAllowBluetoothMicVar);
  // Avoidance stays on unless the variable holds one of four accepted words; " Yes " is trimmed
  // and lowered to a match, while "0" is not one.
  if (!value) return false;
  const std::string switch_value = support::to_ascii_lower(support::trim(*value));
  return switch_value == "1" || switch_value == "true" || switch_value == "yes" || switch_value == "on";
}

}  // namespace

bool looks_like_bluetooth_headset(std::string_view name) {
  const std::string lowered = support::to_ascii_lower(name);
  if (contains_any(lowered, kHeadsetPhrases)) return true;
  return contains_any(compact_name(lowered), kCompactHeadsetPhrases);
}

std::string device_name_or_unknown(const platform::InputDevice& device) {
  support::Result<std::string> name = device.name();
  return name ? std::move(*name) : std::string(kUnknownDeviceName);
}

support::Result<std::shared_ptr<platform::InputDevice>> choose_input_device(platform::AudioHost& host,
                                                                            const support::Env& env,
                                                                            RecorderConsole& console) {
  support::Result<std::shared_ptr<platform::InputDevice>> queried = host.default_input_device();
  // A failed query and a null device give the same fixed text; the query's own error is not passed
  // on.
  if (!queried || !*queried) return std::unexpected(std::string(kNoInputDevice));
  std::shared_ptr<platform::InputDevice> default_device = std::move(*queried);

  const std::string default_name = device_name_or_unknown(*default_device);
  if (headset_allowed(env)) return default_device;
  if (!looks_like_bluetooth_headset(default_name)) return default_device;

  const std::string default_key = name_key(default_name);
  std::shared_ptr<platform::InputDevice> chosen;
  std::string chosen_name;

  support::Result<std::vector<std::shared_ptr<platform::InputDevice>>> listed = host.input_devices();
  // A failed listing is not an error for the caller: chosen stays null and the default is used
  // below.
  if (!listed) {
    console.err(fmt::format("[rec] failed to enumerate input devices: {}\n", listed.error()));
  } else {
    std::shared_ptr<platform::InputDevice> fallback;
    std::string fallback_name;
    for (const std::shared_ptr<platform::InputDevice>& candidate : *listed) {
      if (!candidate) continue;
      std::string name = device_name_or_unknown(*candidate);
      // The comparison is by name, so another device sharing the default's name is skipped as
      // well.
      if (name_key(name) == default_key) continue;
      if (looks_like_bluetooth_headset(name)) continue;
      const std::string lowered = support::to_ascii_lower(name);
      if (contains_any(lowered, kVirtualPhrases)) continue;
      // Asked after the name checks, so devices already ruled out are not queried. The capture
      // thread opens a device with this same configuration and gives up without it.
      if (!candidate->default_input_config()) continue;
      if (contains_any(lowered, kPreferredBuiltInPhrases)) {
        chosen = candidate;
        chosen_name = std::move(name);
        break;
      }
      // Only the first acceptable device is remembered, but the loop goes on in case a preferred
      // one follows: with "USB Mic" listed before "Built-in Microphone", the built-in one is
      // chosen.
      if (!fallback) {
        fallback = candidate;
        fallback_name = std::move(name);
      }
    }
    if (!chosen && fallback) {
      chosen = std::move(fallback);
      chosen_name = std::move(fallback_name);
    }
  }

  if (chosen) {
    console.err(
        fmt::format("[rec] default input '{}' looks like a Bluetooth headset; using '{}' to avoid headset audio mode\n",
                    default_name, chosen_name));
    return chosen;
  }
  // Also reached after a failed listing, in which case both lines are printed.
  console.err(
      fmt::format("[rec] default input '{}' looks like a Bluetooth headset, but no alternate microphone is available\n",
                  default_name));
  return default_device;
}

}  // namespace hesk::recorder
