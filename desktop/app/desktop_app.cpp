#include "desktop/app/desktop_app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "desktop/app/exit_signals.h"
#include "desktop/config/app_config.h"
#include "desktop/config/bridge_contract.h"
#include "desktop/config/embedded_assets.h"
#include "support/log/log.h"

namespace hesk::app {
namespace {

namespace contract = config::bridge;

constexpr std::string_view kLogTarget = "hesk_desktop";

std::string page_of(std::string_view label) {
  for (const auto& window : contract::kWindowPages) {
    if (window.label == label) return std::string(window.page);
  }
  return {};
}

}  // namespace

support::Result<DesktopOptions> parse_arguments(const std::vector<std::string>& arguments) {
  DesktopOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0 || arguments[i] != "--port") {
      options.arguments.push_back(arguments[i]);
      continue;
    }
    if (i + 1 >= arguments.size()) return std::unexpected(std::string("--port needs a port number"));
    const std::string& text = arguments[++i];
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
      return std::unexpected(fmt::format("--port needs a port number from 0 to 65535, not {}", text));
    }
    options.port = static_cast<std::uint16_t>(port);
  }
  return options;
}

std::vector<platform::WindowBuilder> program_windows() {
  config::WindowConfig main = config::app_config().windows.front();
  platform::WindowBuilder main_window(main.label, main.url);
  main_window.title(main.title).inner_size(main.width, main.height).resizable(main.resizable);
  if (main.min_width && main.min_height) main_window.min_inner_size(*main.min_width, *main.min_height);

  platform::WindowBuilder status_bar(std::string(contract::kStatusBarLabel), page_of(contract::kStatusBarLabel));
  status_bar.title("Tolvane")
      .inner_size(300, 142)
      .decorations(false)
      .shadow(false)
      .transparent(true)
      .always_on_top(true)
      .visible_on_all_workspaces(true)
      .skip_taskbar(true)
      .focused(false)
      .resizable(true)
      .visible(false);

  platform::WindowBuilder pill(std::string(contract::kMeetingPillLabel), page_of(contract::kMeetingPillLabel));
  pill.title("Tolvane Meeting")
      .inner_size(200, 52)
      .decorations(false)
      .shadow(false)
      .transparent(true)
      .always_on_top(true)
      .visible_on_all_workspaces(true)
      .skip_taskbar(true)
      .focused(false)
      .resizable(false)
      .visible(false);
  return {main_window, status_bar, pill};
}

support::Result<std::unique_ptr<Desktop>> Desktop::start(DesktopOptions options) {
  config::AppContext context =
      config::build_app_context(options.table ? std::move(*options.table) : config::embedded_assets());
  headless::HeadlessShell::Options shell_options;
  shell_options.table = std::move(context.assets);
  shell_options.capabilities = std::move(context.capabilities.table);
  shell_options.port = options.port;
  shell_options.identity = {context.config.product_name, context.config.version, context.config.identifier};
  shell_options.arguments = std::move(options.arguments);
  TRY_ASSIGN(auto shell, headless::HeadlessShell::start(std::move(shell_options)));

  for (const platform::WindowBuilder& builder : program_windows()) {
    TRY_ASSIGN(auto window, shell->build_window(builder));
    // The status bar lets clicks through until the program asks it to take them.
    if (window->label() == contract::kStatusBarLabel) TRY(window->set_ignore_cursor_events(true));
  }
  for (const std::string& label : shell->window_labels()) {
    TRY_ASSIGN(std::string address, shell->window_address(label));
    if (options.print) options.print(label + " " + address);
  }
  return std::unique_ptr<Desktop>(new Desktop(std::move(shell)));
}

int Desktop::run() {
  headless::HeadlessShell* shell = shell_.get();
  auto signals = ExitSignals::install({SIGINT, SIGTERM}, [shell](int signal) {
    support::log::info(kLogTarget, fmt::format("[main] signal {} received; exiting", signal));
    shell->exit(0);
  });
  if (!signals) support::log::warn(kLogTarget, fmt::format("[main] {}; only an exit request ends it", signals.error()));
  shell_->run();
  return shell_->exit_code().value_or(0);
}

int desktop_main(int argc, char** argv) {
  auto options = parse_arguments(std::vector<std::string>(argv, argv + argc));
  if (!options) {
    std::fprintf(stderr, "hesk_desktop: %s\nusage: hesk_desktop [--port N]\n", options.error().c_str());
    return 2;
  }
  options->print = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  auto desktop = Desktop::start(std::move(*options));
  if (!desktop) {
    std::fprintf(stderr, "hesk_desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  return (*desktop)->run();
}

}  // namespace hesk::app
