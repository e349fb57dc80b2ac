#pragma once
// The private desktop the GTK shell's tests run on: one Xvfb and one session bus for the test
// process (GTK opens its display once per process), started before the first case and stopped
// after the last. Each suite starts its own shell, and so its own WebKit context, on it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/bridge/gtk/gtk_shell.h"

namespace hesk::gtk::testing {

// Failure guard for real events (a page loading, the X server configuring a window).
inline constexpr std::chrono::seconds kRealGuard{30};

// Empty when the private desktop is up; else why it is not (the cases then skip).
const std::string& desktop_unavailable();
const std::string& desktop_display();
const std::string& desktop_bus();
// Where the cases leave their screenshots.
std::filesystem::path artefact_folder();

// Links the shell handed to its opener, as the cases read them.
struct OpenedLinks {
  std::mutex mutex;
  std::vector<std::string> uris;
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return uris;
  }
};

// A shell on the private desktop with the tests' pages, a command handler that echoes and the
// given scale; the three windows are built by the cases.
std::unique_ptr<GtkShell> start_shell(int window_scale, std::shared_ptr<OpenedLinks> opened,
                                      std::vector<std::pair<std::string, std::string>> xdg_environment = {},
                                      std::filesystem::path applications_folder = {});

// Runs the loop until the main page of `label` has loaded with the bridge in place.
bool wait_for_bridged_page(GtkShell& shell, const std::string& label);

}  // namespace hesk::gtk::testing
