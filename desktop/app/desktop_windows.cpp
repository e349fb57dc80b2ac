/*
 * Chooses between GTK windows and the headless shell when start-up asks for a shell, and builds
 * the GTK one. The choice comes before the single-instance claim, because the headless maker makes
 * its own claim. On the GTK path the claim is followed by the shell's options, its start, and then
 * serving later launches on its main thread. The returned closures share the shell and are what
 * start-up uses to announce the windows and read the exit code. An environment variable can add a
 * probe of the main page to the announcement.
 */
#include "desktop/app/desktop_windows.h"

#include "desktop/app/log_targets.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/paths/system_folder_provider.h"
#include "desktop/app/asset_scope.h"
#include "desktop/bridge/gtk/gtk_shell.h"
#include "desktop/bridge/hub/stored_origin.h"
#include "desktop/shell/xdg/xdg_autostart.h"
#include "desktop/shell/xdg/xdg_opener.h"
#include "support/base/env.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::app {
namespace {

// The scheme of the program's links ("tolvane://auth/callback?..."), claimed at every start so
// a link opened anywhere starts the program or reaches the running one.

std::filesystem::path own_executable() {
  // /proc/self/exe is a link to the running binary, so the login entry gets its real path however
  // the program was started. If the link cannot be read, the bare program name is used.
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("hesk_desktop") : path;
}

// A variable that is set but empty counts as not set.
bool display_set() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// Runs in the main page: the bridge's globals, one command through the dispatcher, a listener
// for the probe event, registered before the answer comes back, and a count of the probed runs
// the page's local storage keeps.
constexpr std::string_view kProbePage =
    "var bridge = window.__TOLVANE_BRIDGE__;"
    "var meta = window.__TOLVANE_BRIDGE_META__;"
    "if (!bridge || !meta) return { label: null };"
    "window.__tolvaneProbeHeard = new Promise(function (done) { window.__tolvaneProbeDone = done; });"
    "await bridge.listen('desktop-probe', function (payload) { window.__tolvaneProbeDone(payload); });"
    "var hostname;"
    "try { hostname = await bridge.invoke('get_hostname', {}); } catch (e) { hostname = 'refused: ' + e; }"
    "var runs = Number(localStorage.getItem('tolvane-desktop-probe-runs') || '0') + 1;"
    "localStorage.setItem('tolvane-desktop-probe-runs', String(runs));"
    "return { label: meta.label, hostname: hostname, origin: location.origin, probedRuns: runs };";
// Run as a second script so that the first can return its findings before the event is sent. The
// promise it awaits was stored on the window by kProbePage.
constexpr std::string_view kProbeHeard = "return await window.__tolvaneProbeHeard;";

// Works as a chain: wait for the load, run kProbePage, start waiting for the event, then emit it.
// The listener exists by the time of the emit, because kProbePage awaits listen() before it
// returns. A failed first script prints its error as a JSON string and ends the chain, so no
// "probe heard" line follows.
void probe_main_page(std::shared_ptr<gtk::GtkShell> shell, std::function<void(const std::string&)> print) {
  gtk::GtkShell* raw = shell.get();
  raw->when_loaded("main", [raw, print](bool loaded) {
    if (!loaded) {
      print("probe page {\"label\":null}");
      return;
    }
    raw->evaluate_async("main", std::string(kProbePage), [raw, print](support::Result<std::string> page) {
      print("probe page " + (page ? *page : "{\"error\":" + support::json::Value(page.error()).dump() + "}"));
      if (!page) return;
      raw->evaluate_async("main", std::string(kProbeHeard), [print](support::Result<std::string> heard) {
        print("probe heard " + (heard ? *heard : "{\"error\":" + support::json::Value(heard.error()).dump() + "}"));
      });
      (void)raw->emit("desktop-probe",
                      support::json::Value(support::json::Object{{"from", support::json::Value("core")}}));
    });
  });
}

}  // namespace

// Gives null when no autostart folder can be found, and an empty HOME is treated like a missing
// one. The entry is named after the identifier: "a.b" would give "a.b.desktop".
std::shared_ptr<platform::Autostart> login_entry(const config::AppContext& context) {
  const char* home = std::getenv("HOME");
  std::optional<std::filesystem::path> home_folder;
  if (home && *home) home_folder = std::filesystem::path(home);
  auto folder = shell::autostart_folder(support::Env::process(), home_folder);
  if (!folder) return nullptr;
  return std::make_shared<shell::XdgAutostart>(*folder / (context.config.identifier + ".desktop"),
                                               context.config.product_name, own_executable());
}

std::function<support::Result<std::optional<BuiltShell>>(config::AppContext)> program_shell_maker(
    DesktopOptions options) {
  // Built from a copy, since the options themselves are moved into the closure on the next line.
  auto headless = headless_shell_maker(options);
  return [options = std::move(options),
          headless = std::move(headless)](config::AppContext context) -> support::Result<std::optional<BuiltShell>> {
    // The variables are tested first, so GTK is not asked about a display when neither is set. The
    // warning below therefore appears only when a display was named but could not be opened.
    if (!display_set() || !gtk::GtkShell::display_available()) {
      if (display_set()) {
        support::log::warn(kDesktopLog, "[main] the display could not be opened; the windows are served to a browser");
      }
      return headless(std::move(context));
    }
    bool handed_over = false;
    // Reached only on the GTK path. Claiming above the fallback would make one launch claim twice,
    // as headless_shell_maker() claims for itself.
    auto instance = claim_single_instance(options.arguments, handed_over, options.print);
    if (handed_over) return std::nullopt;

    gtk::GtkShell::Options shell_options;
    // These moves empty the context's assets and capability table; the lines below read only its
    // config.
    shell_options.hub.table = std::move(context.assets);
    shell_options.hub.capabilities = std::move(context.capabilities.table);
    shell_options.hub.port = options.port;
    shell_options.hub.identity = {context.config.product_name, context.config.version, context.config.identifier};
    shell_options.hub.origin_file = core::app_data_dir(core::system_folder_provider()) / bridge::kStoredOriginFile;
    shell_options.hub.local_files = program_asset_scope(context.config.security, core::system_folder_provider());
    // The web views load the pages on the bare address, as WebKit resolves it; they hold their
    // token without a cookie, so no other server can receive one of theirs.
    shell_options.hub.named_host = false;
    shell_options.web_data_folder = core::app_data_dir(core::system_folder_provider()) / "webkit";
    shell_options.arguments = options.arguments;
    shell_options.application_name = context.config.product_name;
    shell_options.single_instance = instance;
    shell_options.autostart = login_entry(context);
    auto opener = std::make_shared<shell::XdgOpener>();
    // The callback shares ownership of the opener, which keeps it alive as long as the shell holds
    // the callback. A link that fails to open is logged and goes no further.
    shell_options.open_external = [opener](const std::string& uri) {
      if (auto opened = opener->open(uri); !opened) {
        support::log::warn(kDesktopLog, fmt::format("[window] the link could not be opened: {}", opened.error()));
      }
    };
    TRY_ASSIGN(std::unique_ptr<gtk::GtkShell> made, gtk::GtkShell::start(std::move(shell_options)));
    std::shared_ptr<gtk::GtkShell> shell(std::move(made));
    // Serving needs the shell's main thread, so it can begin only after the start succeeded. The
    // instance is null when the claim failed, and later launches are then not served.
    if (instance) instance->serve(shell->main_thread());

    BuiltShell built;
    built.shell = shell;
    built.announce = [shell, instance, print = options.print, echo = options.echo_second_instance] {
      for (const std::string& label : shell->window_labels()) {
        if (print) print(label + " window on the desktop");
      }
      // The handler captures only print, so it keeps neither the shell nor the instance alive.
      if (echo && instance && print) {
        // Registered after the program's own handler, so it reports a launch that was handled.
        instance->on_second_instance([print](const std::vector<std::string>& arguments, const std::string& folder) {
          support::json::Value line = support::json::Object{};
          support::json::Value list = support::json::Array{};
          for (const std::string& argument : arguments) list.push_back(support::json::Value(argument));
          line["arguments"] = std::move(list);
          line["cwd"] = folder;
          print("second-instance " + line.dump());
        });
      }
      // data() is usable as a C string here because the view covers a whole string literal, which
      // ends in a null character.
      const char* probe = std::getenv(kDesktopProbeVariable.data());
      if (probe && std::string_view(probe) == "1" && print) probe_main_page(shell, print);
    };
    // A shell that stopped without an exit code counts as success.
    built.exit_status = [shell] { return shell->exit_code().value_or(0); };
    return std::optional<BuiltShell>(std::move(built));
  };
}

}  // namespace hesk::app
