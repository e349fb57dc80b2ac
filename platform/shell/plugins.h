#pragma once
// The shell's facilities beyond windows and tray. Each may be absent (the shell was built
// without it), so the shell hands them out as pointers that may be null.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/base/result.h"

namespace hesk::platform {

// Start at login for the current user.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual support::Result<void> enable() = 0;
  virtual support::Result<void> disable() = 0;
  virtual support::Result<bool> is_enabled() = 0;
};

// Called in the running instance when the program is launched again; the new process ends.
using SecondInstanceHandler =
    std::function<void(const std::vector<std::string>& arguments, const std::string& working_folder)>;

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  virtual void on_second_instance(SecondInstanceHandler handler) = 0;
};

using OpenUrlHandler = std::function<void(const std::vector<std::string>& urls)>;

// Links of the program's schemes opened anywhere in the system. Each opening also goes on the
// event bus as "deep-link://new-url" with the URLs as a JSON array of strings.
class DeepLink {
 public:
  virtual ~DeepLink() = default;
  // Claims `scheme` ("tolvane") with the system for the current user.
  virtual support::Result<void> register_scheme(const std::string& scheme) = 0;
  // The links the program was started with; none when it was not started by a link.
  virtual support::Result<std::optional<std::vector<std::string>>> current() = 0;
  // Delivers the arguments that are links of a registered scheme as an opening, as happens
  // for a second launch's arguments; the other arguments are passed over.
  virtual void handle_arguments(const std::vector<std::string>& arguments) = 0;
  virtual void on_open_url(OpenUrlHandler handler) = 0;
};

// unavailable: nothing on this system can show a notification, so there is nothing to grant.
enum class NotificationPermission { granted, denied, prompt, unavailable };

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual support::Result<NotificationPermission> permission() = 0;
  // Asks the user when the answer is still open; gives the state afterwards.
  virtual support::Result<NotificationPermission> request_permission() = 0;
  virtual support::Result<void> notify(const std::string& title, const std::string& body) = 0;
};

class Process {
 public:
  virtual ~Process() = default;
  // Exits through the shell's exit path with code 0 and starts the program again afterwards.
  virtual support::Result<void> restart() = 0;
  // The same as Shell::exit.
  virtual void exit(int code) = 0;
};

}  // namespace hesk::platform
