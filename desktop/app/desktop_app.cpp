/*
 * Takes the program from its command line to an exit code. desktop_main() parses the arguments and
 * gives build_and_run() callbacks for services, context, set-up and shell. The headless shell
 * maker claims the single instance first and starts a shell unless the launch was handed over; the
 * closures it returns share ownership of that shell. Desktop::start() is a shorter route that
 * builds the windows itself and claims no instance. Both routes print window addresses through
 * options.print, which may be empty.
 */
#include "desktop/app/desktop_app.h"

#include "desktop/app/log_targets.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/paths/system_folder_provider.h"
#include "desktop/app/asset_scope.h"
#include "desktop/app/desktop_windows.h"
#include "desktop/app/exit_signals.h"
#include "desktop/app/startup.h"
#include "desktop/bridge/hub/stored_origin.h"
#include "desktop/config/app_config.h"
#include "desktop/config/bridge_contract.h"
#include "desktop/config/embedded_assets.h"
#include "desktop/shell/status_bar/meeting_pill.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "platform/shell/linux/unix_single_instance.h"
#include "support/base/env.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::app {
namespace {

namespace contract = config::bridge;

// A label that kWindowPages does not list gives an empty page rather than an error.
std::string page_of(std::string_view label) {
  for (const auto& window : contract::kWindowPages) {
    if (window.label == label) return std::string(window.page);
  }
  return {};
}

}  // namespace

// Index 0 is exempt from every flag test, so the program name is always kept. For example
// {"hesk_desktop", "--port", "8080", "x"} gives port 8080 and the arguments {"hesk_desktop", "x"}.
// Unknown flags are kept too, and a repeated --port overwrites the earlier one.
support::Result<DesktopOptions> parse_arguments(const std::vector<std::string>& arguments) {
  DesktopOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0 && (arguments[i] == "--help" || arguments[i] == "-h")) {
      options.help = true;
      continue;
    }
    if (i != 0 && arguments[i] == "--echo-second-instance") {
      options.echo_second_instance = true;
      continue;
    }
    if (i == 0 || arguments[i] != "--port") {
      options.arguments.push_back(arguments[i]);
      continue;
    }
    if (i + 1 >= arguments.size()) return std::unexpected(std::string("--port needs a port number"));
    // Advancing i here consumes the value, so it is neither kept as an argument nor read as a
    // flag: "--port --help" fails as a bad number.
    const std::string& text = arguments[++i];
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "80x" leaves end at 'x'. Empty text
    // needs its own test because end then sits on the terminator, as it does after a full parse.
    // The range is checked before the cast, which would otherwise turn 65536 into 0.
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
  // A minimum size is applied only when both sides are configured; one alone is ignored.
  if (main.min_width && main.min_height) main_window.min_inner_size(*main.min_width, *main.min_height);

  platform::WindowBuilder status_bar = shell::status_bar_window_builder(page_of(contract::kStatusBarLabel));

  // The shell's own pill window, so that the window built here and the one set-up pre-creates
  // when it is missing are the same.
  platform::WindowBuilder pill = shell::meeting_pill_window_builder();
  return {main_window, status_bar, pill};
}

support::Result<void> build_program_windows(platform::Shell& shell) {
  for (const platform::WindowBuilder& builder : program_windows()) {
    TRY_ASSIGN(auto window, shell.build_window(builder));
    // The status bar lets clicks through until the program asks it to take them.
    if (window->label() == contract::kStatusBarLabel) TRY(window->set_ignore_cursor_events(true));
  }
  return {};
}

std::filesystem::path instance_folder() { return core::app_data_dir(core::system_folder_provider()) / "instance"; }

// A null result has two meanings, so callers must test `handed_over` and not the pointer: false
// means run without the facility, true means end this launch. The flag is only ever set to true
// here, so the caller has to start it at false.
std::shared_ptr<platform::linux_shell::UnixSingleInstance> claim_single_instance(
    const std::vector<std::string>& arguments, bool& handed_over,
    const std::function<void(const std::string&)>& print) {
  std::error_code ec;
  // The error_code overload does not throw when the working folder is gone; the claim then carries
  // an empty cwd.
  std::string cwd = std::filesystem::current_path(ec).string();
  auto claimed = platform::linux_shell::UnixSingleInstance::claim(
      platform::linux_shell::ClaimOptions{instance_folder(), arguments, cwd, nullptr, nullptr});
  if (!claimed) {
    support::log::warn(kDesktopLog, fmt::format("[single-instance] {}; a second launch will run as a second program",
                                                claimed.error()));
    return nullptr;
  }
  if (const auto* over = std::get_if<platform::linux_shell::HandedOver>(&*claimed)) {
    handed_over = true;
    // A hand-over that failed still counts as handed over, so this launch ends instead of running
    // beside the first.
    if (over->failure) {
      support::log::warn(
          kDesktopLog,
          fmt::format("[single-instance] Tolvane is already running but {}; this launch ends", *over->failure));
    } else {
      support::log::info(kDesktopLog, "[main] Tolvane is already running; this launch was handed to it");
      // A headless instance answers with fresh window addresses: the printed ones work once.
      if (print && !over->reply.empty()) {
        std::string_view rest = over->reply;
        while (!rest.empty()) {
          std::size_t end = rest.find('\n');
          std::string_view line = rest.substr(0, end);
          if (!line.empty()) print(std::string(line));
          // The last line may lack a newline. Without this break, npos + 1 would wrap to 0,
          // remove_prefix() would drop nothing and the same line would print forever. With "a 1\nb
          // 2\n" the loop ends through the empty rest instead.
          if (end == std::string_view::npos) break;
          rest.remove_prefix(end + 1);
        }
      }
    }
    return nullptr;
  }
  return std::get<std::shared_ptr<platform::linux_shell::UnixSingleInstance>>(*claimed);
}

namespace {

std::string second_instance_line(headless::HeadlessShell& shell, const std::vector<std::string>& arguments,
                                 const std::string& working_folder) {
  support::json::Value line = support::json::Object{};
  support::json::Value list = support::json::Array{};
  for (const std::string& argument : arguments) list.push_back(support::json::Value(argument));
  line["arguments"] = std::move(list);
  line["cwd"] = working_folder;
  // If there is no main window, all three flags below are reported as false.
  auto main = shell.window_state("main");
  line["main_visible"] = main && main->visible;
  line["main_minimised"] = main && main->minimised;
  line["main_focused"] = main && main->focused;
  return "second-instance " + line.dump();
}

}  // namespace

std::function<support::Result<std::optional<BuiltShell>>(config::AppContext)> headless_shell_maker(
    DesktopOptions options) {
  return [options = std::move(options)](config::AppContext context) -> support::Result<std::optional<BuiltShell>> {
    bool handed_over = false;
    // Claimed before the shell starts, so a launch that is handed over never starts one. An empty
    // optional tells start-up about that case, while a failed start comes back as an error.
    auto instance = claim_single_instance(options.arguments, handed_over, options.print);
    if (handed_over) return std::nullopt;
    headless::HeadlessShell::Options shell_options;
    shell_options.table = std::move(context.assets);
    shell_options.capabilities = std::move(context.capabilities.table);
    shell_options.port = options.port;
    // Only the assets and the capability table have been moved out of the context; its config is
    // still intact for this line and for login_entry() and the asset scope below.
    shell_options.identity = {context.config.product_name, context.config.version, context.config.identifier};
    shell_options.arguments = options.arguments;
    shell_options.single_instance = instance;
    shell_options.origin_file = core::app_data_dir(core::system_folder_provider()) / bridge::kStoredOriginFile;
    shell_options.autostart = login_entry(context);
    shell_options.local_files = program_asset_scope(context.config.security, core::system_folder_provider());
    shell_options.session_bus = support::Env::process().get("DBUS_SESSION_BUS_ADDRESS").value_or("");
    TRY_ASSIGN(std::unique_ptr<headless::HeadlessShell> made, headless::HeadlessShell::start(std::move(shell_options)));
    std::shared_ptr<headless::HeadlessShell> shell(std::move(made));
    if (instance) {
      // Every later launch gets fresh addresses to print. By weak pointer: the shell keeps the
      // instance that keeps this reply.
      std::weak_ptr<headless::HeadlessShell> weak = shell;
      // The reply is set before serve() begins, so a launch that is served finds it in place. Once
      // the shell is gone it answers with empty text, for which claim_single_instance() prints
      // nothing.
      instance->set_reply([weak](const std::vector<std::string>&) {
        std::string lines;
        auto alive = weak.lock();
        if (!alive) return lines;
        // The bridge draws codes from any thread; the window records belong to the event loop.
        for (const auto& window : contract::kWindowPages) {
          // Windows without an address are left out. Each of the others adds one "label address"
          // line, the form that claim_single_instance() splits at newlines in the later launch.
          if (auto address = alive->bridge().window_address(window.label)) {
            lines += std::string(window.label) + " " + *address + "\n";
          }
        }
        return lines;
      });
      instance->serve(shell->main_thread());
    }

    BuiltShell built;
    built.shell = shell;
    // Walks the windows that exist when it is called, so it has to run after they are built. A
    // window whose address cannot be had is skipped.
    built.announce = [shell, instance, print = options.print, echo = options.echo_second_instance] {
      for (const std::string& label : shell->window_labels()) {
        auto address = shell->window_address(label);
        if (address && print) print(label + " " + *address);
      }
      if (echo && instance && print) {
        // Registered after the program's own handler, so it reports what that handler did.
        // By address: the shell keeps the instance that keeps this handler.
        headless::HeadlessShell* raw = shell.get();
        instance->on_second_instance(
            [raw, print](const std::vector<std::string>& arguments, const std::string& working_folder) {
              print(second_instance_line(*raw, arguments, working_folder));
            });
      }
    };
    built.exit_status = [shell] { return shell->exit_code().value_or(0); };
    built.restart_requested = [shell] { return shell->restart_requested(); };
    return std::optional<BuiltShell>(std::move(built));
  };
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
  shell_options.local_files = program_asset_scope(context.config.security, core::system_folder_provider());
  shell_options.session_bus = support::Env::process().get("DBUS_SESSION_BUS_ADDRESS").value_or("");
  TRY_ASSIGN(auto shell, headless::HeadlessShell::start(std::move(shell_options)));
  TRY(build_program_windows(*shell));
  for (const std::string& label : shell->window_labels()) {
    // Unlike the announcement in headless_shell_maker(), a missing address here fails the whole
    // start.
    TRY_ASSIGN(std::string address, shell->window_address(label));
    if (options.print) options.print(label + " " + address);
  }
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Desktop>(new Desktop(std::move(shell)));
}

int Desktop::run() {
  headless::HeadlessShell* shell = shell_.get();
  // The handler's raw pointer stays valid because shell_ is a member and outlives this local. If
  // installing fails, the loop still runs.
  auto signals = ExitSignals::install({SIGINT, SIGTERM}, [shell](int signal) {
    support::log::info(kDesktopLog, fmt::format("[main] signal {} received; exiting", signal));
    shell->exit(0);
  });
  if (!signals)
    support::log::warn(kDesktopLog, fmt::format("[main] {}; only an exit request ends it", signals.error()));
  shell_->run();
  return shell_->exit_code().value_or(0);
}

int desktop_main(int argc, char** argv) {
  auto options = parse_arguments(std::vector<std::string>(argv, argv + argc));
  if (!options) {
    std::fprintf(stderr, "hesk_desktop: %s\n%.*s", options.error().c_str(), static_cast<int>(kUsageText.size()),
                 kUsageText.data());
    return 2;
  }
  if (options->help) {
    std::fwrite(kUsageText.data(), 1, kUsageText.size(), stdout);
    return 0;
  }
  // Flushed line by line because standard output is block-buffered when it is a pipe, and a reader
  // waiting for an address would otherwise not see it in time.
  options->print = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  ProcessServices process = prepare_process();
  ProgramParts parts;
  parts.connect_services = [] {
    return connect_startup_services(std::make_shared<const support::Env>(support::Env::process()),
                                    support::real_clock());
  };
  // Taken out before the options are moved into the shell maker below. make_context refers to this
  // local, which works because build_and_run() is called before the function returns. It moves the
  // table out, so it is good for one call.
  std::optional<config::AssetTable> table = std::move(options->table);
  parts.make_context = [&table] {
    return config::build_app_context(table ? std::move(*table) : config::embedded_assets());
  };
  // Reads the arguments while the options still hold them; the next line moves them away.
  parts.setup = setup_actions({}, current_launch(options->arguments));
  parts.make_shell = program_shell_maker(std::move(*options));
  return build_and_run(std::move(parts));
}

}  // namespace hesk::app
