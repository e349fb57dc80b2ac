/*
 * Connects the program to the X display, the sound server, the accessibility bus and the
 * credential store. When a connection fails, connect_platform_layers logs a warning and puts in an
 * object of the same interface that refuses or does nothing, so one missing service does not stop
 * the others and callers need no null checks. An error given in the probe takes the same path
 * without trying the real service. The display comes first because the window source found there
 * is handed to the accessibility layer.
 */
#include "desktop/app/platform_layers.h"

#include "desktop/app/log_targets.h"

#include <utility>

#include <fmt/format.h>

#include "platform/accessibility/linux/atspi_accessibility.h"
#include "platform/audio/linux/pulse_audio.h"
#include "platform/audio/linux/pulse_loopback.h"
#include "platform/clipboard/linux/x11_clipboard.h"
#include "platform/credentials/linux/secret_service_store.h"
#include "platform/focus/linux/x11_foreground_window.h"
#include "platform/input/linux/x11_input_injector.h"
#include "platform/keyboard/linux/x11_display.h"
#include "platform/keyboard/linux/x11_key_event_source.h"
#include "support/log/log.h"

namespace hesk::app {
namespace {

// Reports every key as up, since without a keyboard hook there is no key state to ask for.
class NoModifiers final : public platform::ModifierProbe {
 public:
  bool key_down(std::uint32_t) const override { return false; }
};

class UnavailableKeySource final : public platform::KeyEventSource {
 public:
  // The reason is appended to a fixed prefix: with DISPLAY unset, install() fails with "the
  // keyboard hook is unavailable: DISPLAY is not set".
  explicit UnavailableKeySource(std::string reason) : text_("the keyboard hook is unavailable: " + reason) {}
  support::Result<> install() override { return std::unexpected(text_); }
  // Returns at once instead of waiting for events, so a thread that calls it is not held.
  void run(platform::KeyEventHandler&) override {}
  void uninstall() override {}
  bool honours_verdicts() const override { return false; }
  std::vector<platform::KeyChord> grab_chords(std::span<const platform::KeyChord>) override { return {}; }
  // The reference points into this object and is valid only as long as the source is.
  const platform::ModifierProbe& modifier_probe() const override { return probe_; }

 private:
  std::string text_;
  NoModifiers probe_;
};

class UnavailableInput final : public platform::InputInjector {
 public:
  // Nothing is typed: no event goes in.
  std::size_t inject(std::span<const platform::KeyEvent>) override { return 0; }
};

// Calls that can carry an error return the reason; formats() and get() have no room for one, so
// they answer as an empty clipboard would.
class UnavailableClipboard final : public platform::Clipboard {
 public:
  explicit UnavailableClipboard(std::string reason) : text_("the clipboard is unavailable: " + reason) {}
  support::Result<void> open() override { return std::unexpected(text_); }
  void close() override {}
  support::Result<void> empty() override { return std::unexpected(text_); }
  std::vector<std::uint32_t> formats() override { return {}; }
  std::optional<std::vector<std::uint8_t>> get(std::uint32_t) override { return std::nullopt; }
  std::optional<platform::ClipboardSetError> set(std::uint32_t, std::span<const std::uint8_t>) override {
    return platform::ClipboardSetError{platform::ClipboardSetError::Kind::Set, text_};
  }

 private:
  std::string text_;
};

class UnavailableAccessibility final : public platform::AccessibilityBackend {
 public:
  explicit UnavailableAccessibility(std::shared_ptr<platform::ForegroundWindowSource> windows)
      : windows_(std::move(windows)) {}
  // No client: every reader gets the "unavailable" answer.
  std::unique_ptr<platform::AutomationClient> connect() override { return nullptr; }
  bool reachable() override { return false; }
  // The window manager still tells which application is in front.
  std::optional<std::uint32_t> foreground_process_id() override {
    // The source is null when there is no display or the window source could not be opened.
    if (!windows_) return std::nullopt;
    auto front = windows_->foreground_window();
    // No window in front and a window without a known process id give the same empty answer.
    return front ? front->process_id : std::nullopt;
  }

 private:
  std::shared_ptr<platform::ForegroundWindowSource> windows_;
};

class UnavailableAudio final : public platform::AudioHost {
 public:
  explicit UnavailableAudio(std::string reason) : text_("no microphone is available: " + reason) {}
  support::Result<std::shared_ptr<platform::InputDevice>> default_input_device() override {
    return std::unexpected(text_);
  }
  // Fails rather than returning an empty list, so the caller learns why there are no devices.
  support::Result<std::vector<std::shared_ptr<platform::InputDevice>>> input_devices() override {
    return std::unexpected(text_);
  }

 private:
  std::string text_;
};

// Refuses every call, so nothing meant for the credential store is kept anywhere else.
class UnavailableCredentials final : public platform::CredentialStore {
 public:
  explicit UnavailableCredentials(std::string reason) : text_("credential store is unavailable: " + reason) {}
  support::Result<std::optional<std::string>> get(const std::string&) override { return std::unexpected(text_); }
  support::Result<void> set(const std::string&, const std::string&) override { return std::unexpected(text_); }
  support::Result<void> remove(const std::string&) override { return std::unexpected(text_); }

 private:
  std::string text_;
};

class UnavailableLoopback final : public platform::LoopbackHost {
 public:
  explicit UnavailableLoopback(std::string reason) : text_("system audio capture is unavailable: " + reason) {}
  support::Result<std::unique_ptr<platform::LoopbackEndpoint>> default_playback_endpoint() override {
    return std::unexpected(text_);
  }

 private:
  std::string text_;
};

// The display's error, or none when it opens.
std::optional<std::string> display_problem(const std::string& display) {
  // The caller turns an unset DISPLAY into an empty string, so unset and empty both end here.
  if (display.empty()) return std::string("DISPLAY is not set");
  // Opened just to see whether it works. The connection is not handed on: the X layers are given
  // the display's name instead.
  auto opened = platform::x11::open_display(display);
  if (!opened) return opened.error();
  return std::nullopt;
}

}  // namespace

// The classes above are local to this file, so other code gets them through these functions, as
// their interface type.
std::shared_ptr<platform::KeyEventSource> unavailable_key_source(std::string reason) {
  return std::make_shared<UnavailableKeySource>(std::move(reason));
}
// The reason is dropped because inject() can return nothing but a count; connect_platform_layers
// logs it before calling this.
std::shared_ptr<platform::InputInjector> unavailable_input(std::string) { return std::make_shared<UnavailableInput>(); }
std::shared_ptr<platform::Clipboard> unavailable_clipboard(std::string reason) {
  return std::make_shared<UnavailableClipboard>(std::move(reason));
}
std::shared_ptr<platform::AccessibilityBackend> unavailable_accessibility(
    std::shared_ptr<platform::ForegroundWindowSource> windows) {
  return std::make_shared<UnavailableAccessibility>(std::move(windows));
}
std::shared_ptr<platform::AudioHost> unavailable_audio(std::string reason) {
  return std::make_shared<UnavailableAudio>(std::move(reason));
}
std::shared_ptr<platform::CredentialStore> unavailable_credentials(std::string reason) {
  return std::make_shared<UnavailableCredentials>(std::move(reason));
}
std::shared_ptr<platform::LoopbackHost> unavailable_loopback(std::string reason) {
  return std::make_shared<UnavailableLoopback>(std::move(reason));
}

// There is no failure result. What went wrong shows in the log and in keys_watchable,
// accessibility_reachable and credentials_problem.
PlatformLayers connect_platform_layers(const support::Env& env, std::shared_ptr<support::Clock> clock,
                                       const PlatformProbe& probe,
                                       const std::filesystem::path& accessibility_status_note) {
  PlatformLayers layers;
  std::shared_ptr<platform::ForegroundWindowSource> windows;
  const std::string display = env.get("DISPLAY").value_or("");
  // A probe error wins, and then the real display is not opened at all.
  std::optional<std::string> no_display = probe.display_error ? probe.display_error : display_problem(display);
  if (no_display) {
    support::log::warn(kPlatformLog,
                       fmt::format("[platform] no X display ({}): no keyboard hook, typing or clipboard", *no_display));
    layers.key_source = unavailable_key_source(*no_display);
    layers.input = unavailable_input(*no_display);
    layers.clipboard = unavailable_clipboard(*no_display);
  } else {
    layers.key_source = std::make_shared<platform::x11::X11KeyEventSource>(display);
    // Says that the display could be opened, not that the hook is in place: install() has not been
    // called yet.
    layers.keys_watchable = true;
    // Failure here costs no layer: `windows` stays null and the accessibility layer is started
    // without it.
    if (auto front = platform::x11::X11ForegroundWindow::open(display)) {
      windows = std::move(*front);
    } else {
      support::log::warn(kPlatformLog, fmt::format("[platform] the window in front is read from the accessibility "
                                                   "bus alone: {}",
                                                   front.error()));
    }
    // Typing and the clipboard connect separately, so either can fail while the other works.
    if (auto input = platform::x11::X11InputInjector::open(display, clock)) {
      layers.input = std::move(*input);
    } else {
      support::log::warn(kPlatformLog, fmt::format("[platform] typing is unavailable: {}", input.error()));
      layers.input = unavailable_input(input.error());
    }
    if (auto clipboard = platform::x11::X11Clipboard::connect(display, clock)) {
      layers.clipboard = std::move(*clipboard);
    } else {
      support::log::warn(kPlatformLog, fmt::format("[platform] the clipboard is unavailable: {}", clipboard.error()));
      layers.clipboard = unavailable_clipboard(clipboard.error());
    }
  }

  if (probe.audio_error) {
    support::log::warn(kPlatformLog, fmt::format("[platform] no microphone host: {}", *probe.audio_error));
    layers.audio = unavailable_audio(*probe.audio_error);
    layers.loopback = unavailable_loopback(*probe.audio_error);
  } else if (auto host = platform::pulse::make_pulse_audio_host(env)) {
    layers.audio = std::move(*host);
    // Made only once the microphone host has connected, as both use the same sound server.
    layers.loopback = platform::pulse::make_pulse_loopback_host(env);
  } else {
    // The microphone's line says the sound server is missing; system audio needs the same one.
    support::log::warn(kPlatformLog, fmt::format("[platform] no microphone host: {}", host.error()));
    layers.audio = unavailable_audio(host.error());
    layers.loopback = unavailable_loopback(host.error());
  }

  if (probe.accessibility_error) {
    support::log::warn(kPlatformLog, fmt::format("[platform] no accessibility service: {}; focused fields are not read",
                                                 *probe.accessibility_error));
    // The substitute still gets the window source, so with a working display it can name the
    // process in front although no field can be read.
    layers.accessibility = unavailable_accessibility(windows);
  } else if (auto service = platform::AtspiAccessibility::start(
                 platform::AtspiOptions{.env = env, .windows = windows, .status_note = accessibility_status_note},
                 clock)) {
    layers.accessibility = std::move(*service);
    layers.accessibility_reachable = true;
  } else {
    support::log::warn(kPlatformLog, fmt::format("[platform] no accessibility service: {}; focused fields are not read",
                                                 service.error()));
    layers.accessibility = unavailable_accessibility(windows);
  }
  // Built after the branches above because it wraps whichever accessibility layer they chose, real
  // or substitute.
  layers.uia_worker = std::make_shared<paster::UiaWorker>(layers.accessibility, clock);

  // Gathers both kinds of failure, the probe's and the connection's, so that the warning and the
  // substitute are written once below.
  std::optional<std::string> no_credentials = probe.credentials_error;
  if (!no_credentials) {
    if (auto store = platform::secret::SecretServiceStore::connect(env, clock)) {
      layers.credentials = std::move(*store);
    } else {
      no_credentials = store.error();
    }
  }
  if (no_credentials) {
    support::log::warn(kPlatformLog, fmt::format("[platform] credential store is unavailable: {}", *no_credentials));
    layers.credentials = unavailable_credentials(*no_credentials);
    // Keeps the bare reason for callers: for a reason "x" this holds "x", while the substitute's
    // calls fail with "credential store is unavailable: x".
    layers.credentials_problem = no_credentials;
  }
  return layers;
}

}  // namespace hesk::app
