#pragma once
// One running instance per user and app-data folder, over a Unix socket. The first launch takes
// an exclusive lock on a file beside the socket and listens; a later launch finds the lock
// held, connects, sends its arguments and working folder, and ends. The folder holding both is
// the user's alone (0700, owned by the user, not a symbolic link); a peer of another user is
// closed unread. A socket left by an instance that died (no lock holder) is replaced.
//
//   auto claim = UnixSingleInstance::claim({.folder = dir, .arguments = argv, .working_folder = cwd});
//   if (std::holds_alternative<HandedOver>(*claim)) return 0;
//   auto instance = std::get<std::shared_ptr<UnixSingleInstance>>(*claim);
//   instance->on_second_instance(handler);
//   instance->serve(shell.main_thread());  // handlers run there

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/shell/plugins.h"
#include "support/base/result.h"
#include "support/events/main_thread.h"
#include "support/time/clock.h"

namespace hesk::platform::linux_shell {

inline constexpr std::string_view kInstanceSocketName = "hesk.sock";
inline constexpr std::string_view kInstanceLockName = "hesk.lock";
// A launch message is a command line; anything longer is not one of ours.
inline constexpr std::size_t kMaxLaunchMessage = 256 * 1024;
// How long either side waits for the other: a running instance answers in milliseconds, and a
// second launch must end promptly even when the first is wedged.
inline constexpr std::chrono::seconds kHandOverLimit{3};

// Another instance runs, so this launch ends: its arguments reached it, or `failure` says why
// they did not (it refused them, or did not answer in time).
struct HandedOver {
  std::optional<std::string> failure;
  std::string reply;  // what the running instance had to say to this launch (its lines to print)
};

// What the running instance answers a launch it took, beside taking it: lines for the launch to
// print (a headless instance's fresh window addresses). Runs on the instance's server thread.
using LaunchReply = std::function<std::string(const std::vector<std::string>& arguments)>;
// The longest reply a launch reads.
inline constexpr std::size_t kMaxLaunchReply = 64 * 1024;

class UnixSingleInstance;
using Claimed = std::variant<std::shared_ptr<UnixSingleInstance>, HandedOver>;

// Decides whether a connecting peer's user id may hand a launch over.
using PeerCheck = std::function<bool(unsigned uid)>;

struct ClaimOptions {
  std::filesystem::path folder;  // made 0700 when missing
  std::vector<std::string> arguments;
  std::string working_folder;
  std::shared_ptr<support::Clock> clock;  // none: the real clock
  PeerCheck accept_peer;                  // none: only the user this process runs as
};

class UnixSingleInstance final : public SingleInstance {
 public:
  // Becomes the running instance, or hands the launch to the one already running. Fails when
  // the folder is not the user's own or the socket cannot be made.
  static support::Result<Claimed> claim(ClaimOptions options);
  // Stops listening and removes the socket; the lock goes with the process's descriptor.
  ~UnixSingleInstance() override;
  UnixSingleInstance(const UnixSingleInstance&) = delete;
  UnixSingleInstance& operator=(const UnixSingleInstance&) = delete;

  void on_second_instance(SecondInstanceHandler handler) override;
  // Sets the reply each later launch gets (none: only its acceptance).
  void set_reply(LaunchReply reply);
  // Starts taking launches; each one's handlers are posted to `main_thread`. Launches that came
  // before wait in the socket's queue until now. Once only.
  void serve(support::MainThread& main_thread);

  const std::filesystem::path& socket_path() const;

  struct State;
  explicit UnixSingleInstance(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// Makes `folder` (and missing parents) and checks that it is a real folder of this user that
// nobody else may enter, narrowing its rights when they are wider. The error names the folder.
support::Result<void> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace hesk::platform::linux_shell
