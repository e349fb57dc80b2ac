/*
 * Declares six thin adapters, one for each plugin interface, whose only member is a shared pointer
 * to a ShellCore. Adapters built on the same core therefore see one another's effects, and the
 * core lives at least as long as the last of them. Since the adapters keep no state, a second one
 * over the same core behaves like the first.
 */
#pragma once
// The fake's optional facilities. Each records under its own log target and answers from the
// state the test scripted on RecordingShell.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/fake/detail/shell_core.h"
#include "platform/shell/plugins.h"
#include "platform/shell/updater.h"

namespace hesk::platform::fake::detail {

// The enabled flag is in the core, so is_enabled() reports the last successful change made through
// any adapter on that core.
class RecordingAutostart final : public Autostart {
 public:
  explicit RecordingAutostart(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  support::Result<void> enable() override;
  support::Result<void> disable() override;
  support::Result<bool> is_enabled() override;

 private:
  // `operation` is the name used in the log and for looking up a failure.
  support::Result<void> set(const char* operation, bool enabled);
  std::shared_ptr<ShellCore> core_;
};

// launch() is not part of the interface: it plays the part of a second start of the program.
class RecordingSingleInstance final : public SingleInstance {
 public:
  explicit RecordingSingleInstance(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  void on_second_instance(SecondInstanceHandler handler) override;
  // Runs the handlers on the calling thread.
  void launch(const std::vector<std::string>& arguments, const std::string& working_folder);

 private:
  std::shared_ptr<ShellCore> core_;
};

// register_scheme() decides which arguments handle_arguments() later accepts as links; current()
// reads separate state that neither of them changes.
class RecordingDeepLink final : public DeepLink {
 public:
  explicit RecordingDeepLink(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  support::Result<void> register_scheme(const std::string& scheme) override;
  support::Result<std::optional<std::vector<std::string>>> current() override;
  void handle_arguments(const std::vector<std::string>& arguments) override;
  void on_open_url(OpenUrlHandler handler) override;

 private:
  std::shared_ptr<ShellCore> core_;
};

// notify() does not look at the permission, so a notification succeeds whatever the permission is,
// unless a failure is due.
class RecordingNotifications final : public Notifications {
 public:
  explicit RecordingNotifications(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  support::Result<NotificationPermission> permission() override;
  support::Result<NotificationPermission> request_permission() override;
  support::Result<void> notify(const std::string& title, const std::string& body) override;

 private:
  std::shared_ptr<ShellCore> core_;
};

// The version ties the steps together: download() copies it from the update, and install() stores
// it in the core.
class RecordingUpdater final : public Updater {
 public:
  explicit RecordingUpdater(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  support::Result<std::optional<Update>> check() override;
  support::Result<DownloadedUpdate> download(const Update& update, DownloadProgressHandler on_progress) override;
  support::Result<void> install(const DownloadedUpdate& update) override;

 private:
  std::shared_ptr<ShellCore> core_;
};

// Neither method ends the process itself; both pass an exit request to the core.
class RecordingProcess final : public Process {
 public:
  explicit RecordingProcess(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  support::Result<void> restart() override;
  void exit(int code) override;

 private:
  std::shared_ptr<ShellCore> core_;
};

}  // namespace hesk::platform::fake::detail
