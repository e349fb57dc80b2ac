#pragma once
// The headless shell's tray and optional facilities, each a record in ShellState.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge/headless/detail/shell_state.h"
#include "platform/shell/plugins.h"
#include "platform/shell/tray.h"
#include "platform/shell/updater.h"

namespace hesk::headless::detail {

class HeadlessTray final : public platform::Tray {
 public:
  HeadlessTray(std::shared_ptr<ShellState> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  support::Result<void> set_title(std::string title) override;
  support::Result<void> set_tooltip(std::string tooltip) override;
  support::Result<void> set_menu(platform::Menu menu) override;

 private:
  std::shared_ptr<ShellState> state_;
  std::string id_;
};

class HeadlessAutostart final : public platform::Autostart {
 public:
  explicit HeadlessAutostart(ShellState& state) : state_(state) {}
  support::Result<void> enable() override;
  support::Result<void> disable() override;
  support::Result<bool> is_enabled() override;

 private:
  ShellState& state_;
};

// Links come only from the command line and from handle_arguments: nothing registers a scheme
// with the system.
class HeadlessDeepLink final : public platform::DeepLink {
 public:
  explicit HeadlessDeepLink(ShellState& state) : state_(state) {}
  support::Result<void> register_scheme(const std::string& scheme) override;
  support::Result<std::optional<std::vector<std::string>>> current() override;
  void handle_arguments(const std::vector<std::string>& arguments) override;
  void on_open_url(platform::OpenUrlHandler handler) override;

 private:
  ShellState& state_;
};

// Nobody is there to ask, so permission is whether a notification service answers on the session
// bus; a notification goes to that service and is kept and logged once it took it.
class HeadlessNotifications final : public platform::Notifications {
 public:
  HeadlessNotifications(ShellState& state, std::string session_bus, std::string application)
      : state_(state), session_bus_(std::move(session_bus)), application_(std::move(application)) {}
  support::Result<platform::NotificationPermission> permission() override;
  support::Result<platform::NotificationPermission> request_permission() override;
  support::Result<void> notify(const std::string& title, const std::string& body) override;

 private:
  ShellState& state_;
  std::string session_bus_;
  std::string application_;
};

// This build has no self-update: a check says so, and nothing is ever offered.
class HeadlessUpdater final : public platform::Updater {
 public:
  support::Result<std::optional<platform::Update>> check() override;
  support::Result<platform::DownloadedUpdate> download(const platform::Update& update,
                                                       platform::DownloadProgressHandler on_progress) override;
  support::Result<void> install(const platform::DownloadedUpdate& update) override;
};

class HeadlessProcess final : public platform::Process {
 public:
  HeadlessProcess(ShellState& state, platform::Shell& shell) : state_(state), shell_(shell) {}
  support::Result<void> restart() override;
  void exit(int code) override;

 private:
  ShellState& state_;
  platform::Shell& shell_;
};

}  // namespace hesk::headless::detail
