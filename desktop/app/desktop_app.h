#pragma once
// The desktop program as it runs without a display: the embedded front end and the capability
// table behind the loopback bridge, the headless shell with the program's three windows, and
// the event loop on the calling thread until an exit request (SIGINT or SIGTERM among them).
// desktop_main() opens the windows on the desktop instead where a display can be used
// (desktop_windows.h).
//
// Until the command dispatcher exists every command a page invokes is answered
// "Command <name> not found"; the shell's built-in operations are answered by the shell.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge/headless/headless_shell.h"
#include "desktop/config/app_config.h"
#include "desktop/config/asset_table.h"
#include "platform/shell/linux/unix_single_instance.h"
#include "platform/shell/window.h"
#include "support/base/result.h"

namespace hesk::app {

struct BuiltShell;  // startup.h

struct DesktopOptions {
  std::uint16_t port = 0;              // 0: the system picks one
  std::vector<std::string> arguments;  // the command line, program name first
  // Receives each line the program prints: "<label> <address>" for each window.
  std::function<void(const std::string& line)> print;
  std::optional<config::AssetTable> table;  // none: the embedded front end
  // "--echo-second-instance": each later launch handed over is printed as a line
  // "second-instance {json}" once the program has handled it (for tests of the hand-over).
  bool echo_second_instance = false;
  // "--help" or "-h": print kUsageText and end with code 0; nothing starts.
  bool help = false;
};

inline constexpr std::string_view kUsageText =
    "usage: hesk_desktop [--port N] [--help]\n"
    "  --port N   serve the windows on this loopback port when there is no display (0: any free port)\n"
    "  --help     print this text and end\n";

// "hesk_desktop [--port N] [--echo-second-instance] [--help] [other arguments]"; the other
// arguments are kept for the shell.
support::Result<DesktopOptions> parse_arguments(const std::vector<std::string>& arguments);

// The program's windows as they are built at start: main shown and focused; the status bar and
// the meeting pill borderless, transparent, on top of everything, off the taskbar, without the
// focus, and hidden.
std::vector<platform::WindowBuilder> program_windows();
// Builds program_windows() on `shell`; the status bar lets clicks through until it is asked to
// take them.
support::Result<void> build_program_windows(platform::Shell& shell);

// Where the single-instance socket lives: the app-data folder's "instance" folder.
std::filesystem::path instance_folder();

// Claims the single instance for this launch: the facility when this is the first, none and
// `handed_over` when the program already runs. A folder or socket that cannot serve leaves the
// program without the facility, said in one line. A handed-over launch prints the running
// instance's reply through `print`, line by line (a headless one's fresh window addresses).
std::shared_ptr<platform::linux_shell::UnixSingleInstance> claim_single_instance(
    const std::vector<std::string>& arguments, bool& handed_over,
    const std::function<void(const std::string&)>& print = {});

class Desktop {
 public:
  // Starts the shell and its bridge, builds the windows and prints their addresses.
  static support::Result<std::unique_ptr<Desktop>> start(DesktopOptions options);

  headless::HeadlessShell& shell() { return *shell_; }
  // Runs the event loop on the calling thread until an exit that is not prevented; SIGINT and
  // SIGTERM ask for one with code 0. Gives the exit's code.
  int run();

 private:
  explicit Desktop(std::unique_ptr<headless::HeadlessShell> shell) : shell_(std::move(shell)) {}
  std::unique_ptr<headless::HeadlessShell> shell_;
};

// The program's shell maker for start-up: claims the single instance (a launch that finds the
// program running hands its arguments over and gets none), then the headless shell over the
// context. Announcing prints each window's address through options.print.
std::function<support::Result<std::optional<BuiltShell>>(config::AppContext)> headless_shell_maker(
    DesktopOptions options);

// The whole program: arguments, start-up, run. Addresses go to standard output, failures to
// standard error. Gives the process's exit status.
int desktop_main(int argc, char** argv);

}  // namespace hesk::app
