#pragma once
// The platform layers of this process, connected once at start-up: the key source of the
// keyboard hook, synthetic input, the clipboard, the accessibility service (with the one
// accessibility worker every reader shares), the microphone host, the loopback host of what the
// default output plays and the credential store. A layer whose system part is missing (no
// display, no PulseAudio server, no accessibility bus, no Secret Service) is replaced by one that
// fails every call with a sentence saying so; one log line says it, and start-up goes on.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "paster/uia_worker.h"
#include "platform/accessibility/accessibility.h"
#include "platform/audio/input_device.h"
#include "platform/audio/loopback_capture.h"
#include "platform/clipboard/clipboard.h"
#include "platform/credentials/credential_store.h"
#include "platform/focus/foreground_window.h"
#include "platform/input/input_injector.h"
#include "platform/keyboard/key_event_source.h"
#include "support/base/env.h"
#include "support/time/clock.h"

namespace hesk::app {

struct PlatformLayers {
  std::shared_ptr<platform::KeyEventSource> key_source;
  bool keys_watchable = false;  // false: key_source is the stand-in, and the platform line said so
  std::shared_ptr<platform::InputInjector> input;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::AccessibilityBackend> accessibility;
  bool accessibility_reachable = false;  // false: `accessibility` is the stand-in
  std::shared_ptr<platform::AudioHost> audio;
  std::shared_ptr<platform::LoopbackHost> loopback;  // the same sound server as `audio`
  std::shared_ptr<paster::UiaWorker> uia_worker;     // the process's one, over `accessibility`
  std::shared_ptr<platform::CredentialStore> credentials;
  std::optional<std::string> credentials_problem;  // set: `credentials` is the stand-in, for this reason
};

// What each system part answered when connected; none: connect it. Tests name failures here
// instead of needing a machine without them.
struct PlatformProbe {
  std::optional<std::string> display_error;
  std::optional<std::string> audio_error;
  std::optional<std::string> accessibility_error;
  std::optional<std::string> credentials_error;
};

// `accessibility_status_note` is where the accessibility layer notes that it announced an
// assistive technology (empty: no note).
PlatformLayers connect_platform_layers(const support::Env& env, std::shared_ptr<support::Clock> clock,
                                       const PlatformProbe& probe = {},
                                       const std::filesystem::path& accessibility_status_note = {});

// The stand-ins, each failing with "<what> is unavailable: <reason>".
std::shared_ptr<platform::KeyEventSource> unavailable_key_source(std::string reason);
std::shared_ptr<platform::InputInjector> unavailable_input(std::string reason);
std::shared_ptr<platform::Clipboard> unavailable_clipboard(std::string reason);
// The accessibility stand-in still answers the foreground process from `windows` (null: never).
std::shared_ptr<platform::AccessibilityBackend> unavailable_accessibility(
    std::shared_ptr<platform::ForegroundWindowSource> windows = nullptr);
std::shared_ptr<platform::AudioHost> unavailable_audio(std::string reason);
std::shared_ptr<platform::CredentialStore> unavailable_credentials(std::string reason);
std::shared_ptr<platform::LoopbackHost> unavailable_loopback(std::string reason);

}  // namespace hesk::app
